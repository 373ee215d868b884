// Internals shared by the child-process files: pipe ends as Asio descriptors, the end of a child's
// output once its exit is known, and error texts.
#pragma once

#include "platform/process/child_process.hpp"
#include "support/waker.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::platform {

namespace detail {
class OutputCut;
}  // namespace detail

struct PipeReader::Impl {
  explicit Impl(const Executor& ex, int fd) : sd(ex, fd) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();
  boost::asio::posix::stream_descriptor sd;
  std::string pending;  // bytes read past the last line handed out
  // Set for a child's output stream: what ends its reads a bound after the child's exit.
  std::shared_ptr<detail::OutputCut> cut;
  // Once cut: how many bytes that were in the pipe at the cut are still to be handed out.
  std::optional<std::size_t> left;
};

struct PipeWriter::Impl {
  explicit Impl(const Executor& ex, int fd) : sd(ex, fd) {}
  boost::asio::posix::stream_descriptor sd;
};

namespace detail {

// The output pipes of one child, whose reads end a bound after the child's exit was reported: its
// own bytes are all in the pipes by then, and whatever it left behind that holds them open (a
// daemon, a grandchild in its group) would otherwise keep them open without end. At the cut each
// open reader hands out what the pipe held at that moment, then end of file, and is closed; nothing
// is signalled. Runs on the readers' executor.
class OutputCut {
 public:
  void attach(PipeReader::Impl* reader);
  // The reader reached its end of file, was closed or is gone.
  void detach(PipeReader::Impl* reader);
  // Ends when no reader is attached any more (at once when none is).
  Awaitable<void> readers_done();
  void cut();

 private:
  std::vector<PipeReader::Impl*> readers_;
  async::detail::WakerPtr done_;
};

// The text of an I/O failure, in the same form as os_error_text for system errors.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace detail

}  // namespace node_lib::platform
