/*
 * Tests EntityGraph, a store of entities keyed by their Ref id. It covers add, update and remove,
 * and the indexes kept in step with them: tag bitmaps, the value index, the reference adjacency,
 * and a CSR copy plus patch. It also covers reuse of freed entity indices, versions, and the
 * changelog with its capacity, floor and gaps. Each successful add, update or remove raises the
 * version by one and records a change, while add_bulk changes entities without a version step. A
 * failing call changes nothing. set_version, from_grid, lazily filed bulk adds and a moved-from
 * graph are also checked.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "quillet/graph/entity_graph.hpp"

using namespace quillet::graph;
using namespace graph_test;
using quillet::data::HGrid;
using quillet::kinds::Remove;

namespace {

// Returns the set bits of a tag's bitmap, or an empty list when the tag has none.
std::vector<size_t> tag_bits(const EntityGraph& g, std::string_view tag) {
  const Bitmap* b = g.tag_index().get(tag);
  return b ? TagBitmapIndex::iter_set_bits(*b) : std::vector<size_t>{};
}

}  // namespace

// Each bad input is tried through both add and add_bulk. Afterwards version, length, changelog and
// the stored entity must all be as before.
TEST(EntityGraph, AddErrorsLeaveGraphUnchanged) {
  EntityGraph g;
  ASSERT_TRUE(g.add(ent("a")));
  struct Case {
    HDict d;
    const char* text;
  } cases[] = {
      {HDict(), "entity missing 'id' tag"},
      {dict({{"dis", Kind("x")}}), "entity missing 'id' tag"},
      {dict({{"id", Kind("a")}}), "entity id must be a Ref"},
      {ent("a", {{"x", marker()}}), "entity already exists: a"},
  };
  // The stored "a" keeps one tag, so the rejected duplicate's extra tag "x" was not merged in.
  for (auto& c : cases) {
    auto r = g.add(c.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    auto rb = g.add_bulk(c.d);
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error().to_string(), c.text);
  }
  EXPECT_EQ(g.version(), 1u);
  EXPECT_EQ(g.len(), 1u);
  EXPECT_EQ(g.changelog().len(), 1u);
  EXPECT_EQ(g.get("a")->size(), 1u);
  EXPECT_EQ(GraphError::not_found("z").to_string(), "entity not found: z");
  EXPECT_EQ(GraphError::filter("bad").to_string(), "filter error: bad");
  EXPECT_EQ(GraphError::id_space_exhausted().to_string(),
            "entity ID space exhausted (max 4294967295)");
}

// Freed indices are reused last-freed first: e3 then e5 are freed, so n1 gets 5 and n2 gets 3. n3
// takes the next fresh index, 7, which makes next_index 8.
TEST(EntityGraph, IndicesAreReusedLastFreedFirst) {
  EntityGraph g;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(g.add(ent(idn("e", i))));
  EXPECT_EQ(*g.index_of("e0"), 0u);
  ASSERT_TRUE(g.remove("e3"));
  ASSERT_TRUE(g.remove("e5"));
  ASSERT_TRUE(g.add(ent("n1")));
  ASSERT_TRUE(g.add(ent("n2")));
  ASSERT_TRUE(g.add(ent("n3")));
  EXPECT_EQ(*g.index_of("n1"), 5u);
  EXPECT_EQ(*g.index_of("n2"), 3u);
  EXPECT_EQ(*g.index_of("n3"), 7u);
  EXPECT_EQ(g.next_index(), 8u);
  EXPECT_EQ(*g.id_at(5), "n1");
  EXPECT_EQ(g.id_at(99), nullptr);
}

// Three adds, one update and one remove give version 5. The failed update and remove, and the bulk
// add, leave it at 5. changes_since(v) returns the records with a version above v, so 3 yields
// versions 4 and 5, and a value past the current version yields nothing.
TEST(EntityGraph, VersionsAndChangeRecords) {
  EntityGraph g;
  EXPECT_EQ(g.version(), 0u);
  ASSERT_TRUE(g.add(ent("a", {{"site", marker()}})));
  ASSERT_TRUE(g.add(ent("b")));
  ASSERT_TRUE(g.add(ent("c")));
  ASSERT_TRUE(g.update("a", dict({{"dis", Kind("A")}})));
  auto removed = g.remove("b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, ent("b"));
  EXPECT_EQ(g.version(), 5u);
  auto bad = g.update("zz", HDict());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "entity not found: zz");
  EXPECT_EQ(g.remove("zz").error().to_string(), "entity not found: zz");
  EXPECT_EQ(g.version(), 5u);
  ASSERT_TRUE(g.add_bulk(ent("d")));
  EXPECT_EQ(g.version(), 5u);
  EXPECT_NE(g.get("d"), nullptr);

  auto all = g.changes_since(0).value();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].op, DiffOp::Add);
  EXPECT_EQ(all[0].ref_val, "a");
  EXPECT_EQ(*all[0].new_, ent("a", {{"site", marker()}}));
  EXPECT_FALSE(all[0].old);
  EXPECT_EQ(all[3].op, DiffOp::Update);
  EXPECT_EQ(*all[3].changed_tags, dict({{"dis", Kind("A")}}));
  EXPECT_EQ(*all[3].previous_tags, HDict());
  EXPECT_EQ(all[4].op, DiffOp::Remove);
  EXPECT_EQ(*all[4].old, ent("b"));
  EXPECT_FALSE(all[4].new_);
  // Record versions run 1..5 in order. Each timestamp must exceed the fixed lower bound.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].version, i + 1);
    EXPECT_GT(all[i].timestamp, 1'600'000'000'000'000'000);
  }
  EXPECT_EQ(g.changes_since(3).value().size(), 2u);
  EXPECT_TRUE(g.changes_since(5).value().empty());
  EXPECT_TRUE(g.changes_since(500).value().empty());
  EXPECT_EQ(static_cast<int>(DiffOp::Remove), 2);
}

// An empty update still counts as a change: it is recorded at version 2 with empty dicts.
// previous_tags holds old values only for changed tags that existed, so "gone" is absent from it.
TEST(EntityGraph, UpdateRecordsAndEmptyUpdate) {
  EntityGraph g;
  ASSERT_TRUE(g.add(ent("a", {{"dis", Kind("old")}, {"x", marker()}})));
  ASSERT_TRUE(g.update("a", HDict()));
  ASSERT_TRUE(g.update("a", dict({{"gone", Kind(Remove{})}, {"dis", Kind("new")}, {"x", Kind(Remove{})}})));
  auto recs = g.changes_since(1).value();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].version, 2u);
  EXPECT_EQ(*recs[0].changed_tags, HDict());
  EXPECT_EQ(*recs[0].previous_tags, HDict());
  EXPECT_EQ(*recs[1].changed_tags,
            dict({{"gone", Kind(Remove{})}, {"dis", Kind("new")}, {"x", Kind(Remove{})}}));
  EXPECT_EQ(*recs[1].previous_tags, dict({{"dis", Kind("old")}, {"x", marker()}}));
  EXPECT_EQ(*g.get("a"), ent("a", {{"dis", Kind("new")}}));
  EXPECT_EQ(tag_bits(g, "x"), std::vector<size_t>{});
  EXPECT_EQ(g.value_index().eq_lookup("dis", Kind("new")), std::vector<size_t>{0});
  EXPECT_TRUE(g.value_index().eq_lookup("dis", Kind("old")).empty());
}

// A new or removed id in a change is dropped from the applied and recorded tags, yet each such
// update still raises the version, reaching 4.
TEST(EntityGraph, IdInChangesIsNotApplied) {
  EntityGraph g;
  ASSERT_TRUE(g.add(ent("a")));
  ASSERT_TRUE(g.update("a", dict({{"id", ref("b")}, {"x", marker()}})));
  ASSERT_TRUE(g.update("a", dict({{"id", Kind(Remove{})}})));
  ASSERT_TRUE(g.update("a", dict({{"id", Kind("a")}})));
  EXPECT_EQ(*g.get("a"), ent("a", {{"x", marker()}}));
  EXPECT_EQ(g.get("b"), nullptr);
  EXPECT_EQ(g.version(), 4u);
  EXPECT_EQ(*g.changes_since(1).value()[0].changed_tags, dict({{"x", marker()}}));
  // The same id with a display text is applied.
  ASSERT_TRUE(g.update("a", dict({{"id", Kind(HRef("a", std::string("Alpha")))}})));
  EXPECT_EQ(g.get("a")->id()->dis, std::optional<std::string>("Alpha"));
  EXPECT_EQ(g.read_all("x", 0).value().size(), 1u);
}

// Every tag, including "id", gets a tag bitmap. A Ref value goes to the adjacency, while a Str
// under siteRef goes to the value index instead, and switching the kind moves the entity between
// them.
TEST(EntityGraph, IndexesFollowEveryChange) {
  EntityGraph g;
  ASSERT_TRUE(g.add(ent("s", {{"site", marker()}})));
  ASSERT_TRUE(g.add(ent("p", {{"siteRef", ref("s")}, {"curVal", num(5)}, {"point", marker()}})));
  EXPECT_EQ(tag_bits(g, "point"), std::vector<size_t>{1});
  EXPECT_EQ(tag_bits(g, "id"), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(g.adjacency().sources_to("s"), (std::vector<EntityIndex>{1}));
  EXPECT_EQ(g.value_index().eq_lookup("curVal", num(5)), std::vector<size_t>{1});

  // Ref turned into a Str and back.
  ASSERT_TRUE(g.update("p", dict({{"siteRef", Kind("s")}, {"curVal", num(6)}})));
  EXPECT_TRUE(g.adjacency().sources_to("s").empty());
  EXPECT_TRUE(g.value_index().eq_lookup("curVal", num(5)).empty());
  EXPECT_EQ(g.value_index().eq_lookup("curVal", num(6)), std::vector<size_t>{1});
  EXPECT_EQ(g.value_index().eq_lookup("siteRef", Kind("s")), std::vector<size_t>{1});
  ASSERT_TRUE(g.update("p", dict({{"siteRef", ref("s")}, {"curVal", Kind(Remove{})}})));
  EXPECT_EQ(g.adjacency().sources_to("s", "siteRef"), (std::vector<EntityIndex>{1}));
  EXPECT_TRUE(g.value_index().eq_lookup("curVal", num(6)).empty());
  EXPECT_TRUE(g.value_index().eq_lookup("siteRef", Kind("s")).empty());
  EXPECT_EQ(tag_bits(g, "curVal"), std::vector<size_t>{});

  // Removing the site keeps the point's edge to it; removing the point drops it.
  ASSERT_TRUE(g.remove("s"));
  EXPECT_EQ(g.adjacency().sources_to("s"), (std::vector<EntityIndex>{1}));
  EXPECT_EQ(tag_bits(g, "site"), std::vector<size_t>{});
  ASSERT_TRUE(g.remove("p"));
  EXPECT_TRUE(g.adjacency().forward.empty());
  EXPECT_TRUE(g.adjacency().reverse.empty());
  EXPECT_EQ(g.free_indices(), (std::vector<EntityIndex>{0, 1}));
}

// index_field files entities already present, adds no duplicates when repeated and does not raise
// the version. Every field in kIndexedFields is registered from the start.
TEST(EntityGraph, IndexFieldFilesExistingEntities) {
  EntityGraph g;
  ASSERT_TRUE(g.add(ent("a", {{"floor", num(3)}})));
  EXPECT_FALSE(g.value_index().has_field("floor"));
  g.index_field("floor");
  EXPECT_EQ(g.value_index().eq_lookup("floor", num(3)), std::vector<size_t>{0});
  g.index_field("floor");  // again: no duplicate
  EXPECT_EQ(g.value_index().eq_lookup("floor", num(3)), std::vector<size_t>{0});
  EXPECT_EQ(g.version(), 1u);
  for (auto f : EntityGraph::kIndexedFields) EXPECT_TRUE(g.value_index().has_field(f)) << f;
}

// With capacity 1, only version 3's record survives three adds, so the floor is 2. Asking from 1
// is a gap, and asking from 2 yields the version 3 record.
TEST(EntityGraph, ChangelogFloorAndGap) {
  auto g = EntityGraph::with_changelog_capacity(1);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(g.add(ent(id)));
  EXPECT_EQ(g.changelog_floor(), 2u);
  EXPECT_EQ(g.changelog().len(), 1u);
  auto gap = g.changes_since(1);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), (ChangelogGap{1, 2}));
  EXPECT_EQ(gap.error().to_string(), "changelog gap: requested version 1, floor is 2");
  auto two = g.changes_since(2).value();
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].version, 3u);
  EXPECT_TRUE(g.changes_since(3).value().empty());
  // A capacity of 0 is raised to 1, and the default capacity is 50000.
  EXPECT_EQ(EntityGraph::with_changelog_capacity(0).changelog_capacity(), 1u);
  EXPECT_EQ(EntityGraph().changelog_capacity(), 50000u);
}

// Rows without a Ref id are skipped, and the rest are added in order, giving version 2 and a CSR
// copy. The edge from a to b is present even though b comes later. A duplicate id fails the whole
// load.
TEST(EntityGraph, FromGrid) {
  HGrid grid;
  grid.rows.push_back(ent("a", {{"siteRef", ref("b")}}));
  grid.rows.push_back(dict({{"dis", Kind("no id")}}));
  grid.rows.push_back(dict({{"id", Kind("str id")}}));
  grid.rows.push_back(ent("b"));
  auto g = EntityGraph::from_grid(grid);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->len(), 2u);
  EXPECT_EQ(g->version(), 2u);
  EXPECT_EQ(g->changes_since(0).value().size(), 2u);
  ASSERT_NE(g->csr(), nullptr);
  EXPECT_EQ(g->csr()->sources_to("b"), (std::vector<EntityIndex>{0}));

  grid.rows.push_back(ent("a"));
  auto dup = EntityGraph::from_grid(grid);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "entity already exists: a");
}

// An update that keeps the Refs leaves the patch empty. Moving siteRef records one removed source
// and one added edge, and removing p clears its added edge.
TEST(EntityGraph, CsrPatchFollowsMutations) {
  HGrid grid;
  grid.rows.push_back(ent("s1"));
  grid.rows.push_back(ent("p", {{"siteRef", ref("s1")}}));
  auto g = EntityGraph::from_grid(grid).value();
  const auto& p = g.csr_patch();
  ASSERT_TRUE(g.update("p", dict({{"dis", Kind("same edges")}})));
  EXPECT_TRUE(p.empty());
  ASSERT_TRUE(g.update("p", dict({{"siteRef", ref("s2")}})));
  EXPECT_EQ(p.removed.size(), 1u);
  EXPECT_EQ(p.added.size(), 1u);
  EXPECT_EQ(g.csr()->sources_to_patched("s2", std::nullopt, p), (std::vector<EntityIndex>{1}));
  EXPECT_TRUE(g.csr()->sources_to_patched("s1", std::nullopt, p).empty());
  ASSERT_TRUE(g.remove("p"));
  EXPECT_TRUE(p.added.empty());
  // q reuses index 1, and the patch answers with q's new edge only.
  ASSERT_TRUE(g.add(ent("q", {{"equipRef", ref("s1")}})));  // reuses index 1
  EXPECT_EQ(*g.index_of("q"), 1u);
  EXPECT_EQ(g.csr()->targets_from_patched(1, std::nullopt, p), (std::vector<std::string>{"s1"}));
}

// read_all fills the query cache with one entry. set_version empties the cache and the log, after
// which 1 is the lowest version that can be asked for.
TEST(EntityGraph, SetVersionResetsLogAndCache) {
  EntityGraph g;
  ASSERT_TRUE(g.add(ent("a")));
  ASSERT_TRUE(g.add(ent("b")));
  ASSERT_TRUE(g.read_all("id", 0));
  EXPECT_EQ(g.query_cache_len(), 1u);
  g.set_version(1);
  EXPECT_EQ(g.version(), 1u);
  EXPECT_EQ(g.query_cache_len(), 0u);
  EXPECT_TRUE(g.changes_since(1).value().empty());
  EXPECT_FALSE(g.changes_since(0));
  ASSERT_TRUE(g.add(ent("c")));
  EXPECT_EQ(g.changes_since(1).value().size(), 1u);
}

// A load that lowers the version: a watcher holding any version handed out
// before it must hear "re-read", never "nothing changed", and later changes
// never reuse those versions.
TEST(EntityGraph, LoweredVersionRetiresTheVersionsAbove) {
  // After 10 adds, lowering to 4 retires 5..10 and 3 falls below the floor, so those are gaps. 4
  // and 11 answer with nothing.
  EntityGraph g;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(g.add(ent(idn("e", i))));
  g.set_version(4);
  struct Case {
    uint64_t since;
    bool gap;
  } before[] = {{3, true}, {4, false}, {5, true}, {9, true}, {10, true}, {11, false}};
  for (const auto& c : before) {
    auto r = g.changes_since(c.since);
    EXPECT_EQ(!r, c.gap) << c.since;
    if (!r) {
      EXPECT_EQ(r.error(), (ChangelogGap{c.since, 4}));
    } else {
      EXPECT_TRUE(r->empty());
    }
  }
  ASSERT_TRUE(g.add(ent("n1")));
  ASSERT_TRUE(g.update("n1", HDict()));
  // New changes skip the retired versions: the add gets 11 and the empty update 12.
  EXPECT_EQ(g.version(), 12u);
  auto since4 = g.changes_since(4).value();
  ASSERT_EQ(since4.size(), 2u);
  EXPECT_EQ(since4[0].version, 11u);
  EXPECT_FALSE(g.changes_since(10));  // the watcher at the old 10 still re-reads
  EXPECT_EQ(g.changes_since(11).value().size(), 1u);
  // A second lowering retires everything above its version again.
  g.set_version(6);
  EXPECT_FALSE(g.changes_since(11));
  EXPECT_FALSE(g.changes_since(12));
  ASSERT_TRUE(g.add(ent("n2")));
  EXPECT_EQ(g.version(), 13u);
  // A load that raises the version retires nothing.
  g.set_version(50);
  EXPECT_TRUE(g.changes_since(50).value().empty());
  ASSERT_TRUE(g.add(ent("n3")));
  EXPECT_EQ(g.version(), 51u);
  EXPECT_EQ(g.changes_since(50).value().size(), 1u);
}

// Bulk adds file their tags lazily: reads, accessors and later changes
// see them as if they had been filed at once.
TEST(EntityGraph, BulkAddsAreSeenByReadsAndChanges) {
  EntityGraph g;
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(g.add_bulk(ent(idn("p", i), {{"point", marker()}, {"siteRef", ref("s")}})));
  EXPECT_EQ(g.read_all("point", 0).value().size(), 30u);
  ASSERT_TRUE(g.remove("p7"));
  ASSERT_TRUE(g.update("p8", dict({{"point", Kind(Remove{})}})));
  ASSERT_TRUE(g.add_bulk(ent("q", {{"point", marker()}})));  // reuses index 7
  EXPECT_EQ(tag_bits(g, "point").size(), 29u);
  EXPECT_EQ(g.read_all("point and siteRef == @s", 0).value().size(), 28u);
  EXPECT_EQ(g.read_all("not point", 0).value().size(), 1u);
}

// The moved-from graph reports length 0, accepts the id "a" again and answers reads.
TEST(EntityGraph, MovedFromGraphIsEmptyAndUsable) {
  EntityGraph g;
  ASSERT_TRUE(g.add(ent("a")));
  EntityGraph h = std::move(g);
  EXPECT_EQ(h.len(), 1u);
  EXPECT_EQ(g.len(), 0u);  // NOLINT: use after move is the point
  ASSERT_TRUE(g.add(ent("a")));
  EXPECT_EQ(g.read_all("id", 0).value().size(), 1u);
}
