/*
 * Reads and writes pipe ends through Asio stream descriptors, in coroutines that return I/O
 * failures as values and throw only on cancellation. The reads share the `pending` buffer:
 * read_line takes in whole blocks and leaves there what follows its newline, and the other reads
 * use those bytes up before they turn to the descriptor, so the kinds of read can be mixed without
 * losing order. Nothing locks that buffer, so two reads on one reader must not overlap.
 */
#include "platform/child_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace node_lib::platform {

namespace asio = boost::asio;

// For example, 2 on Linux gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

namespace detail {

// On POSIX both of these categories carry errno values, so the number can go through
// os_error_text; another category, such as Asio's own for end of file, numbers its errors
// differently, and only its message is used.
std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// The stream descriptor takes over `fd` and closes it when destroyed, so the caller must not close
// it as well.
PipeReader make_reader(const Executor& ex, int fd) {
  PipeReader r;
  r.impl_ = std::make_unique<PipeReader::Impl>(ex, fd);
  return r;
}

PipeWriter make_writer(const Executor& ex, int fd) {
  PipeWriter w;
  w.impl_ = std::make_unique<PipeWriter::Impl>(ex, fd);
  return w;
}

namespace {
// Cancellation ends a wait by exception, like Asio's own operations; other failures are values.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}
}  // namespace

}  // namespace detail

// Defaulted here rather than in the header because destroying or moving onto the owned Impl needs
// its complete type.
PipeReader::PipeReader() = default;
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

// A default-constructed or moved-from reader has no Impl and counts as closed.
bool PipeReader::is_open() const { return impl_ && impl_->sd.is_open(); }

// Bytes still in `pending` are out of reach afterwards, because each read checks is_open() first.
// Closing again does nothing harmful.
void PipeReader::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->sd.close(ignored);
}

Awaitable<Result<std::size_t>> PipeReader::read_some(std::span<char> buf) {
  if (!is_open()) co_return Error("pipe is closed");
  // Zero is also the answer at end of file, so a caller that looks for the end must pass a
  // non-empty buffer.
  if (buf.empty()) co_return std::size_t{0};
  if (!impl_->pending.empty()) {
    const std::size_t n = std::min(buf.size(), impl_->pending.size());
    std::memcpy(buf.data(), impl_->pending.data(), n);
    impl_->pending.erase(0, n);
    co_return n;
  }
  auto [ec, n] = co_await impl_->sd.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  detail::throw_if_aborted(ec);
  if (ec) co_return Error(detail::io_error_text(ec));
  co_return n;
}

// An empty string means end of file. A `max` of 0 is raised to 1, since an empty buffer would look
// like the end at once.
Awaitable<Result<std::string>> PipeReader::read_chunk(std::size_t max) {
  std::string out(std::max<std::size_t>(max, 1), '\0');
  auto n = co_await read_some(std::span<char>(out.data(), out.size()));
  if (!n) co_return std::move(n).error();
  out.resize(*n);
  co_return out;
}

Awaitable<Result<std::optional<std::string>>> PipeReader::read_line(std::size_t max_line) {
  if (!is_open()) co_return Error("pipe is closed");
  // The search resumes behind the bytes already known to hold no newline, so a long line arriving
  // in pieces isn't rescanned from its start.
  std::size_t scanned = 0;
  for (;;) {
    auto& pending = impl_->pending;
    const auto nl = pending.find('\n', scanned);
    if (nl != std::string::npos) {
      // The limit excludes the newline: with a `max_line` of 4, "abcd\n" passes (nl is 4) and
      // "abcde\n" doesn't. A line that is too long stays in `pending`, so the next call with the
      // same limit fails again.
      if (nl > max_line) break;
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      co_return std::optional<std::string>(std::move(line));
    }
    if (pending.size() > max_line) break;
    scanned = pending.size();
    char buf[16 * 1024];
    auto [ec, n] = co_await impl_->sd.async_read_some(asio::buffer(buf),
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      // A last line without a newline is still handed out; only the call after it returns nullopt.
      // A blank line is an empty string instead, so the two can be told apart.
      if (pending.empty()) co_return std::optional<std::string>();
      std::string line = std::move(pending);
      pending.clear();
      co_return std::optional<std::string>(std::move(line));
    }
    detail::throw_if_aborted(ec);
    if (ec) co_return Error(detail::io_error_text(ec));
    impl_->pending.append(buf, n);
  }
  co_return Error("line longer than " + std::to_string(max_line) + " bytes");
}

std::string output_too_large_text(std::size_t max) {
  return "output larger than " + std::to_string(max) + " bytes";
}

Awaitable<Result<std::string>> PipeReader::read_to_end(std::size_t max) {
  if (!is_open()) co_return Error("pipe is closed");
  // The buffered bytes move into a local string, so they are gone if this call later fails or is
  // cancelled.
  std::string out = std::move(impl_->pending);
  impl_->pending.clear();
  std::string buf(64 * 1024, '\0');
  for (;;) {
    if (out.size() > max) co_return Error(output_too_large_text(max));
    // Never more than one byte past the limit: enough to tell that it was passed.
    const std::size_t room = max - out.size();
    // With `max` 100 and 40 bytes held, room is 60 and at most 61 are asked for; a full read makes
    // 101 and the next check fails. Adding 1 only when room is below the buffer size keeps it from
    // overflowing for a huge `max`.
    const std::size_t want = room >= buf.size() ? buf.size() : room + 1;
    auto [ec, n] = co_await impl_->sd.async_read_some(asio::buffer(buf.data(), want),
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    detail::throw_if_aborted(ec);
    if (ec) co_return Error(detail::io_error_text(ec));
    out.append(buf.data(), n);
  }
  if (out.size() > max) co_return Error(output_too_large_text(max));
  co_return out;
}

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

bool PipeWriter::is_open() const { return impl_ && impl_->sd.is_open(); }

void PipeWriter::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->sd.close(ignored);
}

// async_write repeats partial writes until everything is out or an error occurs. After an error
// part of the data may have been written, and the count isn't reported.
Awaitable<Status> PipeWriter::write_all(std::string_view data) {
  if (!is_open()) co_return Error("pipe is closed");
  auto [ec, n] = co_await asio::async_write(impl_->sd, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  detail::throw_if_aborted(ec);
  if (ec) co_return Error(detail::io_error_text(ec));
  co_return Status{};
}

}  // namespace node_lib::platform
