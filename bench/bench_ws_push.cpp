// WebSocket push latency: one update of the graph until all of 100
// connections, each receiving the pushes of one watched entity, hold the
// push.  Loopback only, a fixed number of iterations.
//
// Fixed workloads:
//   BM_PushTo100Watchers/500   the server's push tick of 500 ms (latency is
//                              mostly the wait for the next tick, about
//                              250 ms on average as updates land at random)
//   BM_PushTo100Watchers/10    a 10 ms tick
//   BM_PushTo100Watchers/1     a 1 ms tick: mostly the cost of the fan-out
// Each connection ticks on its own, so the 100th push waits for the latest
// of 100 timers: close to a whole interval.
// Time is manual: from the update to the 100th push received.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "quillet/graph/entity_graph.hpp"
#include "zelvane/app.hpp"
#include "zelvane/ws.hpp"
#include "loopback_server.hpp"

namespace {

using Server = bench_support::LoopbackServer;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using namespace std::chrono_literals;

constexpr int kWatchers = 100;

struct Watcher {
  explicit Watcher(net::io_context& ioc) : ws(ioc) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
};

void BM_PushTo100Watchers(benchmark::State& state) {
  auto saved = zelvane::ws::keep_alive();
  auto fast = saved;
  fast.push_every = std::chrono::milliseconds(state.range(0));
  zelvane::ws::set_keep_alive(fast);

  SharedGraph graph(quillet::graph::entity_graph::EntityGraph{});
  HDict d;
  d.set("id", Kind(HRef("a")));
  d.set("dis", Kind("A"));
  (void)graph.add(std::move(d));
  Server server(graph);

  net::io_context ioc;
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    auto w = std::make_unique<Watcher>(ioc);
    beast::get_lowest_layer(w->ws).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port));
    w->ws.handshake("127.0.0.1", "/api/ws");
    watchers.push_back(std::move(w));
  }
  // One watch; without users every connection is "anonymous" and receives
  // its pushes.
  watchers[0]->ws.write(net::buffer(std::string(R"({"op":"watchSub","ids":["a"]})")));
  watchers[0]->ws.read(watchers[0]->buf);
  watchers[0]->buf.clear();

  int received = 0;
  std::function<void(Watcher&)> arm = [&](Watcher& w) {
    w.ws.async_read(w.buf, [&, wp = &w](beast::error_code ec, std::size_t) {
      if (ec) return;
      wp->buf.clear();
      ++received;
      arm(*wp);
    });
  };
  for (auto& w : watchers) arm(*w);
  // Each connection takes the graph's version as its start when its task
  // starts, a moment after the handshake answer: let all of them start.
  std::this_thread::sleep_for(300ms);
  std::mt19937 rng(11);

  int round = 0;
  for (auto _ : state) {
    // Updates land at a random point of the push interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % state.range(0)));
    const int want = received + kWatchers;
    HDict change;
    change.set("dis", Kind("v" + std::to_string(++round)));
    const auto t0 = std::chrono::steady_clock::now();
    (void)graph.update("a", std::move(change));
    const auto deadline = t0 + 10s;
    while (received < want && std::chrono::steady_clock::now() < deadline) {
      ioc.run_one_until(deadline);
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (received < want) {
      state.SkipWithError(("pushes missing: " + std::to_string(want - received)).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kWatchers);
  for (auto& w : watchers) beast::get_lowest_layer(w->ws).close();
  ioc.run_for(100ms);
  zelvane::ws::set_keep_alive(saved);
}
BENCHMARK(BM_PushTo100Watchers)
    ->Arg(500)
    ->Arg(10)
    ->Arg(1)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
