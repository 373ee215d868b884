/*
 * Reads and writes the pipe ends of a child process as coroutines, with failures as values and
 * cancellation as an exception. All waiting reads go through read_pipe, while pending keeps bytes
 * that read_line fetched beyond its line, so a later read of another kind starts with them. A
 * reader made with an OutputCut registers there and leaves at end of file, on close or on
 * destruction, which is what readers_done waits for. Once cut() has set left, read_pipe stops
 * waiting and hands out at most that many bytes before it reports end of file.
 */
#include "platform/process/child_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace node_lib::platform {

namespace asio = boost::asio;

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

namespace detail {

std::string io_error_text(const boost::system::error_code& ec) {
  // Only these two categories carry errno values; Asio's own errors, such as end of file, number
  // theirs differently and keep their own message.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

PipeReader make_reader(const Executor& ex, int fd, std::shared_ptr<OutputCut> cut) {
  PipeReader r;
  r.impl_ = std::make_unique<PipeReader::Impl>(ex, fd);
  if (cut) {
    // The cut keeps a bare pointer. It stays valid when the PipeReader is moved, because only the
    // unique_ptr moves and the Impl stays where it is.
    cut->attach(r.impl_.get());
    r.impl_->cut = std::move(cut);
  }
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

void OutputCut::attach(PipeReader::Impl* reader) { readers_.push_back(reader); }

void OutputCut::detach(PipeReader::Impl* reader) {
  // One reader can come here several times, at end of file, on close and from its destructor;
  // erasing an absent pointer changes nothing.
  std::erase(readers_, reader);
  if (readers_.empty() && done_) done_->fire();
}

Awaitable<void> OutputCut::readers_done() {
  if (readers_.empty()) co_return;
  // Made by the first call that has to wait and reused by later ones, so one firing serves them
  // all.
  if (!done_) done_ = co_await async::detail::make_waker();
  const async::detail::WakerPtr done = done_;
  co_await done->wait();
}

void OutputCut::cut() {
  for (PipeReader::Impl* r : readers_) {
    int held = 0;
    // A closed descriptor or a failed query counts as nothing held, so that reader's next read
    // from the pipe is end of file.
    if (!r->sd.is_open() || ::ioctl(r->sd.native_handle(), FIONREAD, &held) != 0 || held < 0) held = 0;
    // Set before the cancel below: read_pipe tells a cut from a plain abort by this value being
    // present.
    r->left = static_cast<std::size_t>(held);
    // A read in progress ends (operation_aborted) and goes on as a cut read.
    boost::system::error_code ignored;
    r->sd.cancel(ignored);
  }
}

namespace {

// Takes what the pipe held at the cut without waiting, then closes it: its writers may never go.
Result<std::size_t> read_after_cut(PipeReader::Impl& r, std::span<char> buf) {
  const int fd = r.sd.is_open() ? r.sd.native_handle() : -1;
  ssize_t n = 0;
  if (fd >= 0 && *r.left > 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    // If the pipe holds less than was counted, the read must give EAGAIN instead of blocking the
    // executor's thread.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    do {
      // With 5000 bytes held and a buffer of 4096, the first call returns 4096 and leaves 904, the
      // second returns 904, and the third finds 0 left and closes the pipe.
      n = ::read(fd, buf.data(), std::min(buf.size(), *r.left));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) return Error(os_error_text(errno));
  }
  if (n > 0) {
    *r.left -= static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
  *r.left = 0;
  // Reached when the count is spent, the pipe is empty or at its end, or the descriptor is already
  // closed. left stays present at zero, so further reads report end of file again rather than a
  // closed pipe.
  boost::system::error_code ignored;
  r.sd.close(ignored);
  if (r.cut) r.cut->detach(&r);
  return std::size_t{0};
}

// One read from the pipe: 0 at end of file, also the end a cut makes. Cancellation from outside
// throws.
Awaitable<Result<std::size_t>> read_pipe(PipeReader::Impl& r, std::span<char> buf) {
  for (;;) {
    if (r.left) co_return read_after_cut(r, buf);
    auto [ec, n] = co_await r.sd.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      if (r.cut) r.cut->detach(&r);
      co_return std::size_t{0};
    }
    // Both a cut and an outside cancellation abort the wait. If this coroutine was not itself
    // cancelled, the cut did it and the loop goes on to the held bytes; otherwise the abort is
    // thrown, even when a cut came too.
    if (ec == asio::error::operation_aborted && r.left) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) continue;
    }
    throw_if_aborted(ec);
    if (ec) co_return Error(io_error_text(ec));
    co_return n;
  }
}

}  // namespace

}  // namespace detail

PipeReader::Impl::~Impl() {
  // Without this the cut would keep a dangling pointer, and readers_done would go on waiting for a
  // reader that is gone.
  if (cut) cut->detach(this);
}

PipeReader::PipeReader() = default;
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

bool PipeReader::is_open() const { return impl_ && impl_->sd.is_open(); }

void PipeReader::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->sd.close(ignored);
  if (impl_->cut) impl_->cut->detach(impl_.get());
}

namespace {
// Reads go on past a cut's close, as end of file.
bool readable(const PipeReader::Impl* r) { return r != nullptr && (r->sd.is_open() || r->left); }
}  // namespace

Awaitable<Result<std::size_t>> PipeReader::read_some(std::span<char> buf) {
  if (!readable(impl_.get())) co_return Error("pipe is closed");
  // This zero does not mean end of file. An empty buffer must not get as far as read_after_cut,
  // where a read of zero bytes would close the pipe and drop what it still held.
  if (buf.empty()) co_return std::size_t{0};
  if (!impl_->pending.empty()) {
    const std::size_t n = std::min(buf.size(), impl_->pending.size());
    std::memcpy(buf.data(), impl_->pending.data(), n);
    impl_->pending.erase(0, n);
    co_return n;
  }
  auto reading = detail::read_pipe(*impl_, buf);
  co_return co_await std::move(reading);
}

Awaitable<Result<std::string>> PipeReader::read_chunk(std::size_t max) {
  // A max of 0 is raised to 1, so that an empty result can only mean end of file.
  std::string out(std::max<std::size_t>(max, 1), '\0');
  auto n = co_await read_some(std::span<char>(out.data(), out.size()));
  if (!n) co_return std::move(n).error();
  out.resize(*n);
  co_return out;
}

Awaitable<Result<std::optional<std::string>>> PipeReader::read_line(std::size_t max_line) {
  if (!readable(impl_.get())) co_return Error("pipe is closed");
  // Bytes before this index are known to hold no newline, so each round searches only what the
  // last read added.
  std::size_t scanned = 0;
  for (;;) {
    auto& pending = impl_->pending;
    const auto nl = pending.find('\n', scanned);
    if (nl != std::string::npos) {
      // With max_line 5, "hello" and its newline pass (nl is 5) and a sixth character fails. The
      // bytes stay in pending after a failure, so calling again with the same limit fails again.
      if (nl > max_line) break;
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      co_return std::optional<std::string>(std::move(line));
    }
    // Exactly max_line bytes without a newline are still allowed, since the newline may come next.
    if (pending.size() > max_line) break;
    scanned = pending.size();
    char buf[16 * 1024];
    auto reading = detail::read_pipe(*impl_, std::span<char>(buf));
    Result<std::size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    if (*n == 0) {
      if (pending.empty()) co_return std::optional<std::string>();
      std::string line = std::move(pending);
      pending.clear();
      co_return std::optional<std::string>(std::move(line));
    }
    impl_->pending.append(buf, *n);
  }
  co_return Error("line longer than " + std::to_string(max_line) + " bytes");
}

std::string output_too_large_text(std::size_t max) {
  return "output larger than " + std::to_string(max) + " bytes";
}

Awaitable<Result<std::string>> PipeReader::read_to_end(std::size_t max) {
  if (!readable(impl_.get())) co_return Error("pipe is closed");
  // Bytes left over from read_line come first. They now belong to this call, and a failure or
  // cancellation loses them with the rest of out.
  std::string out = std::move(impl_->pending);
  impl_->pending.clear();
  std::string buf(64 * 1024, '\0');
  for (;;) {
    if (out.size() > max) co_return Error(output_too_large_text(max));
    // Never more than one byte past the limit: enough to tell that it was passed.
    const std::size_t room = max - out.size();
    // With max 10 and 10 bytes gathered, room is 0 and one byte is asked for: end of file means
    // success, a byte means too large. The addition cannot overflow, as it is done only when room
    // is below the buffer size.
    const std::size_t want = room >= buf.size() ? buf.size() : room + 1;
    auto reading = detail::read_pipe(*impl_, std::span<char>(buf.data(), want));
    Result<std::size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    out.append(buf.data(), *n);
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

Awaitable<Status> PipeWriter::write_all(std::string_view data) {
  if (!is_open()) co_return Error("pipe is closed");
  // The bytes are not copied here, so the caller keeps data alive until the write ends. After a
  // failure part of it may already be in the pipe, and the count is not reported.
  auto [ec, n] = co_await asio::async_write(impl_->sd, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  detail::throw_if_aborted(ec);
  if (ec) co_return Error(detail::io_error_text(ec));
  co_return Status{};
}

}  // namespace node_lib::platform
