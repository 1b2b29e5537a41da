// A hostile HTTP peer for the client tests: loopback, ephemeral port, one
// thread, bounded lifetime. It reads each request's head and then answers
// with raw bytes: a head sent at once or dripped, an endless body, or
// nothing at all. It counts the bytes it managed to send.
#pragma once

#include "pellory/support/loopback.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio.hpp>

namespace pellory_test {

namespace rasio = boost::asio;
using rtcp = rasio::ip::tcp;

struct RawAnswer {
  std::string head;                    // status line and headers, "\r\n\r\n" included
  std::chrono::milliseconds drip{0};   // > 0: one byte of the head per interval
  bool endless_body = false;           // then chunks of 64 KiB until the peer goes
  bool silent = false;                 // send nothing, keep the connection open
};

class RawServer {
 public:
  using Script = std::function<RawAnswer(const std::string& request_head)>;

  explicit RawServer(Script script, std::chrono::seconds lifetime = std::chrono::seconds(20))
      : script_(std::move(script)), loop_(lifetime) {
    loop_.start(accept_loop());
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path = "/api") const {
    return "http://127.0.0.1:" + std::to_string(loop_.port()) + path;
  }
  size_t bytes_sent() const { return sent_; }

 private:
  rasio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, sock] = co_await loop_.acceptor().async_accept(rasio::as_tuple(rasio::use_awaitable));
      if (ec) co_return;
      rasio::co_spawn(loop_.ioc(), session(std::move(sock)), rasio::detached);
    }
  }

  rasio::awaitable<bool> send(rtcp::socket& sock, std::string_view data) {
    auto [ec, n] = co_await rasio::async_write(sock, rasio::buffer(data.data(), data.size()),
                                               rasio::as_tuple(rasio::use_awaitable));
    sent_ += n;
    co_return !ec;
  }

  rasio::awaitable<void> session(rtcp::socket sock) {
    constexpr auto tuple = rasio::as_tuple(rasio::use_awaitable);
    std::string head;
    auto [ec, n] = co_await rasio::async_read_until(sock, rasio::dynamic_buffer(head, 1 << 20),
                                                    "\r\n\r\n", tuple);
    if (ec) co_return;
    RawAnswer a = script_(head.substr(0, n));
    auto ex = co_await rasio::this_coro::executor;
    if (a.silent) {
      // Hold the connection until the peer leaves or the server stops.
      char byte;
      co_await sock.async_read_some(rasio::buffer(&byte, 1), tuple);
      co_return;
    }
    if (a.drip.count() > 0) {
      for (char c : a.head) {
        if (!co_await send(sock, std::string_view(&c, 1))) co_return;
        rasio::steady_timer t(ex, a.drip);
        co_await t.async_wait(tuple);
      }
    } else if (!co_await send(sock, a.head)) {
      co_return;
    }
    if (a.endless_body) {
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      while (co_await send(sock, chunk)) {
      }
    }
  }

  Script script_;
  std::atomic<size_t> sent_{0};
  Loopback loop_;  // last: its thread stops before the other members go
};

}  // namespace pellory_test
