// A small WebSocket client for the endpoint tests: every operation is
// bounded in time and runs on the client's own io_context.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "zelvane/server/support.hpp"
#include "zelvane/ws.hpp"

namespace ws_test {

// Raw deflate of `text` through zlib (the client's side of the wire).
inline std::string deflate_raw(std::string_view text, int level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct Message {
  bool binary = false;
  std::string data;
  // The JSON text: binary frames hold its raw deflate.
  std::string text() const {
    if (!binary) return data;
    auto t = zelvane::ws::decompress_deflate(data);
    EXPECT_TRUE(t.has_value());
    return t ? *t : std::string();
  }
};

struct Closed {
  beast::error_code ec;
};
struct TimedOut {};
using ReadResult = std::variant<Message, Closed, TimedOut>;

class WsClient {
 public:
  // Opens the connection and runs the handshake; the HTTP status of the
  // server's answer (101 on success), 0 on a transport failure.
  int connect(std::uint16_t port, server_test::Headers headers = {},
              std::optional<int> receive_buffer = std::nullopt) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.open(tcp::v4());
    if (receive_buffer) sock.set_option(net::socket_base::receive_buffer_size(*receive_buffer));
    bool done = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code e) {
          ec = e;
          done = true;
        });
    if (!run_until(done, 10s) || ec) return 0;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.auto_fragment(false);
    ws_.read_message_max(64 * 1024 * 1024);
    done = false;
    ws_.async_handshake(response_, "127.0.0.1", "/api/ws", [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!run_until(done, 10s)) return 0;
    return response_.result_int();
  }

  const websocket::response_type& response() const { return response_; }

  bool send_text(const std::string& s) { return send(s, false); }
  bool send_binary(const std::string& s) { return send(s, true); }

  // Bytes straight onto the socket, past the WebSocket framing.
  bool send_raw(const std::string& bytes) {
    bool done = false;
    beast::error_code ec;
    net::async_write(beast::get_lowest_layer(ws_), net::buffer(bytes),
                     [&](beast::error_code e, std::size_t) {
                       ec = e;
                       done = true;
                     });
    return run_until(done, 10s) && !ec;
  }

  // The next message; Closed when the connection ends, TimedOut when
  // nothing came in time (the connection is unusable after that).
  ReadResult read(std::chrono::milliseconds limit = 10s) {
    bool done = false;
    beast::error_code ec;
    buffer_.clear();
    ws_.async_read(buffer_, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(done, limit)) {
      beast::get_lowest_layer(ws_).close();
      run_until(done, 2s);
      return TimedOut{};
    }
    if (ec) return Closed{ec};
    return Message{!ws_.got_text(), beast::buffers_to_string(buffer_.data())};
  }

  // The next message's JSON text; fails the test on anything else.
  std::string read_text(std::chrono::milliseconds limit = 10s) {
    auto r = read(limit);
    auto* m = std::get_if<Message>(&r);
    EXPECT_NE(m, nullptr) << "no message";
    return m != nullptr ? m->text() : std::string();
  }

  // Reads until the connection ends; false when it did not within `limit`.
  bool wait_closed(std::chrono::milliseconds limit, std::size_t* messages = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto r = read(left);
      if (std::holds_alternative<Closed>(r)) return true;
      if (std::holds_alternative<TimedOut>(r)) return false;
      if (messages != nullptr) ++*messages;
    }
  }

  void close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    run_until(done, 5s);
  }

 private:
  bool send(const std::string& s, bool binary) {
    bool done = false;
    beast::error_code ec;
    ws_.binary(binary);
    ws_.async_write(net::buffer(s), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(done, 20s)) return false;
    return !ec;
  }

  bool run_until(bool& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ioc_.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_until(deadline);
    }
    return done;
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  websocket::response_type response_;
  beast::flat_buffer buffer_;
};

}  // namespace ws_test
