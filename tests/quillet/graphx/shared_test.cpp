// The shared graph handle and its version channel.

#include <gtest/gtest.h>

// GCC 12 reports string concatenation with std::to_string falsely.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "quillet/graph/shared.hpp"

using namespace graphx_test;
using quillet::graph::shared::RecvError;
using quillet::graph::shared::SharedGraph;

namespace {
using Strings = std::vector<std::string>;
}

TEST(SharedGraph, NewHandle) {
  SharedGraph empty{EntityGraph()};
  EXPECT_EQ(empty.subscriber_count(), 0u);
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.version(), 0u);

  SharedGraph filled{site_equip_point()};
  EXPECT_EQ(filled.version(), 3u);
  EXPECT_EQ(filled.len(), 3u);
  EXPECT_EQ(filled.subscriber_count(), 0u);
}

// Each successful mutation moves the version by one and sends it. Add "b" gives 2, update "b"
// gives 3 and remove "a" gives 4. The failed add, update and remove calls in between neither move
// the version nor send, so the receiver sees 2, 3 and 4 with no gaps.
TEST(SharedGraph, MutationsAnnounceOnlyWhenTheVersionMoves) {
  SharedGraph g{EntityGraph()};
  // No receiver: the send is dropped and the call succeeds.
  ASSERT_EQ(g.add(entity("a")).value(), "a");

  // The receiver only gets versions sent after it subscribes, so version 1 from the earlier add of
  // "a" is never queued for it.
  auto rx = g.subscribe();
  EXPECT_EQ(g.subscriber_count(), 1u);
  EXPECT_EQ(rx.try_recv().error().type, RecvError::Type::Empty);

  EXPECT_EQ(g.add(entity("b")).value(), "b");
  EXPECT_EQ(g.add(entity("b")).error().to_string(), "entity already exists: b");
  EXPECT_EQ(g.add(HDict()).error().to_string(), "entity missing 'id' tag");
  EXPECT_EQ(g.update("zz", HDict()).error().to_string(), "entity not found: zz");
  EXPECT_EQ(g.remove("zz").error().to_string(), "entity not found: zz");
  ASSERT_TRUE(g.update("b", HDict::from_entries({{"dis", Kind("B")}})).has_value());
  EXPECT_EQ(id_of(g.remove("a").value()), "a");

  // Only the three successful mutations were announced, in order.
  EXPECT_EQ(rx.try_recv().value(), 2u);
  EXPECT_EQ(rx.try_recv().value(), 3u);
  EXPECT_EQ(rx.try_recv().value(), 4u);
  EXPECT_EQ(rx.try_recv().error().type, RecvError::Type::Empty);

  // `write` never announces, whatever it does.
  g.write([](EntityGraph& eg) { (void)eg.add(entity("c")); });
  // The graph was at 4 after the remove. The add inside write still moves it to 5, but no value is
  // sent.
  EXPECT_EQ(g.version(), 5u);
  EXPECT_EQ(rx.try_recv().error().type, RecvError::Type::Empty);
}

TEST(SharedGraph, CopiesShareGraphAndChannel) {
  SharedGraph a{EntityGraph()};
  // A copy shares both the graph and the channel. A receiver subscribed through b is counted by a,
  // and an add through a is visible and announced through b.
  SharedGraph b = a;
  auto rx = b.subscribe();
  EXPECT_EQ(a.subscriber_count(), 1u);
  ASSERT_TRUE(a.add(entity("x")).has_value());
  EXPECT_TRUE(b.contains("x"));
  EXPECT_EQ(id_of(*b.get("x")), "x");
  EXPECT_EQ(rx.try_recv().value(), 1u);
  {
    auto rx2 = a.subscribe();
    EXPECT_EQ(b.subscriber_count(), 2u);
  }
  // Dropping rx2 at the end of its scope lowers the count from 2 back to 1.
  EXPECT_EQ(b.subscriber_count(), 1u);
}

TEST(SharedGraph, ReceiverLagsAndCloses) {
  // The handle is held in an optional so reset can drop one sender while a copy keeps the channel
  // open.
  std::optional<SharedGraph> g{SharedGraph{EntityGraph()}};
  auto rx = g->subscribe();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(g->add(entity("e" + std::to_string(i))).has_value());
  // 300 sent, 256 kept: the first 44 are reported lost, then the rest follow.
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), (RecvError{RecvError::Type::Lagged, 44}));
  // The oldest kept value is 45 because 300 - 256 = 44 versions were overwritten before the first
  // receive.
  EXPECT_EQ(rx.recv().value(), 45u);
  for (uint64_t v = 46; v <= 300; ++v) ASSERT_EQ(rx.recv().value(), v);

  SharedGraph copy = *g;
  // Resetting drops one handle, but the copy is still a sender, so an empty queue reports Empty
  // rather than Closed.
  g.reset();
  EXPECT_EQ(rx.try_recv().error().type, RecvError::Type::Empty);  // a sender is left
  ASSERT_TRUE(copy.add(entity("last")).has_value());
  { SharedGraph gone = std::move(copy); }
  // Values sent before the close are still delivered.
  EXPECT_EQ(rx.recv().value(), 301u);
  // The last handle is gone and the buffered 301 has been taken, so recv returns Closed instead of
  // blocking.
  EXPECT_EQ(rx.recv().error().type, RecvError::Type::Closed);
}

TEST(SharedGraph, BlockingReceiverSeesTheAnnouncedVersion) {
  SharedGraph g{EntityGraph()};
  auto rx = g.subscribe();
  std::atomic<uint64_t> seen_version{0};
  // The thread stores 0 if the version it reads is behind the one it received. The expected 1
  // therefore shows the graph had already moved when recv woke.
  std::thread t([&] {
    auto v = rx.recv();
    // The lock is free when the version arrives, and the graph is there.
    if (v) seen_version = g.version() >= *v ? *v : 0;
  });
  ASSERT_TRUE(g.add(entity("a")).has_value());
  t.join();
  EXPECT_EQ(seen_version.load(), 1u);
}

// The fixture's chain runs P to E to S through Refs, which gives each lookup below a small known
// answer.
TEST(SharedGraph, ReadsReturnCopies) {
  SharedGraph g{site_equip_point()};
  auto all = g.all_entities();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(g.read_filter("point", 0).value().rows.size(), 1u);
  EXPECT_EQ(ids(g.read_all("equip or site", 0).value()).size(), 2u);
  // An unparsable filter comes back as a Filter error, not as an empty result.
  EXPECT_EQ(g.read_all("(", 0).error().code, quillet::graph::GraphError::Code::Filter);
  EXPECT_EQ(g.refs_to("E"), Strings{"P"});
  EXPECT_EQ(g.refs_from("P"), Strings{"E"});
  EXPECT_EQ(ids(g.children("S")), Strings{"E"});
  EXPECT_EQ(g.subtree("S", 10).value().size(), 3u);
  EXPECT_EQ(g.hierarchy_tree("S", 10).value()->children.at(0).children.size(), 1u);
  EXPECT_EQ(ids(g.equip_points("E")), Strings{"P"});
  EXPECT_EQ(id_of(*g.site_for("P")), "S");
  EXPECT_EQ(g.classify("P").value(), "point");
  EXPECT_TRUE(g.entities_fitting("site").empty());
  EXPECT_TRUE(g.validate().empty());
  EXPECT_EQ(g.all_edges().size(), 2u);
  EXPECT_EQ(g.neighbors("E", 1).second.size(), 2u);
  EXPECT_EQ(g.shortest_path("P", "S"), (Strings{"P", "E", "S"}));
  EXPECT_EQ(ids(g.ref_chain("P", {"equipRef", "siteRef"})), (Strings{"E", "S"}));

  // A copy handed out stays valid and unchanged after the entity goes.
  auto p = g.get("P");
  ASSERT_TRUE(g.remove("P").has_value());
  // p still reads "P" after the removal, so get hands out an owned value rather than a view into
  // the graph.
  EXPECT_EQ(id_of(*p), "P");
  EXPECT_FALSE(g.get("P").has_value());
}

TEST(SharedGraph, ChangesSince) {
  // With a changelog capacity of 1, only the latest change is kept. After three adds (versions 1
  // to 3), asking since 3 gives nothing and since 2 gives one change. Asking since 1 falls below
  // the floor of 2 and is a gap error.
  SharedGraph g{EntityGraph::with_changelog_capacity(1)};
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(g.add(entity(id)).has_value());
  EXPECT_TRUE(g.changes_since(3).value().empty());
  EXPECT_EQ(g.changes_since(2).value().size(), 1u);
  EXPECT_EQ(g.changes_since(1).error().to_string(),
            "changelog gap: requested version 1, floor is 2");
}

TEST(SharedGraph, ConcurrentWritersAndReaders) {
  SharedGraph g{EntityGraph()};
  auto rx = g.subscribe();
  constexpr int kWriters = 4, kPerWriter = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        (void)g.add(entity("w" + std::to_string(w) + "." + std::to_string(i), {{"point", marker()}}));
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      auto r = g.read_all("point", 0);
      ASSERT_TRUE(r.has_value());
      // Entities are only added here, so len read after the query is at least the row count. The
      // extra kWriters is a margin on that bound.
      ASSERT_LE(r->size(), g.len() + kWriters);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(g.len(), size_t{kWriters * kPerWriter});
  EXPECT_EQ(g.version(), uint64_t{kWriters * kPerWriter});
  // Every version was announced once, in some order; 800 > 256 so the
  // receiver lagged and then sees the newest 256.
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().type, RecvError::Type::Lagged);
  // 800 announcements into 256 slots leave 800 - 256 = 544 reported as skipped.
  EXPECT_EQ(lag.error().skipped, uint64_t{kWriters * kPerWriter - 256});
  std::vector<uint64_t> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest.size(), 256u);
}
