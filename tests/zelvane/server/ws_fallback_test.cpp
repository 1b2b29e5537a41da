// A connector whose remote accepts WebSocket connections without speaking
// ops over them (a server of this library's own kind serves only watches
// there): the connector notices at connect time and syncs over HTTP.
#define SPDLOG_COMPILED_LIB
#define SPDLOG_SHARED_LIB
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include <boost/beast/websocket.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/use_future.hpp>

#include "quillet/auth.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "support.hpp"
#include "zelvane/auth/manager.hpp"
#include "zelvane/connector.hpp"

using namespace server_test;
namespace qa = quillet::auth;
namespace websocket = beast::websocket;
using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using zelvane::app::HaystackServer;
using zelvane::connector::Connector;
using zelvane::connector::ConnectorConfig;

namespace {

// Accepts WebSocket upgrades on 127.0.0.1 and reads every frame without
// ever answering.
class SilentWsEndpoint {
 public:
  // ctx_ is declared before acceptor_, so the acceptor can bind here. That makes port() valid as
  // soon as construction ends.
  SilentWsEndpoint() : acceptor_(ctx_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(ctx_, accept_loop(), net::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  // stop abandons the accept loop and the sessions; join waits for the thread to leave run.
  ~SilentWsEndpoint() {
    ctx_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int frames() const { return frames_.load(); }

 private:
  // Spawns one detached session per connection; an accept error ends the loop.
  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(ctx_, session(std::move(sock)), net::detached);
    }
  }
  // Finishes the handshake and then only reads, so a client waiting for a reply never gets one.
  net::awaitable<void> session(tcp::socket sock) {
    websocket::stream<beast::tcp_stream> ws(std::move(sock));
    auto tok = net::as_tuple(net::use_awaitable);
    auto [aec] = co_await ws.async_accept(tok);
    if (aec) co_return;
    for (;;) {
      beast::flat_buffer buf;
      auto [rec, n] = co_await ws.async_read(buf, tok);
      if (rec) co_return;
      // Lets the test confirm that at least one op actually reached the endpoint.
      ++frames_;
    }
  }

  net::io_context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> frames_{0};
};

HDict entity(const std::string& id) {
  return HDict::from_entries({{"id", Kind(HRef(id))}, {"site", Kind(Marker{})}});
}

TEST(ConnectorWsFallback, SilentWebSocketEndpointFallsBackToHttp) {
  // Log lines become level|name|message so they can be matched exactly. The name is dropped first
  // so register_logger does not fail on an existing logger of that name.
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l|%n|%v");
  spdlog::drop("zelvane::connector");
  auto logger = std::make_shared<spdlog::logger>("zelvane::connector", sink);
  spdlog::register_logger(logger);

  SharedGraph graph(quillet::graph::entity_graph::EntityGraph{});
  ASSERT_TRUE(graph.add(entity("a")).has_value());
  ASSERT_TRUE(graph.add(entity("b")).has_value());
  zelvane::auth::users::UserTable users;
  users["fed"] = {qa::derive_credentials("fed-pass", qa::as_bytes("salt"), 64), {"read"}};
  RunningServer remote(HaystackServer(std::move(graph))
                           .with_auth(zelvane::auth::AuthManager(std::move(users),
                                                                 std::chrono::seconds(3600))));
  SilentWsEndpoint ws;

  ConnectorConfig cfg;
  cfg.name = "r";
  // HTTP goes to the real server and WebSocket to the silent endpoint, so only the WS path can
  // fail.
  cfg.url = fmt::format("http://127.0.0.1:{}/api", remote.port());
  cfg.ws_url = fmt::format("ws://127.0.0.1:{}/api/ws", ws.port());
  cfg.username = "fed";
  cfg.password = "fed-pass";
  auto c = std::make_shared<Connector>(cfg);

  // Driven until the sync ends; the unanswered op may still wait inside the
  // client, so the context is not run dry.
  net::io_context ctx;
  // Runs in 100 ms steps until the future is ready or 60 s pass. ctx.run would keep waiting on the
  // unanswered op.
  auto fut = net::co_spawn(ctx, c->sync(), net::use_future);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fut.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_for(100ms);
  }
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  auto synced = fut.get();
  ASSERT_TRUE(synced.has_value()) << synced.error();
  // Both entities, a and b, arrive over HTTP.
  EXPECT_EQ(*synced, 2u);
  EXPECT_FALSE(c->transport_is_ws.load());
  EXPECT_EQ(c->client()->transport, zelvane::connector::ConnectorClient::Transport::Http);
  EXPECT_GE(ws.frames(), 1);  // the op went out and found no answer
  // Abandons the pending op before ctx goes out of scope.
  c->drop_client();
  ctx.stop();

  logger->flush();
  spdlog::drop("zelvane::connector");
  const std::string log = out.str();
  // The 5000 ms no-answer wait is what triggers the switch to HTTP.
  EXPECT_NE(log.find("warning|zelvane::connector|WS connection to r failed: no answer to an op "
                     "within 5000 ms, trying HTTP\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("info|zelvane::connector|Connected to r via HTTP\n"), std::string::npos)
      << log;
}

}  // namespace
