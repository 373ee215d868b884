// One end of the window link on the thread's default GLib main context: whole messages in, framed
// messages out (window_messages.hpp). Both processes use it. Main thread only. Its callbacks may
// close or destroy it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

#include "shell/window_messages.hpp"
#include "support/result.hpp"

namespace node_lib::link_socket {

// Unsent bytes beyond this mean the peer stopped reading: the link ends rather than grow without end.
inline constexpr std::size_t kMaxUnsentBytes = 2 * (window_messages::kMaxFrameBytes + window_messages::kFrameHeaderBytes);

// The reason the link ends with when the peer closed its end.
inline constexpr std::string_view kClosedByPeer = "the peer closed the link";

class LinkSocket {
 public:
  struct Callbacks {
    // One whole message, in order.
    std::function<void(std::string message)> message;
    // The link ended: the peer closed it, an I/O error, a frame over the limit, or a peer that stopped
    // reading. Called once, never after close().
    std::function<void(const std::string& reason)> ended;
  };

  // Takes `fd`, a connected stream socket, and reads from it on the main context.
  LinkSocket(int fd, Callbacks callbacks);
  ~LinkSocket();
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  // Queues `message` behind what is unsent and writes what the socket takes now. Fails when the link
  // is closed or the message is larger than a frame may be.
  Status send(std::string_view message);

  // Writes what the socket takes at once of the unsent bytes, then closes it. No callback after this.
  void close();
  bool is_open() const { return fd_ >= 0; }
  std::size_t unsent() const { return out_.size() - out_start_; }

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);
  // Hands out every whole message held; false when the socket was closed or destroyed meanwhile.
  bool deliver();
  // Writes until the socket would block; false (after ending the link) on a write error.
  bool flush();
  void end(const std::string& reason);
  void stop_sources();

  int fd_;
  Callbacks callbacks_;
  window_messages::FrameReader reader_;
  std::string out_;
  std::size_t out_start_ = 0;
  guint read_source_ = 0;
  guint write_source_ = 0;
  // Expires when this object goes: a callback may destroy it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace node_lib::link_socket
