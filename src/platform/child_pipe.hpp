// Internals shared by the child-process files: pipe ends as Asio descriptors, and error texts.
#pragma once

#include "platform/child_process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace node_lib::platform {

struct PipeReader::Impl {
  explicit Impl(const Executor& ex, int fd) : sd(ex, fd) {}
  boost::asio::posix::stream_descriptor sd;
  std::string pending;  // bytes read past the last line handed out
};

struct PipeWriter::Impl {
  explicit Impl(const Executor& ex, int fd) : sd(ex, fd) {}
  boost::asio::posix::stream_descriptor sd;
};

namespace detail {
// The text of an I/O failure, in the same form as os_error_text for system errors.
std::string io_error_text(const boost::system::error_code& ec);
}  // namespace detail

}  // namespace node_lib::platform
