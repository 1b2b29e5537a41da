// A WebSocket test server: loopback, ephemeral port, one thread, bounded
// lifetime. It records the upgrade requests and every received frame, and
// answers each frame with what the script returns.
#pragma once

#include <boost/beast/websocket.hpp>

#include "pellory/support/test_server.hpp"

namespace pellory_test {

namespace websocket = boost::beast::websocket;

struct Frame {
  std::string data;
  bool binary = false;
};

struct WsAction {
  std::vector<Frame> send;        // frames to send back, in order
  std::chrono::milliseconds delay{0};  // before sending them
  bool close = false;             // then send a Close frame
  bool drop = false;              // then cut the connection without a close
  bool stall = false;             // then stop reading (a Close is never answered)
};

class WsServer {
 public:
  // The script sees each received frame (text, or the raw binary payload)
  // and the number of frames received so far on this connection.
  using Script = std::function<WsAction(const Frame&, size_t)>;

  explicit WsServer(Script script, std::chrono::seconds lifetime = std::chrono::seconds(20))
      : script_(std::move(script)), loop_(lifetime) {
    loop_.start(accept_loop());
  }

  unsigned short port() const { return loop_.port(); }
  std::string url(const std::string& path = "/api/ws") const {
    return "ws://127.0.0.1:" + std::to_string(loop_.port()) + path;
  }
  std::vector<Request> upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  bool peer_closed() const {
    std::lock_guard lock(mu_);
    return peer_closed_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, sock] = co_await loop_.acceptor().async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(loop_.ioc(), session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket sock) {
    beast::flat_buffer buffer;
    Request req;
    auto [rec, rn] = co_await http::async_read(sock, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    {
      std::lock_guard lock(mu_);
      upgrades_.push_back(req);
    }
    websocket::stream<tcp::socket> ws(std::move(sock));
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    size_t count = 0;
    while (true) {
      beast::flat_buffer msg;
      auto [ec, n] = co_await ws.async_read(msg, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        std::lock_guard lock(mu_);
        if (ec == websocket::error::closed) peer_closed_ = true;
        co_return;
      }
      Frame f{beast::buffers_to_string(msg.data()), !ws.got_text()};
      {
        std::lock_guard lock(mu_);
        frames_.push_back(f);
      }
      WsAction act = script_(f, ++count);
      if (act.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, act.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      for (const auto& out : act.send) {
        ws.binary(out.binary);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(out.data),
                                                 asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (act.close) {
        co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (act.drop) {
        boost::system::error_code ignored;
        ws.next_layer().close(ignored);
        co_return;
      }
      if (act.stall) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
  }

  Script script_;
  mutable std::mutex mu_;
  std::vector<Request> upgrades_;
  std::vector<Frame> frames_;
  bool peer_closed_ = false;
  Loopback loop_;  // last: its thread stops before the other members go
};

}  // namespace pellory_test
