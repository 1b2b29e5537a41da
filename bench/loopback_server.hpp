// The server under benchmark on 127.0.0.1: a free port, the server on its
// own thread, stopped by cancelling its run.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "quillet/graph/shared.hpp"
#include "zelvane/app.hpp"

namespace bench_support {

// Binding port 0 lets the system choose an unused port; the temporary acceptor closes on return,
// leaving the number for the server to bind.
inline std::uint16_t free_port() {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::acceptor a(ioc, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Waits (at most 5 s) until something accepts connections on the port.
inline void wait_listening(std::uint16_t port) {
  namespace net = boost::asio;
  // 500 tries 10 ms apart give the 5 s bound; if none connects, the function returns silently and
  // the caller carries on.
  for (int i = 0; i < 500; ++i) {
    net::io_context probe;
    net::ip::tcp::socket sock(probe);
    boost::system::error_code ec;
    sock.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct LoopbackServer {
  explicit LoopbackServer(quillet::graph::shared::SharedGraph graph) {
    namespace net = boost::asio;
    port = free_port();
    auto s = zelvane::app::HaystackServer(std::move(graph)).host("127.0.0.1").port(port);
    // The bound slot lets the destructor cancel run(); the completion handler ignores any
    // exception or result.
    net::co_spawn(ctx, std::move(s).run(),
                  net::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr, auto) {}));
    thread = std::thread([this] { ctx.run(); });
    // The constructor returns only once the port accepts connections or the wait runs out, so
    // callers can usually connect at once.
    wait_listening(port);
  }
  ~LoopbackServer() {
    // Posting runs the cancellation on the server's own thread; the sleep gives run() time to
    // unwind before stop() ends the context and join waits for the thread.
    boost::asio::post(ctx, [this] { cancel.emit(boost::asio::cancellation_type::terminal); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.stop();
    thread.join();
  }
  // Copies are deleted because the running thread captures this.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  boost::asio::io_context ctx;
  boost::asio::cancellation_signal cancel;
  std::thread thread;
  std::uint16_t port = 0;
};

}  // namespace bench_support
