#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <map>
#include <set>

#include "helpers.hpp"
#include "quillet/graph/csr.hpp"
#include "quillet/graph/entity_graph.hpp"

using namespace quillet::graph;
using namespace graph_test;

using Idx = std::vector<EntityIndex>;
using Ids = std::vector<std::string>;

TEST(RefAdjacency, BothDirectionsAndRemove) {
  RefAdjacency a;
  a.add(0, "siteRef", "s");
  a.add(0, "spaceRef", "s");
  a.add(1, "siteRef", "s");
  a.add(2, "selfRef", "e2");  // names itself, or anything not in a graph
  EXPECT_EQ(a.sources_to("s"), (Idx{0, 0, 1}));
  EXPECT_EQ(a.sources_to("s", "siteRef"), (Idx{0, 1}));
  EXPECT_EQ(a.sources_for("spaceRef", "s"), (Idx{0}));
  EXPECT_EQ(a.targets_from(0), (Ids{"s", "s"}));
  EXPECT_EQ(a.targets_from(0, "spaceRef"), (Ids{"s"}));
  EXPECT_EQ(a.sources_to("e2"), (Idx{2}));
  EXPECT_TRUE(a.sources_to("none").empty());
  EXPECT_TRUE(a.targets_from(9).empty());

  a.remove(0);
  EXPECT_EQ(a.sources_to("s"), (Idx{1}));
  a.remove(1);
  EXPECT_TRUE(a.sources_to("s").empty());
  EXPECT_TRUE(a.sources_for("siteRef", "s").empty());
  EXPECT_FALSE(a.reverse.contains("s"));
  EXPECT_FALSE(a.forward.contains(0));
  a.remove(7);  // no edges: nothing happens
  EXPECT_EQ(a.forward.size(), 1u);
}

TEST(CsrAdjacency, BuildAndPlainLookups) {
  RefAdjacency empty;
  auto c0 = CsrAdjacency::from_ref_adjacency(empty, 0);
  EXPECT_EQ(c0.fwd_offsets, (std::vector<size_t>{0, 0}));
  EXPECT_TRUE(c0.rev_keys.empty());
  EXPECT_EQ(c0.rev_offsets, (std::vector<size_t>{0}));
  EXPECT_TRUE(c0.targets_from(0).empty());
  EXPECT_TRUE(c0.targets_from(5).empty());
  EXPECT_TRUE(c0.sources_to("x").empty());

  RefAdjacency a;
  a.add(0, "siteRef", "s");
  a.add(1, "equipRef", "e");
  a.add(1, "siteRef", "s");
  a.add(5, "siteRef", "s");  // beyond n: left out of the rows
  auto c = CsrAdjacency::from_ref_adjacency(a, 2);
  EXPECT_EQ(c.fwd_offsets, (std::vector<size_t>{0, 1, 3, 3}));
  EXPECT_EQ(c.rev_keys, (Ids{"e", "s"}));
  EXPECT_EQ(c.targets_from(1), (Ids{"e", "s"}));
  EXPECT_EQ(c.targets_from(1, "siteRef"), (Ids{"s"}));
  EXPECT_TRUE(c.targets_from(2).empty());
  EXPECT_TRUE(c.targets_from(3).empty());
  EXPECT_EQ(c.sources_to("s"), (Idx{0, 1, 5}));
  EXPECT_EQ(c.sources_to("s", "equipRef"), (Idx{}));
}

TEST(CsrAdjacency, PatchedLookups) {
  RefAdjacency a;
  a.add(0, "siteRef", "S1");
  auto c = CsrAdjacency::from_ref_adjacency(a, 1);
  CsrPatch p;
  // Entity 1 added after the build through two tags.
  p.add_edge(1, "siteRef", "T");
  p.add_edge(1, "equipRef", "T");
  EXPECT_EQ(c.sources_to_patched("T", std::nullopt, p), (Idx{1}));
  EXPECT_EQ(c.targets_from_patched(1, std::nullopt, p), (Ids{"T", "T"}));
  // Entity 0 moves from S1 to S2, twice.
  p.remove_source(0);
  p.add_edge(0, "siteRef", "S2");
  EXPECT_EQ(c.sources_to_patched("S1", std::nullopt, p), (Idx{}));
  EXPECT_EQ(c.sources_to_patched("S2", std::nullopt, p), (Idx{0}));
  p.remove_source(0);
  p.add_edge(0, "siteRef", "S3");
  EXPECT_EQ(c.targets_from_patched(0, std::nullopt, p), (Ids{"S3"}));
  EXPECT_EQ(c.targets_from_patched(0, "equipRef", p), (Ids{}));
  // Removal also drops edges added after the build.
  p.remove_source(1);
  EXPECT_TRUE(c.sources_to_patched("T", std::nullopt, p).empty());
  EXPECT_EQ(p.size(), 3u);  // {0, 1} removed + one added
}

// The graph keeps the CSR copy plus patch answering like the hash-map
// adjacency through every kind of change, and rebuilds past 1000 entries.
TEST(CsrAdjacency, GraphPatchAgreesWithAdjacency) {
  quillet::data::HGrid grid;
  for (int i = 0; i < 50; ++i)
    grid.rows.push_back(dict({{"id", ref(idn("e", i))},
                              {"siteRef", ref(idn("e", i % 5))}}));
  auto g = EntityGraph::from_grid(grid).value();
  ASSERT_NE(g.csr(), nullptr);
  EXPECT_TRUE(g.csr_patch().empty());

  std::mt19937 rng(7);
  std::vector<std::string> live;
  for (int i = 0; i < 50; ++i) live.push_back(idn("e", i));
  int next = 50;
  const char* tags[] = {"siteRef", "equipRef", "spaceRef"};
  auto check = [&] {
    const CsrAdjacency& c = *g.csr();
    for (int t = 0; t < next; ++t) {
      const std::string id = idn("e", t);
      for (std::optional<std::string_view> tag :
           {std::optional<std::string_view>(), std::optional<std::string_view>("siteRef")}) {
        auto x = c.sources_to_patched(id, tag, g.csr_patch());
        auto y = g.adjacency().sources_to(id, tag);
        std::set<EntityIndex> xs(x.begin(), x.end()), ys(y.begin(), y.end());
        ASSERT_EQ(xs, ys) << id;
      }
    }
    for (uint32_t i = 0; i < g.next_index() + 2; ++i) {
      auto x = c.targets_from_patched(i, std::nullopt, g.csr_patch());
      auto y = g.adjacency().targets_from(i);
      std::sort(x.begin(), x.end());
      std::sort(y.begin(), y.end());
      ASSERT_EQ(x, y) << i;
    }
  };
  bool rebuilt = false;
  for (int step = 0; step < 2500; ++step) {
    int op = static_cast<int>(rng() % 5);
    if (op <= 2 || live.size() < 5) {
      std::string id = idn("e", next++);
      ASSERT_TRUE(g.add(dict({{"id", ref(id)},
                              {tags[rng() % 3], ref(idn("e", rng() % next))}})));
      live.push_back(id);
    } else if (op == 3) {
      const std::string& id = live[rng() % live.size()];
      HDict ch = dict({{tags[rng() % 3], ref(idn("e", rng() % next))}});
      if (rng() % 4 == 0) ch = dict({{tags[rng() % 3], Kind(quillet::kinds::Remove{})}});
      ASSERT_TRUE(g.update(id, std::move(ch)));
    } else {
      size_t k = rng() % live.size();
      ASSERT_TRUE(g.remove(live[k]));
      live.erase(live.begin() + static_cast<long>(k));
    }
    ASSERT_LE(g.csr_patch().size(), EntityGraph::kCsrPatchLimit);
    if (g.csr_patch().empty()) rebuilt = true;
    if (step % 100 == 0) check();
  }
  check();
  EXPECT_TRUE(rebuilt);
}

TEST(CsrAdjacency, RebuildThresholdIsStrictlyAbove1000) {
  quillet::data::HGrid grid;
  grid.rows.push_back(dict({{"id", ref("root")}}));
  auto g = EntityGraph::from_grid(grid).value();
  // Each add of an entity with one Ref records one patch entry.
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(g.add(dict({{"id", ref(idn("p", i))}, {"siteRef", ref("root")}})));
  EXPECT_EQ(g.csr_patch().size(), 1000u);
  ASSERT_TRUE(g.add(dict({{"id", ref("last")}, {"siteRef", ref("root")}})));
  EXPECT_TRUE(g.csr_patch().empty());
  EXPECT_EQ(g.csr()->sources_to("root").size(), 1001u);

  // A graph filled by add alone never gets a copy.
  EntityGraph h;
  ASSERT_TRUE(h.add(dict({{"id", ref("a")}, {"siteRef", ref("b")}})));
  EXPECT_EQ(h.csr(), nullptr);
  EXPECT_TRUE(h.csr_patch().empty());
}

// Removal leaves holes in the target lists and compacts them later; the
// lists must still read exactly like plain ordered lists: a model keeps
// (tag, source) vectors per target and erases in place.
TEST(RefAdjacency, HolesAndCompactionKeepRecordingOrder) {
  RefAdjacency a;
  std::map<std::string, std::vector<std::pair<std::string, EntityIndex>>> model;
  std::map<EntityIndex, std::vector<std::pair<std::string, std::string>>> fwd;
  auto add = [&](EntityIndex s, const std::string& tag, const std::string& t) {
    a.add(s, tag, t);
    model[t].emplace_back(tag, s);
    fwd[s].emplace_back(tag, t);
  };
  auto remove = [&](EntityIndex s) {
    a.remove(s);
    for (const auto& [tag, t] : fwd[s]) {
      auto& l = model[t];
      std::erase_if(l, [&](const auto& e) { return e.second == s && e.first == tag; });
      if (l.empty()) model.erase(t);
    }
    fwd.erase(s);
  };
  std::mt19937 rng(11);
  const char* tags[] = {"siteRef", "equipRef"};
  const char* targets[] = {"big", "big", "big", "t1", "t2"};  // one long list
  for (EntityIndex s = 0; s < 300; ++s) add(s, tags[s % 2], targets[s % 5]);
  for (int step = 0; step < 4000; ++step) {
    const EntityIndex s = rng() % 300;
    remove(s);
    // Re-recorded edges go to the back; some through two tags to one target.
    const std::string t = targets[rng() % 5];
    add(s, "siteRef", t);
    if (rng() % 3 == 0) add(s, "equipRef", rng() % 2 ? t : std::string(targets[rng() % 5]));
    if (step % 250 == 0 || step == 3999) {
      ASSERT_EQ(a.reverse.size(), model.size());
      for (const auto& [t2, list] : model) {
        auto r = a.reverse.find(t2);
        ASSERT_NE(r, a.reverse.end()) << t2;
        std::vector<std::pair<std::string, EntityIndex>> got(r->second.begin(), r->second.end());
        ASSERT_EQ(got, list) << t2;
        ASSERT_EQ(r->second.size(), list.size());
        // Holes never outnumber the pairs for long.
        ASSERT_LE(r->second.slots(), 2 * list.size() + 2);
      }
      for (const auto& [s2, list] : fwd) {
        std::vector<std::string> want;
        for (const auto& e : list) want.push_back(e.second);
        ASSERT_EQ(a.targets_from(s2), want) << s2;
      }
    }
  }
  for (EntityIndex s = 0; s < 300; ++s) remove(s);
  EXPECT_TRUE(a.reverse.empty());
  EXPECT_TRUE(a.forward.empty());
}

// Past the patch limit the copy waits for its rebuild; walks then answer
// from the adjacency, in its order, and the copy built on the next look
// gives the same lists.
TEST(CsrAdjacency, PendingRebuildAnswersLikeAFreshCopy) {
  quillet::data::HGrid grid;
  grid.rows.push_back(dict({{"id", ref("root")}}));
  for (int i = 0; i < 600; ++i)
    grid.rows.push_back(dict({{"id", ref(idn("p", i))}, {"siteRef", ref("root")}}));
  auto g = EntityGraph::from_grid(grid).value();
  // Re-records the edges of 600 sources (two patch entries each), then
  // brings every other one back, in another order.
  for (int k = 0; k < 600; ++k) ASSERT_TRUE(g.update(idn("p", k), dict({{"siteRef", ref("other")}})));
  for (int k = 599; k >= 0; k -= 2) ASSERT_TRUE(g.update(idn("p", k), dict({{"siteRef", ref("root")}})));
  ASSERT_TRUE(g.add(dict({{"id", ref("twice")}, {"siteRef", ref("root")}, {"spaceRef", ref("root")}})));
  const auto before = g.current_sources_to("root", std::nullopt);
  EXPECT_EQ(before, g.adjacency().sources_to("root"));
  EXPECT_EQ(std::count(before.begin(), before.end(), *g.index_of("twice")), 2);
  ASSERT_NE(g.csr(), nullptr);  // builds the copy
  EXPECT_TRUE(g.csr_patch().empty());
  EXPECT_EQ(g.csr()->sources_to("root"), before);
  EXPECT_EQ(g.current_sources_to("root", std::nullopt), before);
}
