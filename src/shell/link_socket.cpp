#include "shell/link_socket.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <utility>

#include "platform/process/child_process.hpp"

namespace node_lib::link_socket {

namespace {

// Per wake-up: a flood from the peer still lets the rest of the main loop run.
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kReadPerWake = 1024 * 1024;

std::string error_text(int error) { return platform::os_error_text(error); }

}  // namespace

LinkSocket::LinkSocket(int fd, Callbacks callbacks) : fd_(fd), callbacks_(std::move(callbacks)) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  read_source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_readable, this);
}

LinkSocket::~LinkSocket() {
  stop_sources();
  if (fd_ >= 0) ::close(fd_);
}

void LinkSocket::stop_sources() {
  for (guint* source : {&read_source_, &write_source_}) {
    if (*source != 0) g_source_remove(std::exchange(*source, 0));
  }
}

Status LinkSocket::send(std::string_view message) {
  if (fd_ < 0) return Error(std::string("the link is closed"));
  Result<std::string> framed = window_messages::frame(message);
  if (!framed) return framed.error();
  if (out_start_ > 0 && out_start_ >= out_.size() / 2) {
    out_.erase(0, out_start_);
    out_start_ = 0;
  }
  out_.append(*framed);
  if (unsent() > kMaxUnsentBytes) {
    end("the peer stopped reading the link");
    return Error(std::string("the peer stopped reading the link"));
  }
  if (write_source_ == 0 && !flush()) return Error(std::string("the link is closed"));
  return Status{};
}

bool LinkSocket::flush() {
  while (unsent() > 0) {
    const ssize_t n = ::send(fd_, out_.data() + out_start_, unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_start_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (write_source_ == 0) {
        write_source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP), &on_writable, this);
      }
      return true;
    }
    end("writing to the link failed: " + error_text(errno));
    return false;
  }
  out_.clear();
  out_start_ = 0;
  if (write_source_ != 0) g_source_remove(std::exchange(write_source_, 0));
  return true;
}

gboolean LinkSocket::on_writable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* self = static_cast<LinkSocket*>(data);
  const std::weak_ptr<bool> alive = self->alive_;
  // flush() removes this source once everything is out, or ends the link (which a callback may
  // answer by destroying the socket); the source stays otherwise.
  if (!self->flush() || alive.expired()) return G_SOURCE_REMOVE;
  return self->write_source_ != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean LinkSocket::on_readable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* self = static_cast<LinkSocket*>(data);
  char piece[kReadPiece];
  std::size_t read = 0;
  while (read < kReadPerWake) {
    const ssize_t n = ::recv(self->fd_, piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) {
      read += static_cast<std::size_t>(n);
      self->reader_.feed(std::string_view(piece, static_cast<std::size_t>(n)));
      // Closed or destroyed by a callback: its sources are gone.
      if (!self->deliver()) return G_SOURCE_REMOVE;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // The source goes with the end: it must not fire again for the closed descriptor.
    self->read_source_ = 0;
    self->end(n == 0 ? std::string(kClosedByPeer) : "reading the link failed: " + error_text(errno));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

bool LinkSocket::deliver() {
  const std::weak_ptr<bool> alive = alive_;
  while (fd_ >= 0) {
    Result<std::optional<std::string>> next = reader_.next();
    if (!next) {
      end(next.error().message());
      return false;
    }
    if (!*next) return true;
    if (callbacks_.message) callbacks_.message(std::move(**next));
    if (alive.expired()) return false;
  }
  return false;
}

void LinkSocket::close() {
  if (fd_ < 0) return;
  stop_sources();
  // What the socket takes now reaches the peer before it reads the end; the rest is dropped.
  while (unsent() > 0) {
    const ssize_t n = ::send(fd_, out_.data() + out_start_, unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) out_start_ += static_cast<std::size_t>(n);
  }
  ::close(std::exchange(fd_, -1));
  out_.clear();
  out_start_ = 0;
}

void LinkSocket::end(const std::string& reason) {
  if (fd_ < 0) return;
  close();
  if (callbacks_.ended) callbacks_.ended(reason);
}

}  // namespace node_lib::link_socket
