// The stop signals: every running server stops, the handler that was
// installed before still runs (when it is a function), and it is back in
// place once no server runs.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include <boost/asio/use_future.hpp>

#include "quillet/graph/entity_graph.hpp"
#include "support.hpp"

using namespace server_test;
using quillet::graph::shared::SharedGraph;
using zelvane::app::HaystackServer;

namespace {

// Reset before each case and compared with Case::host_hits after the servers stop. It is atomic so
// the handler's increment and the test thread's load do not race.
std::atomic<int> g_host_hits{0};
void host_handler(int) { ++g_host_hits; }

bool listening(uint16_t port) {
  net::io_context probe;
  tcp::socket s(probe);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

TEST(ServerSignals, StopAllServersChainToTheHostAndRestore) {
  // SIGINT gets a plain function handler with no SA_SIGINFO, and SIGTERM gets the default action.
  // The two cases then cover chaining to a function and not chaining to SIG_DFL. The earlier
  // actions are saved and put back at the end.
  struct sigaction host {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction saved_int {}, saved_term {};
  ASSERT_EQ(::sigaction(SIGINT, &host, &saved_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &dfl, &saved_term), 0);

  struct Case {
    int sig;
    int host_hits;  // the host's SIGINT handler runs; SIGTERM's default is not run
  };
  // Each case starts two servers on one context and raises the signal once, so that single raise
  // must stop both.
  for (const Case c : {Case{SIGINT, 1}, Case{SIGTERM, 0}}) {
    g_host_hits = 0;
    net::io_context ctx;
    const uint16_t ports[2] = {free_port(), free_port()};
    std::future<HaystackServer::RunResult> runs[2];
    for (int i = 0; i < 2; ++i) {
      runs[i] = net::co_spawn(
          ctx, HaystackServer(SharedGraph(quillet::graph::entity_graph::EntityGraph{}))
                   .port(ports[i])
                   .run(),
          net::use_future);
    }
    std::thread runner([&] { ctx.run(); });
    for (uint16_t port : ports) {
      // Polls every 20 ms for up to 10 s per port, so the signal is raised only while both servers
      // listen.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!listening(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(listening(port));
    }
    ::raise(c.sig);
    for (auto& run : runs) {
      // A stop by signal must end each run with a value, not an error.
      ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << c.sig;
      EXPECT_TRUE(run.get().has_value());
    }
    runner.join();
    EXPECT_EQ(g_host_hits.load(), c.host_hits) << c.sig;
    for (uint16_t port : ports) EXPECT_FALSE(listening(port));

    // With no server running, each action must again be the one installed at the start: the same
    // handler pointer, with sa_handler in use since SA_SIGINFO is clear.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(now.sa_handler, &host_handler);
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
