// The WebSocket connection: upgrade, connection task (reads, keep-alive,
// push), send queue and writer task.
//
// Every task of a connection runs on the one worker executor that accepted
// it, so the connection's fields need no lock: a handler runs to its next
// suspension point before any other part of the connection runs.
#include <atomic>
#include <deque>
#include <memory>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "quillet/util/json_writer.hpp"
#include "server_log.hpp"
#include "zelvane/ws.hpp"

namespace zelvane::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

auto log() { return detail::server_logger("zelvane::ws"); }

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// How long a close may wait for a stuck writer and the client's close frame
// before the socket is shut regardless.
constexpr auto kCloseGrace = 5s;
constexpr auto kHandshakeTimeout = 30s;

std::atomic<std::int64_t> g_ping_ms{30'000};
std::atomic<std::int64_t> g_stale_ms{10'000};
std::atomic<std::int64_t> g_push_ms{500};

using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<beast::tcp_stream>;

// The bounded queue between the connection task and the writer task.
class SendQueue {
 public:
  explicit SendQueue(const net::any_io_executor& ex) : signal_(ex, Clock::time_point::max()) {}

  // Never waits: false when the queue is full or closed.
  bool try_push(WsPayload p) {
    if (closed_ || items_.size() >= kSendQueueSize) return false;
    items_.push_back(std::move(p));
    signal_.cancel();
    return true;
  }
  // The next payload, waiting for one; none once closed and drained.
  net::awaitable<std::optional<WsPayload>> pop() {
    while (items_.empty() && !closed_) {
      (void)co_await signal_.async_wait(use_tuple);
    }
    if (items_.empty()) co_return std::nullopt;
    WsPayload p = std::move(items_.front());
    items_.pop_front();
    co_return p;
  }
  // Refuses further payloads and drops those still queued.
  void close() {
    closed_ = true;
    items_.clear();
    signal_.cancel();
  }

 private:
  std::deque<WsPayload> items_;
  bool closed_ = false;
  net::steady_timer signal_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(WsStream ws, std::string user, state::AppStatePtr state, KeepAlive timing)
      : ws_(std::move(ws)),
        user_(std::move(user)),
        state_(std::move(state)),
        timing_(timing),
        queue_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        push_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()) {}

  // The connection task: runs until the connection is closed.
  net::awaitable<void> run() {
    auto self = shared_from_this();
    auto ex = ws_.get_executor();
    net::co_spawn(ex, writer(self), net::detached);

    last_activity_ = Clock::now();
    awaiting_pong_ = false;
    consecutive_drops_ = 0;
    last_version_ = state_->graph.version();
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { on_inbound(); });
    net::co_spawn(ex, ping_loop(self), net::detached);
    net::co_spawn(ex, push_loop(self), net::detached);

    beast::flat_buffer buffer;
    while (!closing_) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) break;  // close frame, end of stream or protocol error
      on_inbound();
      std::string text = beast::buffers_to_string(buffer.data());
      if (ws_.got_text()) {
        on_text(text);
      } else {
        on_binary(text);
      }
    }
    close();
    // Wait for the close handshake (bounded by the grace timer).
    while (!closed_) {
      close_done_ = std::make_unique<net::steady_timer>(ex, Clock::time_point::max());
      (void)co_await close_done_->async_wait(use_tuple);
    }
  }

 private:
  void on_inbound() {
    last_activity_ = Clock::now();
    awaiting_pong_ = false;
  }

  void on_text(std::string_view text) {
    if (closing_) return;
    WsPayload p = maybe_compress_response(answer_text(text, user_, *state_));
    if (queue_.try_push(std::move(p))) {
      consecutive_drops_ = 0;
      return;
    }
    if (++consecutive_drops_ >= kMaxConsecutiveDrops) {
      log()->warn("closing slow WS client ({})", user_);
      close();
    }
  }

  void on_binary(std::string_view bytes) {
    if (closing_) return;
    auto text = decompress_deflate(bytes);
    if (!text) return;  // not raw deflate of UTF-8 text: no answer
    // Answers to binary requests that do not fit are dropped without
    // counting toward the slow-client rule.
    (void)queue_.try_push(maybe_compress_response(answer_text(*text, user_, *state_)));
  }

  static net::awaitable<void> writer(std::shared_ptr<Connection> self) {
    for (;;) {
      auto next = co_await self->queue_.pop();
      if (!next || self->closing_) break;
      self->ws_.binary(next->kind == WsPayload::Kind::Binary);
      auto [ec, n] = co_await self->ws_.async_write(net::buffer(next->data), use_tuple);
      if (ec) break;
    }
    // Later attempts to queue fail from here on.
    self->queue_.close();
  }

  static net::awaitable<void> ping_loop(std::shared_ptr<Connection> self) {
    auto& t = self->ping_timer_;
    for (;;) {
      t.expires_after(self->timing_.ping_every);
      auto [ec] = co_await t.async_wait(use_tuple);
      if (ec || self->closing_) co_return;
      if (self->awaiting_pong_ && Clock::now() - self->last_activity_ > self->timing_.stale_after) {
        log()->info("closing stale WS connection ({}): no pong", self->user_);
        self->close();
        co_return;
      }
      self->awaiting_pong_ = true;
      // One ping in flight at most: a ping behind a stuck write waits there.
      if (!self->ping_in_flight_) {
        self->ping_in_flight_ = true;
        net::co_spawn(self->ws_.get_executor(), send_ping(self), net::detached);
      }
    }
  }

  static net::awaitable<void> send_ping(std::shared_ptr<Connection> self) {
    (void)co_await self->ws_.async_ping({}, use_tuple);  // a failed ping is ignored
    self->ping_in_flight_ = false;
  }

  static net::awaitable<void> push_loop(std::shared_ptr<Connection> self) {
    auto& t = self->push_timer_;
    for (;;) {
      t.expires_after(self->timing_.push_every);
      auto [ec] = co_await t.async_wait(use_tuple);
      if (ec || self->closing_) co_return;
      self->push_changes();
    }
  }

  void push_changes() {
    const auto& graph = state_->graph;
    const std::uint64_t v = graph.version();
    if (v <= last_version_) return;
    auto changes = graph.changes_since(last_version_);
    if (!changes) {
      // The log no longer reaches back: those changes are not pushed.
      last_version_ = v;
      return;
    }
    std::unordered_set<std::string> changed;
    for (const auto& d : *changes) changed.insert(d.ref_val);
    for (const auto& w : state_->watches.watches_affected_by(changed)) {
      if (w.owner != user_) continue;
      std::string out;
      quillet::util::JsonWriter jw(out);
      jw.begin_object();
      jw.key("rows");
      jw.begin_array();
      std::size_t rows = 0;
      for (const auto& id : w.ids) {
        auto entity = graph.get(id);
        if (!entity) continue;  // removed: removals are not pushed
        jw.value(state_->watches.encode_cached(id, v, *entity));
        ++rows;
      }
      jw.end_array();
      jw.key("type");
      jw.string("push");
      jw.key("watchId");
      jw.string(w.watch_id);
      jw.end_object();
      // A push that does not fit is dropped silently.
      if (rows > 0) (void)queue_.try_push(maybe_compress_response(std::move(out)));
    }
    last_version_ = v;
  }

  // Starts closing: a close frame without code, nothing more from the
  // queue, timers released.  The socket is shut after a grace period if the
  // close handshake has not ended by then (a client that reads nothing).
  void close() {
    if (closing_) return;
    closing_ = true;
    queue_.close();
    ping_timer_.cancel();
    push_timer_.cancel();
    auto self = shared_from_this();
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      beast::get_lowest_layer(self->ws_).close();
    });
    net::co_spawn(ws_.get_executor(), send_close(self), net::detached);
  }

  static net::awaitable<void> send_close(std::shared_ptr<Connection> self) {
    (void)co_await self->ws_.async_close(websocket::close_reason{}, use_tuple);
    self->close_timer_.cancel();
    self->closed_ = true;
    if (self->close_done_) self->close_done_->cancel();
  }

  WsStream ws_;
  const std::string user_;
  const state::AppStatePtr state_;
  const KeepAlive timing_;
  SendQueue queue_;
  net::steady_timer ping_timer_;
  net::steady_timer push_timer_;
  net::steady_timer close_timer_;
  std::unique_ptr<net::steady_timer> close_done_;

  Clock::time_point last_activity_;
  bool awaiting_pong_ = false;
  std::uint32_t consecutive_drops_ = 0;
  std::uint64_t last_version_ = 0;
  bool ping_in_flight_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace

KeepAlive keep_alive() {
  return KeepAlive{std::chrono::milliseconds(g_ping_ms.load()),
                   std::chrono::milliseconds(g_stale_ms.load()),
                   std::chrono::milliseconds(g_push_ms.load())};
}

void set_keep_alive(KeepAlive k) {
  g_ping_ms.store(k.ping_every.count());
  g_stale_ms.store(k.stale_after.count());
  g_push_ms.store(k.push_every.count());
}

std::expected<std::string, error::HaystackError> connection_user(const ops::Request& req,
                                                                 const state::AppState& state) {
  if (state.auth_enabled() && !req.user) {
    return std::unexpected(
        error::HaystackError::unauthorized("authentication required for WebSocket connections"));
  }
  return std::string(req.username());
}

net::awaitable<void> ws_handler(beast::tcp_stream stream,
                                beast::http::request<beast::http::empty_body> req,
                                std::string user, state::AppStatePtr state) {
  // The HTTP engine's timeouts end here; the connection keeps its own.
  stream.expires_never();
  WsStream ws(std::move(stream));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(kMaxFrameBytes);
  // Requests never need more than the payload limit, and our own frames are
  // sent whole.
  ws.auto_fragment(false);

  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (ec) {
    // The handshake answered the refusal itself.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
    co_return;
  }
  auto conn = std::make_shared<Connection>(std::move(ws), std::move(user), std::move(state),
                                           keep_alive());
  try {
    co_await conn->run();
  } catch (const std::exception& e) {
    log()->error("WS connection failed: {}", e.what());
  }
}

}  // namespace zelvane::ws
