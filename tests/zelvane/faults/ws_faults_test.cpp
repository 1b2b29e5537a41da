// WebSocket peers that subscribe to a watch and then never read, while the
// graph changes fast enough to push far more than the send queue holds: the
// server closes them by its own rules (the stale rule for a silent peer, the
// slow-client rule for one that keeps sending requests), serves everyone
// else meanwhile, and its memory stays bounded by the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillet/auth.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "zelvane/auth/manager.hpp"
#include "zelvane/faults/memory.hpp"
#include "zelvane/wsep/ws_client.hpp"

using namespace server_test;
using namespace ws_test;
namespace qa = quillet::auth;
namespace za = zelvane::auth;
namespace zw = zelvane::ws;
using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using zelvane::app::HaystackServer;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWatched = 100;

// The change log is kept short: its records (both texts of every change)
// would otherwise outweigh any buffer of the server's.
SharedGraph points_graph() {
  SharedGraph g(quillet::graph::entity_graph::EntityGraph::with_changelog_capacity(2'000));
  for (int i = 0; i < kWatched; ++i) {
    (void)g.add(HDict::from_entries({{"id", Kind(HRef("p" + std::to_string(i)))},
                                     {"point", Kind(Marker{})},
                                     {"dis", Kind("Point " + std::to_string(i))}}));
  }
  (void)g.add(HDict::from_entries({{"id", Kind(HRef("quiet"))}, {"dis", Kind("Quiet")}}));
  return g;
}

std::string sub_request(int n) {
  std::string s = R"({"op":"watchSub","ids":[)";
  for (int i = 0; i < n; ++i) s += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  return s + "]}";
}

std::string json_member(const std::string& text, std::string_view name) {
  auto v = quillet::util::parse_json(text);
  if (!v) return {};
  const auto* m = v->find(name);
  return m != nullptr ? m->as_string() : std::string();
}

// Rewrites the display text of every watched point, round after round
// (about 200 rounds a second at most), with texts that compress poorly,
// until stopped: each push tick then carries up to about 150 KiB for the
// watch of all of them.
class Changer {
 public:
  explicit Changer(const SharedGraph& g) : graph_(g) {
    std::mt19937 rng(7);
    for (auto& t : texts_) {
      t.resize(2'500);
      for (auto& c : t) c = static_cast<char>('a' + rng() % 26);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Changer() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t rounds() const { return rounds_; }

 private:
  void run() {
    for (std::size_t round = 0; !stop_; ++round) {
      for (int i = 0; i < kWatched && !stop_; ++i) {
        HDict change;
        change.set("dis", Kind(texts_[(round + i) % texts_.size()]));
        (void)graph_.update("p" + std::to_string(i), change);
      }
      ++rounds_;
      std::this_thread::sleep_for(5ms);
    }
  }

  const SharedGraph& graph_;
  std::array<std::string, 8> texts_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> rounds_{0};
  std::thread thread_;
};

// Two users, so that the pushes of one user's watch reach that user's
// connections only.
za::AuthManager two_readers() {
  za::users::UserTable t;
  t["slow"] = {qa::derive_credentials("s-pass", qa::as_bytes("salt-s"), 64), {"read"}};
  t["other"] = {qa::derive_credentials("o-pass", qa::as_bytes("salt-o"), 64), {"read"}};
  return za::AuthManager(std::move(t), std::chrono::seconds(3600));
}

Headers bearer(const std::string& token) { return {{"Authorization", "BEARER authToken=" + token}}; }

std::string poll_request(const std::string& watch) {
  return R"({"op":"watchPoll","watchId":")" + watch + "\"}";
}

struct FastKeepAlive {
  explicit FastKeepAlive(zw::KeepAlive k) : saved(zw::keep_alive()) { zw::set_keep_alive(k); }
  ~FastKeepAlive() { zw::set_keep_alive(saved); }
  zw::KeepAlive saved;
};

}  // namespace

TEST(WsFaults, PeerThatNeverReadsIsClosedAndStaysBounded) {
  // Ping every 1.5 s, stale after 1 s without a frame, a push check every
  // 10 ms: a silent peer is closed about 3 s in (its socket is shut after
  // the server's grace for the close handshake), the polling one as soon as
  // the queue is full.  Without the queue's bound the polling peer would
  // never be closed, and its answers and pushes would pile up past the
  // memory bound within seconds; the silent one is bounded by the stale
  // rule's time as well.
  FastKeepAlive fast({std::chrono::milliseconds(1'500), std::chrono::milliseconds(1'000),
                      std::chrono::milliseconds(10)});
  enum class Peer { Silent, Polling };
  for (Peer kind : {Peer::Silent, Peer::Polling}) {
    SCOPED_TRACE(kind == Peer::Silent ? "silent peer" : "peer sending polls");
    SharedGraph graph = points_graph();
    RunningServer srv{HaystackServer(graph).with_auth(two_readers())};
    const auto port = srv.port();
    const Headers slow_token = bearer(scram_login(port, "slow", "s-pass"));
    const Headers other_token = bearer(scram_login(port, "other", "o-pass"));

    // Someone else, served throughout.
    WsClient other;
    ASSERT_EQ(other.connect(port, other_token), 101);
    ASSERT_TRUE(other.send_text(R"({"op":"watchSub","ids":["quiet"]})"));
    const std::string other_watch = json_member(other.read_text(), "watchId");
    ASSERT_FALSE(other_watch.empty());

    fault_test::MemoryWatch memory;
    WsClient peer;
    ASSERT_EQ(peer.connect(port, slow_token, 4096), 101);
    ASSERT_TRUE(peer.send_text(sub_request(kWatched)));
    // Its last read: the answer to the subscription.
    const std::string peer_watch = json_member(peer.read_text(), "watchId");
    ASSERT_FALSE(peer_watch.empty());

    Changer changer(graph);
    const auto t0 = Clock::now();
    bool peer_gone = false;
    int served = 0;
    while (Clock::now() - t0 < 5s) {
      if (kind == Peer::Polling && !peer_gone) {
        for (int i = 0; i < 20 && !peer_gone; ++i) {
          peer_gone = !peer.send_text(poll_request(peer_watch));
        }
      }
      auto about = get(port, "/api/about", other_token);
      EXPECT_EQ(about.status, 200) << about.error;
      ASSERT_TRUE(other.send_text(poll_request(other_watch)));
      EXPECT_EQ(json_member(other.read_text(5s), "watchId"), other_watch);
      ++served;
      std::this_thread::sleep_for(100ms);
    }
    changer.stop();
    EXPECT_GT(changer.rounds(), 10u);
    EXPECT_GT(served, 5);

    // The server has closed it: draining what the socket buffers still hold
    // reaches the end of the connection, not a wait for more.
    std::size_t messages = 0;
    EXPECT_TRUE(peer.wait_closed(20s, &messages));
    // Far fewer arrived than there were push ticks with changes: only what
    // the socket buffers held, the rest was dropped.
    EXPECT_LT(messages, 400u);
    if (fault_test::kMemoryIsMeaningful) {
      EXPECT_LT(memory.growth(), 64 * fault_test::kMiB) << "an unbounded send buffer?";
    }

    // Still serving afterwards (a new connection: the first one may have
    // been idle for longer than the short stale limit meanwhile).
    WsClient after;
    ASSERT_EQ(after.connect(port, other_token), 101);
    ASSERT_TRUE(after.send_text(poll_request(other_watch)));
    EXPECT_EQ(json_member(after.read_text(5s), "watchId"), other_watch);
  }
}
