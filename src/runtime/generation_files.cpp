#include "runtime/generation_files.hpp"

#include "platform/child_process.hpp"
#include "runtime/downloads.hpp"
#include "support/base64.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

namespace node_lib::ostrel {

namespace fs = std::filesystem;

std::string quoted_path(const fs::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : path.string()) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Status check_produced(const fs::path& output) {
  std::error_code ec;
  (void)fs::status(output, ec);
  if (ec) return Error("ostrel reported success but produced no file at " + quoted_path(output));
  return Status{};
}

Status remove_stale(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Error(platform::os_error_text(ec.value()));
  }
  return Status{};
}

async::Awaitable<Status> write_base64_input(std::string data, fs::path destination) {
  // Inputs run to megabytes: decoded and written off the node executor.
  auto work = [data = std::move(data), destination = std::move(destination)]() -> Status {
    auto bytes = base64::decode(data);
    if (!bytes) return Error("bad input_image_data: " + bytes.error().message());
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) return Error(platform::os_error_text(errno));
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) return Error(platform::os_error_text(errno != 0 ? errno : EIO));
    return Status{};
  };
  auto written = co_await async::run_blocking(std::move(work));
  co_return written;
}

void add_option(std::vector<std::string>& args, std::string_view option, std::string value) {
  args.emplace_back(option);
  args.push_back(std::move(value));
}

async::Awaitable<Result<std::optional<fs::path>>> prepare_input_image(std::optional<std::string> url,
                                                                      std::optional<std::string> data,
                                                                      fs::path url_path, fs::path data_path) {
  if (url) {
    // Made apart from the co_await: the call builds default limits, an aggregate.
    auto fetching = download_to(std::move(*url), url_path);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::move(fetched).error();
    co_return std::optional<fs::path>(std::move(url_path));
  }
  if (data) {
    auto written = co_await write_base64_input(std::move(*data), data_path);
    if (!written) co_return std::move(written).error();
    co_return std::optional<fs::path>(std::move(data_path));
  }
  co_return std::optional<fs::path>();
}

std::string plain_decimal(double value) {
  // Room for the widest double written without an exponent.
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace node_lib::ostrel
