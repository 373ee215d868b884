// A read layer under the WebSocket client's Beast stream. Beast hands back at most one frame per
// read, and each read costs a completion and a resume, so a message in a million tiny fragments
// would cost a million of them. This layer rewrites what the server sends, among the frames that
// have already arrived, so that a run of consecutive fragments of one message reaches Beast as one
// frame with their payloads joined (the first one's opcode, the last one's FIN bit). Control frames
// keep their place between fragments, a frame only partly arrived passes as it arrives, and the
// layer never waits for bytes that have not arrived. Anything it does not expect switches it to
// passing every byte unchanged, so Beast judges the stream as it would without it. Writes pass
// straight through. Private to platform/.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace node_lib::platform::detail {

// The bytes-in, bytes-out part of the layer, without any I/O.
class WsFrameMerger {
 public:
  // Raw bytes held at most: a merged frame is at most this long, and so is what one read takes.
  static constexpr std::size_t kDefaultCapacity = std::size_t{256} << 10;
  explicit WsFrameMerger(std::size_t capacity = kDefaultCapacity);

  // Bytes ready to hand on; copies up to `n` of them to `to` and drops them.
  std::size_t ready() const { return out_.size() - out_at_; }
  std::size_t take(char* to, std::size_t n);

  // Where the next raw bytes go, while nothing is ready (at most the capacity less what waits).
  char* room() { return in_.data() + in_size_; }
  std::size_t room_size() const { return in_.size() - in_size_; }
  // `n` raw bytes were read into room(): they are rewritten into ready bytes, but for the start of a
  // frame header that has not fully arrived.
  void received(std::size_t n);

  // While nothing is ready and nothing waits, raw bytes that would pass unchanged may be read
  // straight into the reader's buffer: at most this many (0: read into room()).
  std::size_t direct_limit() const;
  void received_direct(std::size_t n);

  bool passing_through() const { return mode_ == Mode::pass; }

 private:
  enum class Mode { head, frames, pass };
  void scan_head(std::size_t& at);
  void merge_frames(std::size_t& at);
  void flush_run();
  void emit(const char* p, std::size_t n) { out_.append(p, n); }

  std::string in_;
  std::size_t in_size_ = 0;
  std::string out_;
  std::size_t out_at_ = 0;
  Mode mode_ = Mode::head;
  std::string status_line_;   // the start of the response head, up to its status code
  int head_end_matched_ = 0;  // how much of "\r\n\r\n" the last bytes of the head matched
  std::uint64_t payload_left_ = 0;  // of a frame passing as it arrives
  bool in_message_ = false;   // a data frame without FIN was seen, its last fragment not yet
  std::string run_;           // joined payload of complete fragments waiting to go as one frame
  bool run_open_ = false;
  unsigned run_opcode_ = 0;
  bool run_fin_ = false;
};

template <class Next>
class WsFrameMergeStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WsFrameMergeStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        ReadOp<Buffers>{*this, merger_, buffers}, token, next_);
  }

 private:
  template <class Buffers>
  struct ReadOp {
    WsFrameMergeStream& s;
    // Gone with the stream, which may go while a step of the read is queued: the read then ends
    // without touching the stream or the reader's buffers.
    std::weak_ptr<WsFrameMerger> merger;
    Buffers buffers;
    enum class Step { start, handing, direct, raw } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      const std::shared_ptr<WsFrameMerger> m = merger.lock();
      if (!m) {
        self.complete(boost::asio::error::operation_aborted, 0);
        return;
      }
      switch (step) {
        case Step::start: {
          if (m->ready() > 0 || boost::asio::buffer_size(buffers) == 0) {
            // Never completes inside the call that started it.
            step = Step::handing;
            boost::asio::post(std::move(self));
            return;
          }
          const std::size_t direct = m->direct_limit();
          if (direct > 0) {
            step = Step::direct;
            s.next_.async_read_some(limited(direct), std::move(self));
            return;
          }
          step = Step::raw;
          s.next_.async_read_some(boost::asio::buffer(m->room(), m->room_size()),
                                  std::move(self));
          return;
        }
        case Step::handing:
          self.complete({}, hand_on(*m));
          return;
        case Step::direct:
          m->received_direct(n);
          self.complete(ec, n);
          return;
        case Step::raw:
          m->received(n);
          if (ec && m->ready() == 0) {
            self.complete(ec, 0);
            return;
          }
          if (m->ready() == 0) {
            // Only the start of a frame header came: read on for its rest.
            s.next_.async_read_some(boost::asio::buffer(m->room(), m->room_size()),
                                    std::move(self));
            return;
          }
          // An error after some bytes shows on the next read.
          self.complete({}, hand_on(*m));
          return;
      }
    }

    std::size_t hand_on(WsFrameMerger& m) {
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::mutable_buffer b = *it;
        const std::size_t n = m.take(static_cast<char*>(b.data()), b.size());
        total += n;
        if (n < b.size()) break;
      }
      return total;
    }

    boost::asio::mutable_buffer limited(std::size_t limit) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::mutable_buffer b = *it;
        if (b.size() > 0) return boost::asio::mutable_buffer(b.data(), std::min(b.size(), limit));
      }
      return {};
    }
  };

  // Before the next layer, so it goes after it: a read the next layer has pending never outlives it.
  std::shared_ptr<WsFrameMerger> merger_ = std::make_shared<WsFrameMerger>();
  Next next_;
};

// Beast's websocket stream ends a connection through this, found by argument-dependent lookup:
// the layer ends as the one below it does.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WsFrameMergeStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace node_lib::platform::detail
