// The watch registry: limits, ownership, polls against a shared graph, the
// affected-watch query and the entity-JSON cache.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zelvane/ws_registry.hpp>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillet/graph/entity_graph.hpp"

namespace zw = zelvane::ws;
using quillet::data::HDict;
using quillet::graph::entity_graph::EntityGraph;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

namespace {

std::vector<std::string> ids(std::string_view prefix, std::size_t n, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{}", prefix, from + i));
  return out;
}

HDict entity(const std::string& id, double v) {
  return HDict::from_entries({{"id", Kind(HRef(id))}, {"point", Kind(Marker{})},
                              {"curVal", Kind(Number(v))}});
}

// The ids of the polled entities, sorted.
std::vector<std::string> id_list(const std::vector<HDict>& dicts) {
  std::vector<std::string> out;
  for (const auto& d : dicts) out.push_back(d.id()->val);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A graph holding a, b and c.
struct GraphFixture {
  SharedGraph graph;
  explicit GraphFixture(std::size_t log_capacity = 1000)
      : graph(EntityGraph::with_changelog_capacity(log_capacity)) {
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(graph.add(entity(id, 1)).has_value());
  }
  void touch(const std::string& id, double v) {
    HDict changes;
    changes.set("curVal", Kind(Number(v)));
    ASSERT_TRUE(graph.update(id, std::move(changes)).has_value());
  }
};

}  // namespace

// Subscribing with no ids and version 0 still creates a watch, so twenty calls give twenty watches
// whose ids must all differ.
TEST(WatchRegistry, WatchIdIsCanonicalV4Uuid) {
  zw::WatchManager m;
  // Lowercase hex only; the third group must start with the version digit 4 and the fourth with a
  // variant digit of 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = m.subscribe("u", {}, 0);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 36u);
    EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(m.len(), 20u);
}

// The global cap is 100 watches. The owners user0 to user9 take ten each, except user9, which
// takes nine, so the per-owner limit of 20 never fires here.
TEST(WatchRegistry, RegistryLimitOfOneHundredWatches) {
  zw::WatchManager m;
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(m.subscribe(fmt::format("user{}", i / 10), {}, 0));
  EXPECT_TRUE(m.subscribe("user9", {"x"}, 0).has_value());  // the 100th
  // "fresh" owns no watch, so only the global cap can refuse it. The refusal also adds nothing, as
  // the count stays 100.
  EXPECT_EQ(m.subscribe("fresh", {"x"}, 0).error(), "maximum number of watches reached");
  EXPECT_EQ(m.len(), 100u);
}

TEST(WatchRegistry, PerOwnerLimitOfTwentyWatches) {
  zw::WatchManager m;
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(m.subscribe("alice", {}, 0));
  EXPECT_TRUE(m.subscribe("alice", {}, 0).has_value());
  // Checked before the id count: a too-long list still gets the owner message.
  EXPECT_EQ(m.subscribe("alice", ids("a", 1001), 0).error(),
            "user 'alice' has reached the maximum of 20 watches");
  EXPECT_TRUE(m.subscribe("bob", {}, 0).has_value());
  // Owners are compared byte for byte.
  EXPECT_TRUE(m.subscribe("Alice", {}, 0).has_value());
  // alice 20, bob 1, Alice 1.
  EXPECT_EQ(m.len(), 22u);
}

// Two separate caps: 1000 ids in one request, and 5000 ids summed over all of an owner's watches.
TEST(WatchRegistry, RequestAndOwnerIdLimits) {
  zw::WatchManager m;
  EXPECT_TRUE(m.subscribe("u", ids("a", 1000), 0).has_value());
  EXPECT_EQ(m.subscribe("u", ids("a", 1001), 0).error(), "too many entity IDs (max 1000)");
  // Duplicates count toward the request limit.
  EXPECT_EQ(m.subscribe("v", std::vector<std::string>(1001, "same"), 0).error(),
            "too many entity IDs (max 1000)");

  // 4990 ids watched: 10 more fit, 11 do not.
  zw::WatchManager t;
  // Four watches hold p0 to p3999, and the fifth holds p4000 to p4989, for 4990 distinct ids.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.subscribe("owner", ids("p", 1000, i * 1000), 0));
  ASSERT_TRUE(t.subscribe("owner", ids("p", 990, 4000), 0));
  // 4990 + 11 = 5001, one over the owner's total.
  EXPECT_EQ(t.subscribe("owner", ids("q", 11), 0).error(),
            "user 'owner' would exceed the maximum of 5000 total watched IDs");
  // A refused subscribe leaves no watch behind.
  EXPECT_EQ(t.len(), 5u);
  EXPECT_TRUE(t.subscribe("owner", ids("q", 10), 0).has_value());
  // The total is counted per owner, so "other" starts from zero.
  EXPECT_TRUE(t.subscribe("other", ids("q", 10), 0).has_value());
}

TEST(WatchRegistry, DuplicatesCollapseInTheWatch) {
  zw::WatchManager m;
  auto w = m.subscribe("u", {"a", "a", "b", "a"}, 0);
  ASSERT_TRUE(w);
  // "z" is watched by no one. The result lists only the ids this watch actually holds, each once.
  auto hit = m.watches_affected_by({"a", "b", "z"});
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(sorted(hit[0].ids), (std::vector<std::string>{"a", "b"}));
  // The set holds two ids, so 998 more fit into the watch and 999 do not.
  EXPECT_FALSE(m.add_ids(*w, "u", ids("n", 999)));
  EXPECT_TRUE(m.add_ids(*w, "u", ids("n", 998)));
}

TEST(WatchRegistry, AddIdsLimits) {
  zw::WatchManager m;
  auto w = m.subscribe("u", ids("a", 990), 0);
  ASSERT_TRUE(w);
  // 11 ids are refused even when every one of them is already watched.
  EXPECT_FALSE(m.add_ids(*w, "u", ids("a", 11)));
  EXPECT_TRUE(m.add_ids(*w, "u", ids("b", 10)));
  EXPECT_FALSE(m.add_ids(*w, "u", {"c"}));  // 1000 held

  // The owner's total counts the watch being extended.
  zw::WatchManager t;
  // 4000 ids in four watches, plus 995 in the last, gives 4995.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.subscribe("u", ids("p", 1000, i * 1000), 0));
  auto last = t.subscribe("u", ids("p", 995, 4000), 0);
  ASSERT_TRUE(last);
  // 4995 + 6 = 5001.
  EXPECT_FALSE(t.add_ids(*last, "u", ids("q", 6)));
  EXPECT_TRUE(t.add_ids(*last, "u", ids("q", 5)));
}

TEST(WatchRegistry, AddIdsSaysWhyItRefuses) {
  using Kind = zw::AddIdsRefusal::Kind;
  zw::WatchManager m;
  auto w = m.subscribe("u", ids("a", 999), 0);
  ASSERT_TRUE(w);
  // These 4000 ids, plus the 999 already held, make 4999.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m.subscribe("u", ids("p", 1000, i * 1000), 0));
  ASSERT_TRUE(m.subscribe("u", {"z"}, 0));  // 5000 in all
  auto small = m.subscribe("v", {"s"}, 0);
  ASSERT_TRUE(small);
  struct Case {
    std::string watch_id, owner;
    std::vector<std::string> ids;
    Kind kind;
    std::string message;
  };
  // With 999 held, two ids break both caps. The per-watch message wins, so that cap is checked
  // first. One id fits the watch (1000) but breaks the owner total (5001).
  const std::vector<Case> cases = {
      {"no-such-watch", "u", {"x"}, Kind::NotFound, ""},
      // A foreign watch is "not found" even when the list would pass a limit.
      {*small, "u", ids("x", 2000), Kind::NotFound, ""},
      {*w, "u", ids("x", 2), Kind::Limit, "too many entity IDs (max 1000)"},
      {*w, "u", {"x"}, Kind::Limit, "user 'u' would exceed the maximum of 5000 total watched IDs"},
  };
  // NotFound refusals carry an empty message, which the cases compare exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = m.add_ids(c.watch_id, c.owner, c.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The full owner "u" does not affect owner "v".
  EXPECT_TRUE(m.add_ids(*small, "v", {"t"}));
}

TEST(WatchRegistry, ForeignWatchIsLikeUnknownWatch) {
  GraphFixture f;
  zw::WatchManager m;
  auto w = m.subscribe("alice", {"a", "b"}, f.graph.version());
  ASSERT_TRUE(w);
  f.touch("a", 2);
  // The real watch and a missing one must be refused the same way, so a wrong owner learns nothing
  // about existence.
  for (const std::string& wid : {std::string(*w), std::string("no-such-watch")}) {
    SCOPED_TRACE(wid);
    EXPECT_FALSE(m.add_ids(wid, "mallory", {"c"}));
    EXPECT_FALSE(m.remove_ids(wid, "mallory", {"a"}));
    EXPECT_FALSE(m.unsubscribe(wid, "mallory"));
    EXPECT_FALSE(m.poll(wid, "mallory", f.graph).has_value());
  }
  // Nothing changed: the owner's poll still sees the update, ids intact.
  auto polled = m.poll(*w, "alice", f.graph);
  ASSERT_TRUE(polled);
  EXPECT_EQ(id_list(*polled), (std::vector<std::string>{"a"}));
  EXPECT_EQ(sorted(m.watches_affected_by({"a", "b", "c"}).at(0).ids),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.len(), 1u);
}

TEST(WatchRegistry, RemoveIdsAndUnsubscribe) {
  GraphFixture f;
  zw::WatchManager m;
  auto w = m.subscribe("u", {"a", "b"}, f.graph.version());
  ASSERT_TRUE(w);
  // Removing an id the watch does not hold still succeeds.
  EXPECT_TRUE(m.remove_ids(*w, "u", {"zz"}));
  EXPECT_EQ(m.watches_affected_by({"a", "b"}).at(0).ids.size(), 2u);
  EXPECT_TRUE(m.remove_ids(*w, "u", {"a", "b"}));
  EXPECT_EQ(m.len(), 1u);  // an emptied watch stays
  f.touch("a", 5);
  auto polled = m.poll(*w, "u", f.graph);
  ASSERT_TRUE(polled);
  // A watch with no ids polls as empty even though a changed.
  EXPECT_TRUE(polled->empty());
  EXPECT_TRUE(m.unsubscribe(*w, "u"));
  // The second unsubscribe finds nothing to remove.
  EXPECT_FALSE(m.unsubscribe(*w, "u"));
  EXPECT_FALSE(m.poll(*w, "u", f.graph).has_value());
  EXPECT_EQ(m.len(), 0u);
}

TEST(WatchRegistry, PollReportsChangedWatchedEntities) {
  GraphFixture f;
  zw::WatchManager m;
  auto w = m.subscribe("u", {"a", "b", "missing"}, f.graph.version());
  ASSERT_TRUE(w);

  // The watch starts at the current graph version, so nothing has changed yet.
  auto p = m.poll(*w, "u", f.graph);
  ASSERT_TRUE(p);  // an empty list, not none
  EXPECT_TRUE(p->empty());

  f.touch("a", 42);
  p = m.poll(*w, "u", f.graph);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ(p->at(0).id()->val, "a");
  EXPECT_EQ(*p->at(0).get("curVal"), Kind(Number(42)));
  // Each poll moves the watch to the graph's version, so an immediate repeat is empty.
  EXPECT_TRUE(m.poll(*w, "u", f.graph)->empty());

  // A removed entity is not reported; neither is an unwatched change.
  ASSERT_TRUE(f.graph.remove("b").has_value());
  f.touch("c", 3);
  // b was removed and c is unwatched, so neither shows up.
  EXPECT_TRUE(m.poll(*w, "u", f.graph)->empty());

  // Changes to several watched entities come together, each once.
  f.touch("a", 1);
  f.touch("a", 2);
  ASSERT_TRUE(f.graph.add(entity("missing", 0)).has_value());
  // a's two updates yield one entry, and adding the "missing" entity counts as a change to it.
  EXPECT_EQ(id_list(*m.poll(*w, "u", f.graph)), (std::vector<std::string>{"a", "missing"}));
}

TEST(WatchRegistry, PollAfterChangelogGapReportsEveryWatchedEntity) {
  // A changelog of two entries, so five changes push the watch's version out of the log.
  GraphFixture f(2);
  zw::WatchManager m;
  auto w = m.subscribe("u", {"a", "b", "gone"}, f.graph.version());
  ASSERT_TRUE(w);
  for (int i = 0; i < 5; ++i) f.touch("c", i);  // only unwatched changes, but past the log
  // Once the log has a gap, every watched entity that exists is reported. "gone" has no entity, so
  // it is left out.
  EXPECT_EQ(id_list(*m.poll(*w, "u", f.graph)), (std::vector<std::string>{"a", "b"}));
}

TEST(WatchRegistry, PollOfUnwatchedChangesStillAdvances) {
  // With a log of one entry, a watch whose version did not advance would
  // fall into the gap on the next poll and report everything.
  GraphFixture f(1);
  zw::WatchManager m;
  auto w = m.subscribe("u", {"a"}, f.graph.version());
  ASSERT_TRUE(w);
  f.touch("c", 1);
  // This poll must move the watch to the current version, even with nothing to report, or the next
  // touch would leave a gap.
  EXPECT_TRUE(m.poll(*w, "u", f.graph)->empty());
  f.touch("c", 2);
  EXPECT_TRUE(m.poll(*w, "u", f.graph)->empty());
}

TEST(WatchRegistry, AddIdsKeepsLastVersion) {
  GraphFixture f;
  zw::WatchManager m;
  auto w = m.subscribe("u", {"a"}, f.graph.version());
  ASSERT_TRUE(w);
  // b changes before it is watched. add_ids keeps the watch's old version rather than resetting it
  // to the current one.
  f.touch("b", 9);
  ASSERT_TRUE(m.add_ids(*w, "u", {"b"}));
  // The change to b happened after the watch's last report.
  EXPECT_EQ(id_list(*m.poll(*w, "u", f.graph)), (std::vector<std::string>{"b"}));
}

TEST(WatchRegistry, WatchesAffectedBy) {
  zw::WatchManager m;
  auto w1 = m.subscribe("alice", {"a", "b"}, 0);
  auto w2 = m.subscribe("bob", {"b", "c"}, 0);
  auto w3 = m.subscribe("bob", {"x"}, 0);
  ASSERT_TRUE(w1 && w2 && w3);
  // Each entry pairs a watch id and owner with the intersection of that watch's ids and the query.
  // w3 shares nothing and is omitted.
  auto hit = m.watches_affected_by({"b", "c", "q"});
  // The order of entries is not fixed, so sorting by owner puts alice first.
  std::sort(hit.begin(), hit.end(),
            [](const auto& l, const auto& r) { return l.owner < r.owner; });
  ASSERT_EQ(hit.size(), 2u);
  EXPECT_EQ(hit[0].watch_id, *w1);
  EXPECT_EQ(hit[0].owner, "alice");
  EXPECT_EQ(hit[0].ids, (std::vector<std::string>{"b"}));
  EXPECT_EQ(hit[1].watch_id, *w2);
  EXPECT_EQ(sorted(hit[1].ids), (std::vector<std::string>{"b", "c"}));
  // An empty query matches no watch.
  EXPECT_TRUE(m.watches_affected_by({}).empty());
}

TEST(WatchRegistry, ConcurrentSubscribesRespectTheLimits) {
  zw::WatchManager m;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 8 threads make 320 attempts. Each owner can win at most 20, for 160 in all, so only the global
  // cap of 100 binds. Getting exactly 100 shows it is not overshot under contention.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (m.subscribe(fmt::format("user{}", t), {"a"}, 0)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(m.len(), 100u);
}

TEST(EncodeEntity, SortedMembersInJsonV3Form) {
  HDict e = HDict::from_entries({{"id", Kind(HRef("p1", std::string("Point 1")))},
                                 {"dis", Kind("Point")},
                                 {"area", Kind(Number(120, std::string("m²")))},
                                 {"point", Kind(Marker{})}});
  // Members are sorted by name, and each value carries a type prefix: n: for a number with its
  // unit, s: for a string, r: for a ref with its display text, m: for a marker.
  EXPECT_EQ(zw::encode_entity(e).to_compact(),
            R"({"area":"n:120 m²","dis":"s:Point","id":"r:p1 Point 1","point":"m:"})");
  // An empty dict encodes as an empty object.
  EXPECT_EQ(zw::encode_entity(HDict()).to_compact(), "{}");
}

TEST(EncodeCache, HitsClearsAndOlderVersions) {
  zw::WatchManager m;
  HDict v1 = entity("a", 1);
  HDict v2 = entity("a", 2);
  // A miss encodes the entity and stores the result.
  EXPECT_EQ(m.encode_cached("a", 8, v1), zw::encode_entity(v1));
  // A hit answers the stored JSON, whatever entity is passed.
  EXPECT_EQ(m.encode_cached("a", 8, v2), zw::encode_entity(v1));
  // An older version neither clears nor lowers the cache.
  EXPECT_EQ(m.encode_cached("a", 7, v2), zw::encode_entity(v2));
  // The entries for a at 8 and a at 7 are both kept, so the version is part of the key.
  EXPECT_EQ(m.cache_len(), 2u);
  // The cache version is the highest one seen and is never lowered.
  EXPECT_EQ(m.cache_version(), 8u);
  // A newer one empties it first.
  EXPECT_EQ(m.encode_cached("b", 9, v2), zw::encode_entity(v2));
  EXPECT_EQ(m.cache_len(), 1u);
  EXPECT_EQ(m.cache_version(), 9u);
  // The clear removed a at 8, so this is a miss and encodes v2.
  EXPECT_EQ(m.encode_cached("a", 9, v2), zw::encode_entity(v2));
}

TEST(EncodeCache, DropsAQuarterPastTheBound) {
  zw::WatchManager m;
  HDict e = entity("x", 1);
  for (std::size_t i = 0; i < zw::WatchManager::kMaxCacheEntries; ++i) {
    m.encode_cached(fmt::format("e{}", i), 1, e);
  }
  // The bound kMaxCacheEntries is 50000 here.
  EXPECT_EQ(m.cache_len(), 50000u);
  m.encode_cached("one-more", 1, e);
  // Passing the bound drops a quarter: 50000 − 12500 = 37500, then the new entry makes 37501.
  EXPECT_EQ(m.cache_len(), 37501u);
}
