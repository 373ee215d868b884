/*
 * Subscribes to the kernel's process events over a netlink socket and keeps the newest exec time
 * for each process id. The constructor subscribes and starts a reader thread, which fills the map
 * under the mutex that the lookups also take. If the subscription fails, the descriptor stays -1,
 * no thread starts and lookups find nothing.
 */
#include "exec_watch.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace bench {

ExecWatch::ExecWatch() {
  const int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = sizeof request;
  header->nlmsg_type = NLMSG_DONE;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op listen = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &listen, sizeof listen);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request, sizeof request, 0) < 0) {
    ::close(fd);
    return;
  }
  // Set before the thread starts, because the thread reads it without a lock.
  fd_ = fd;
  reader_ = std::thread([this] { read_events(); });
}

ExecWatch::~ExecWatch() {
  // The order matters: the reader must have ended before its descriptor is closed. Its 100 ms poll
  // timeout bounds how soon it sees the flag.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

void ExecWatch::read_events() {
  alignas(nlmsghdr) char buffer[8192];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(h));
      // Messages too short to hold an event are skipped; the copy below avoids relying on the
      // payload's alignment.
      if (message->len < sizeof(proc_event)) continue;
      proc_event event;
      std::memcpy(&event, message->data, sizeof event);
      if (event.what != proc_event::PROC_EVENT_EXEC) continue;
      std::lock_guard lock(m_);
      // A process that execs again overwrites its earlier time.
      execs_[event.event_data.exec.process_tgid] = static_cast<long long>(event.timestamp_ns);
    }
  }
}

std::optional<long long> ExecWatch::exec_of(pid_t pid) const {
  std::lock_guard lock(m_);
  const auto it = execs_.find(pid);
  if (it == execs_.end()) return std::nullopt;
  return it->second;
}

std::optional<long long> ExecWatch::wait_exec_of(pid_t pid) const {
  // Without a subscription no record can come, so waiting out the second would be pointless.
  if (!available()) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (auto at = exec_of(pid)) return at;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace bench
