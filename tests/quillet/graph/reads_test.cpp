/*
 * Checks the entity graph's filtered reads against a brute-force scan, and checks the caches
 * behind those reads. `building` makes a site, four equips and a chosen number of points. `brute`
 * evaluates every entity in `g.all()` order, and that order is what `read_all` must reproduce,
 * limited or not. Other tests cover the query cache: when entries are kept or missed by graph
 * version, how they are evicted by version, recency and byte budget, and how capacity grows. The
 * rest cover parse errors, grid shapes, path resolution, concurrent readers and negative zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "helpers.hpp"
#include "quillet/filter/eval.hpp"
#include "quillet/filter/parser.hpp"
#include "quillet/graph/entity_graph.hpp"

using namespace quillet::graph;
using namespace graph_test;

namespace {

// Keeps the input order and dereferences `id()` without checking it, so every dict passed in must
// carry an id.
std::vector<std::string> ids_of(const std::vector<const HDict*>& ds) {
  std::vector<std::string> out;
  for (const HDict* d : ds) out.push_back(d->id()->val);
  return out;
}

// A site, equips and points with a mix of tags.
EntityGraph building(int points) {
  // Point i gets equipRef eq(i%4), curVal i%50 with unit kW when i%3 is 0 and °F otherwise,
  // siteRef when i is odd, sensor when i%5 is 0, and dis when i%7 is 0. For example p35 gets eq3,
  // 35°F, siteRef, sensor and dis "pt35".
  EntityGraph g;
  EXPECT_TRUE(g.add(ent("site", {{"site", marker()}, {"dis", Kind("HQ")}, {"area", num(1000, "ft²")}})));
  for (int e = 0; e < 4; ++e)
    EXPECT_TRUE(g.add(ent(idn("eq", e),
                          {{"equip", marker()}, {"siteRef", ref("site")}, {"dis", Kind(idn("AHU", e))}})));
  for (int i = 0; i < points; ++i) {
    std::vector<HDict::Entry> t{{"point", marker()},
                                {"equipRef", ref(idn("eq", i % 4))},
                                {"curVal", num(i % 50, i % 3 ? "°F" : "kW")}};
    if (i % 2) t.emplace_back("siteRef", ref("site"));
    if (i % 5 == 0) t.emplace_back("sensor", marker());
    if (i % 7 == 0) t.emplace_back("dis", Kind(idn("pt", i)));
    EXPECT_TRUE(g.add(ent(idn("p", i), std::move(t))));
  }
  return g;
}

// Brute force: evaluate every entity in entity-map order.
std::vector<std::string> brute(const EntityGraph& g, std::string_view text) {
  // Paths are resolved through `g.get`, so a `->` hop can only reach entities held in this graph.
  auto node = quillet::filter::parse_filter(text).value();
  auto res = [&](const quillet::kinds::HRef& r) { return g.get(r.val); };
  std::vector<std::string> out;
  for (const HDict* d : g.all())
    if (quillet::filter::matches(node, *d, res)) out.push_back(d->id()->val);
  return out;
}

}  // namespace

TEST(Reads, PlannedReadsMatchBruteForce) {
  auto g = building(800);
  // One changed value and one removed entity make the filters below also cover a -0 curVal and an
  // id (p10) that must no longer match.
  ASSERT_TRUE(g.update("p3", dict({{"curVal", num(-0.0)}})));
  ASSERT_TRUE(g.remove("p10"));
  const char* filters[] = {
      "point", "not point", "site or equip", "point and sensor", "siteRef == @site",
      "equipRef == @eq1 and sensor", "curVal > 20", "curVal <= 3", "curVal == 0",
      "curVal >= 0 and curVal < 1", "curVal == 0kW", "curVal != 5", "dis == \"AHU2\"",
      "dis >= \"pt5\"", "equipRef->dis == \"AHU1\"", "equipRef->siteRef->site",
      "id == @p7", "id", "not siteRef and point", "area > 10", "missingTag",
      "(point and curVal < 2) or equip", "equipRef->equip and curVal > 48",
      "missingTag and point", "not missingTag", "equipRef == @eq1 or (sensor and not siteRef)",
      "point and equipRef != @eq2", "curVal == 5°F or curVal == 7kW",
      "id == @p10", "id == @nothing", "id == @p7 or id == @eq2", "id == @p9 and sensor",
      "id == @p15 and sensor", "id != @p7 and equip",
  };
  for (const char* f : filters) {
    // A limit of 0 returns every match, as the 20-point count in QueryCacheLifecycle shows.
    auto r = g.read_all(f, 0);
    ASSERT_TRUE(r) << f;
    std::vector<std::string> want = brute(g, f);
    EXPECT_EQ(ids_of(*r), want) << f;
    // The cached answer is the same.
    EXPECT_EQ(ids_of(g.read_all(f, 0).value()), want) << f;
    // A limited read gives the first few in the same order.
    auto lim = g.read_all(f, 3).value();
    // The expected list is cut to its first three ids, so the limited read must keep brute-force
    // order.
    want.resize(std::min<size_t>(want.size(), 3));
    EXPECT_EQ(ids_of(lim), want) << f;
  }
}

TEST(Reads, ParallelThresholdGivesSameOrder) {
  // 499 points and 500 points: "point" has exactly that many candidates.
  for (int n : {499, 500, 2000}) {
    auto g = building(n);
    auto r = g.read_all("point", 0).value();
    ASSERT_EQ(r.size(), static_cast<size_t>(n));
    // Whichever way `read_all` handles each size, the order must equal the brute-force scan.
    EXPECT_EQ(ids_of(r), brute(g, "point"));
    auto s = g.read_all("point and curVal > 10", 0).value();
    EXPECT_EQ(ids_of(s), brute(g, "point and curVal > 10"));
  }
}

TEST(Reads, QueryCacheLifecycle) {
  auto g = building(20);
  // A limited read of a new text leaves the cache alone.
  EXPECT_EQ(g.read_all("point", 5).value().size(), 5u);
  EXPECT_EQ(g.query_cache_len(), 0u);
  EXPECT_EQ(g.read_all("point", 0).value().size(), 20u);
  // Entries are keyed by filter text and graph version.
  EXPECT_TRUE(g.query_cache_contains("point", g.version()));
  // A limited read is now served from the cached list.
  EXPECT_EQ(ids_of(g.read_all("point", 5).value()), (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));
  // Add and remove move the version: a miss, then a new entry.
  ASSERT_TRUE(g.add(ent("p99", {{"point", marker()}})));
  // The add moved the version, so the same text is now a miss.
  EXPECT_FALSE(g.query_cache_contains("point", g.version()));
  EXPECT_EQ(g.read_all("point", 0).value().size(), 21u);
  ASSERT_TRUE(g.remove("p99"));
  EXPECT_EQ(g.read_all("point", 0).value().size(), 20u);
  // At least one entry remains; entries under older versions may still be held.
  EXPECT_GE(g.query_cache_len(), 1u);
  ASSERT_TRUE(g.update("p1", HDict()));
  // An update empties the cache entirely.
  EXPECT_EQ(g.query_cache_len(), 0u);
  EXPECT_EQ(g.query_cache_capacity(), 256u);
  // Bulk additions do not move the version but are seen.
  ASSERT_TRUE(g.read_all("point", 0));
  // The version stays the same, yet the next read counts 21, so the 20-entry answer cached before
  // is not returned.
  ASSERT_TRUE(g.add_bulk(ent("bulk", {{"point", marker()}})));
  EXPECT_EQ(g.read_all("point", 0).value().size(), 21u);
}

TEST(Reads, QueryCacheEvictsOlderVersionsThenLeastRecent) {
  EntityGraph g;
  ASSERT_TRUE(g.add(ent("a", {{"t", marker()}})));
  // "old" matches nothing but is still cached, under the version left by a single add.
  ASSERT_TRUE(g.read_all("old", 0));  // cached under version 1
  ASSERT_TRUE(g.add(ent("b")));
  // After the second add the version is 2; 255 more texts bring the cache to its capacity of 256.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(g.read_all(idn("t", i), 0));
  EXPECT_EQ(g.query_cache_len(), 256u);
  // Full: the entry of the older version goes first.
  ASSERT_TRUE(g.read_all("fresh", 0));
  EXPECT_FALSE(g.query_cache_contains("old", 1));
  EXPECT_TRUE(g.query_cache_contains("t0", 2));
  // A hit moves t0 to the back, so t1 is the least recently used.
  ASSERT_TRUE(g.read_all("t0", 0));
  // With t0 refreshed, t1 is now the least recently used version-2 entry, so adding "another"
  // evicts it.
  ASSERT_TRUE(g.read_all("another", 0));
  EXPECT_EQ(g.query_cache_len(), 256u);
  EXPECT_TRUE(g.query_cache_contains("t0", 2));
  EXPECT_FALSE(g.query_cache_contains("t1", 2));
  // Keys come back in recency order, newest last.
  EXPECT_EQ(g.query_cache_keys().back().first, "another");
}

// Many large answers must not add up without end: the cache keeps to its
// byte budget, dropping the least recent entries, and keeps no answer larger
// than the whole budget.
TEST(Reads, QueryCacheKeepsToItsByteBudget) {
  // Each id is 40 characters plus its index, so an entry's byte size grows with n.
  auto list = [](int n) {
    QueryCache::Ids ids;
    for (int i = 0; i < n; ++i) {
      ids.ids.push_back(std::string(40, 'x') + std::to_string(i));
      ids.indices.push_back(static_cast<EntityIndex>(i));
    }
    return ids;
  };
  QueryCache c;
  const size_t one = QueryCache::entry_bytes("q0", list(1000));
  // The budget is three and a half 1000-id entries, so after ten inserts only q7, q8 and q9 fit.
  c.max_bytes = one * 3 + one / 2;
  for (int i = 0; i < 10; ++i) {
    c.insert("q" + std::to_string(i), 1, list(1000));
    EXPECT_LE(c.bytes(), c.max_bytes);
  }
  EXPECT_EQ(c.len(), 3u);
  EXPECT_TRUE(c.contains("q9", 1));
  EXPECT_FALSE(c.contains("q6", 1));
  // Four thousand ids are about four entries' worth, which is more than the whole budget.
  c.insert("huge", 1, list(4000));  // larger than the budget: not kept, nothing dropped
  EXPECT_FALSE(c.contains("huge", 1));
  EXPECT_EQ(c.len(), 3u);
  // The old q9 goes too, so no stale answer outlives its replacement.
  c.insert("q9", 1, list(4000));  // replaced by a too-large list: the entry goes
  EXPECT_FALSE(c.contains("q9", 1));
  EXPECT_LE(c.bytes(), c.max_bytes);
  c.clear();
  EXPECT_EQ(c.bytes(), 0u);
  // A graph's reads go through the same budget.
  auto g = building(50);
  ASSERT_TRUE(g.read_all("point", 0));
  EXPECT_TRUE(g.query_cache_contains("point", g.version()));
}

TEST(Reads, QueryCacheCapacityGrowsWithGraph) {
  EntityGraph g;
  // The capacity stays at 256 up to 25699 entities and becomes 257 at 25700.
  for (int i = 0; i < 25699; ++i) ASSERT_TRUE(g.add(ent(idn("e", i))));
  EXPECT_EQ(g.query_cache_capacity(), 256u);
  ASSERT_TRUE(g.add(ent("x")));
  EXPECT_EQ(g.query_cache_capacity(), 257u);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(g.remove(idn("e", i)));
  EXPECT_EQ(g.query_cache_capacity(), 257u);  // never falls
}

TEST(Reads, ParseErrorsAreNotCached) {
  auto g = building(3);
  for (int i = 0; i < 2; ++i) {
    // The failure is checked twice: both times it is reported with the Filter code and the same
    // message prefix.
    auto r = g.read_all("point and", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, GraphError::Code::Filter);
    EXPECT_TRUE(r.error().to_string().starts_with("filter error: filter parse error at position "))
        << r.error().to_string();
  }
  // The failed parses left nothing in the parse cache.
  EXPECT_EQ(g.parse_cache_len(), 0u);
  ASSERT_TRUE(g.read_all("point", 2));
  // A successful parse is stored even when the read has a limit.
  EXPECT_EQ(g.parse_cache_len(), 1u);
  // `read` and `to_grid` also report texts that fail to parse.
  EXPECT_FALSE(g.read("curVal = 5", 0));
  EXPECT_FALSE(g.to_grid("=="));
}

TEST(Reads, GridShapes) {
  EntityGraph g;
  // On an empty graph, `to_grid("")` gives no columns and no rows; the later check shows ""
  // selects all entities, like "id".
  auto empty = g.to_grid("").value();
  EXPECT_TRUE(empty.cols.empty());
  EXPECT_TRUE(empty.rows.empty());
  ASSERT_TRUE(g.add(ent("a", {{"dis", Kind("A")}, {"site", marker()}})));
  ASSERT_TRUE(g.add(ent("b", {{"area", num(3)}})));
  // A read with no matches has no columns, rows or meta.
  auto none = g.read("equip", 0).value();
  EXPECT_TRUE(none.cols.empty());
  EXPECT_TRUE(none.rows.empty());
  EXPECT_TRUE(none.meta.empty());
  auto all = g.read("id", 0).value();
  std::vector<std::string> names;
  for (const auto& c : all.cols) names.push_back(c.name);
  // The columns are the union of the rows' tag names in sorted order.
  EXPECT_EQ(names, (std::vector<std::string>{"area", "dis", "id", "site"}));
  ASSERT_EQ(all.rows.size(), 2u);
  EXPECT_EQ(all.rows[0], *g.get("a"));
  EXPECT_EQ(g.to_grid("").value(), all);
  EXPECT_EQ(g.to_grid("site").value(), g.read("site", 0).value());
  // The limit caps the grid's rows as well.
  EXPECT_EQ(g.read("id", 1).value().rows.size(), 1u);
}

TEST(Reads, PathsResolveWithinGraphOnly) {
  EntityGraph g;
  // equipRef names an id outside the graph, so any path through it matches nothing, even the `!=`
  // test below.
  ASSERT_TRUE(g.add(ent("p", {{"equipRef", ref("missing")}, {"siteRef", ref("s")}})));
  ASSERT_TRUE(g.add(ent("s", {{"dis", Kind("S")}})));
  EXPECT_TRUE(g.read_all("equipRef->dis", 0).value().empty());
  EXPECT_TRUE(g.read_all("equipRef->dis != \"x\"", 0).value().empty());
  EXPECT_EQ(ids_of(g.read_all("siteRef->dis == \"S\"", 0).value()), (std::vector<std::string>{"p"}));
}

TEST(Reads, ConcurrentReaders) {
  auto g = building(1500);
  // The expected list is computed once, before any thread starts.
  const std::vector<std::string> want = brute(g, "point and curVal > 25");
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Two texts with limits of 5 and 0 are mixed, so threads fill the cache and read from it
        // at the same time.
        auto r = g.read_all(i % 2 ? "point and curVal > 25" : "sensor or equip", (i + t) % 3 == 0 ? 5 : 0);
        if (!r) ++bad;
        // Only unlimited reads of the first text are compared with the expected list.
        if (i % 2 && (i + t) % 3 != 0 && ids_of(*r) != want) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Negative zero equals zero in evaluation, so the value index must not hide it.
TEST(Reads, NegativeZeroFoundByZeroBounds) {
  EntityGraph g;
  ASSERT_TRUE(g.add(ent("neg", {{"curVal", num(-0.0)}})));
  ASSERT_TRUE(g.add(ent("pos", {{"curVal", num(0.0)}})));
  // Each zero bound, signed or not, finds both entities in entity order.
  for (const char* f : {"curVal == 0", "curVal == -0", "curVal >= 0", "curVal <= -0", "curVal >= -0"})
    EXPECT_EQ(ids_of(g.read_all(f, 0).value()), (std::vector<std::string>{"neg", "pos"})) << f;
  // Strict bounds at zero exclude both -0 and 0.
  EXPECT_TRUE(g.read_all("curVal < 0", 0).value().empty());
  EXPECT_TRUE(g.read_all("curVal > -0", 0).value().empty());
}
