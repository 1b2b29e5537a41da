// The frame shared by the client tests' peers: one io_context on its own
// thread, an acceptor on 127.0.0.1 with an ephemeral port, and a lifetime
// after which the context stops even if a test hangs.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

namespace pellory_test {

class Loopback {
 public:
  explicit Loopback(std::chrono::seconds lifetime) : acceptor_(ioc_), life_(ioc_) {
    using tcp = boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    life_.expires_after(lifetime);
    life_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) ioc_.stop();
    });
  }
  // Stops before the owner's other members go: declare it last.
  ~Loopback() { stop(); }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Spawns the owner's accept loop and starts the thread.
  void start(boost::asio::awaitable<void> accept_loop) {
    boost::asio::co_spawn(ioc_, std::move(accept_loop), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Closes the acceptor, stops the context and joins the thread.
  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      ioc_.stop();
    });
    thread_.join();
  }

  boost::asio::io_context& ioc() { return ioc_; }
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer life_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace pellory_test
