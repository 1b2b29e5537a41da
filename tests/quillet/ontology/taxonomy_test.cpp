// The is-hierarchy, its walks and the mandatory-tag cache; conjunct parts.
#include <gtest/gtest.h>

#include <thread>

#include "quillet/ontology/conjunct.hpp"
#include "quillet/ontology/taxonomy.hpp"

using quillet::ontology::ConjunctIndex;
using quillet::ontology::TagSet;
using quillet::ontology::TaxonomyTree;
using quillet::ontology::TextSet;
using V = std::vector<std::string>;

// Checks TaxonomyTree and ConjunctIndex. TaxonomyTree stores parent and child edges between type
// names and answers subtype tests, upward and downward walks, and cached mandatory-tag sets.
// ConjunctIndex splits dashed names into parts. The walks run on chains, a diamond and cycles to
// show each name is listed once and every walk ends. add drops the cache, and one test mixes cache
// reads with clear_cache calls from several threads.
TEST(Taxonomy, SubtypeTests) {
  TaxonomyTree empty;
  // is_subtype holds for a name against itself, even with no edges.
  EXPECT_TRUE(empty.is_subtype("ahu", "ahu"));
  EXPECT_FALSE(empty.is_subtype("ahu", "equip"));

  TaxonomyTree t;
  t.add("ahu", {"airHandlingEquip"});
  t.add("airHandlingEquip", {"equip"});
  t.add("equip", {"entity"});
  EXPECT_TRUE(t.is_subtype("ahu", "equip"));
  EXPECT_TRUE(t.is_subtype("ahu", "entity"));
  EXPECT_FALSE(t.is_subtype("equip", "ahu"));
  EXPECT_FALSE(t.is_subtype("nothing", "equip"));
}

TEST(Taxonomy, CyclesTerminate) {
  TaxonomyTree t;
  t.add("a", {"b"});
  t.add("b", {"a"});
  EXPECT_FALSE(t.is_subtype("a", "c"));
  EXPECT_TRUE(t.is_subtype("a", "b"));
  // In a cycle the start is reached again through its own edges, so it appears in its own subtypes
  // and supertypes, after b.
  EXPECT_EQ(t.all_subtypes("a"), (V{"b", "a"}));
  EXPECT_EQ(t.supertypes_of("a"), (V{"b", "a"}));
  TaxonomyTree self;
  self.add("x", {"x"});
  EXPECT_EQ(self.supertypes_of("x"), (V{"x"}));
  EXPECT_FALSE(self.is_subtype("x", "y"));
}

TEST(Taxonomy, EdgesAndWalks) {
  TaxonomyTree t;
  // A repeated parent is stored once, and later adds append. Every parent gets an entry in
  // parents, but children gets entries only for names that have children.
  t.add("a", {"b", "b"});
  EXPECT_EQ(t.parents.at("a"), (V{"b"}));
  t.add("a", {"c"});
  EXPECT_EQ(t.parents.at("a"), (V{"b", "c"}));
  EXPECT_TRUE(t.parents.at("b").empty());  // every parent gets an entry
  EXPECT_FALSE(t.children.contains("a"));  // no child yet
  EXPECT_EQ(t.children.at("b"), (V{"a"}));

  EXPECT_TRUE(t.subtypes_of("a").empty());
  EXPECT_TRUE(t.all_subtypes("a").empty());
  EXPECT_TRUE(t.supertypes_of("unknown").empty());
  EXPECT_TRUE(t.subtypes_of("unknown").empty());

  TaxonomyTree d;  // diamond
  d.add("d", {"b", "c"});
  d.add("b", {"a"});
  d.add("c", {"a"});
  // The diamond's top a is listed once, after both paths reach it; all_subtypes descends the same
  // way.
  EXPECT_EQ(d.supertypes_of("d"), (V{"b", "c", "a"}));
  EXPECT_EQ(d.all_subtypes("a"), (V{"b", "c", "d"}));
  EXPECT_EQ(d.subtypes_of("a"), (V{"b", "c"}));
}

TEST(Taxonomy, LongChainsWalkPastTheShortVisitedList) {
  TaxonomyTree t;
  const int n = 200;
  for (int i = 0; i < n; ++i) t.add("n" + std::to_string(i), {"n" + std::to_string(i + 1)});
  t.add("n" + std::to_string(n), {"n0"});  // close the loop
  // The loop has 201 names, and all of them, n0 included, come back as supertypes of n0.
  EXPECT_EQ(t.supertypes_of("n0").size(), size_t(n + 1));
  EXPECT_TRUE(t.is_subtype("n0", "n150"));
  EXPECT_FALSE(t.is_subtype("n0", "zzz"));
}

TEST(Taxonomy, MandatoryTagsAndCache) {
  TaxonomyTree t;
  t.add("ahu", {"airHandlingEquip"});
  t.add("airHandlingEquip", {"equip"});
  t.add("meter", {"equip"});
  TextSet mand{"ahu", "equip", "site"};
  // The set is the mandatory names among the type and its supertypes. For example, ahu reaches
  // equip through airHandlingEquip, and site needs no edges to include itself.
  EXPECT_EQ(t.mandatory_tags("ahu", mand), (TagSet{"ahu", "equip"}));
  EXPECT_EQ(t.mandatory_tags("meter", mand), (TagSet{"equip"}));
  EXPECT_EQ(t.mandatory_tags("site", mand), (TagSet{"site"}));
  EXPECT_TRUE(t.mandatory_tags("nowhere", mand).empty());
  EXPECT_TRUE(t.is_cached("nowhere"));  // empty results are kept too
  EXPECT_TRUE(t.is_cached("ahu"));

  // An add clears the cache and the next query sees the new edge.
  mand.insert("point");
  t.add("meter", {"point"});
  EXPECT_FALSE(t.is_cached("ahu"));
  EXPECT_EQ(t.mandatory_tags("meter", mand), (TagSet{"equip", "point"}));

  // Copies and moves carry the tree; the moved-from tree keeps working.
  TaxonomyTree copy = t;
  EXPECT_EQ(copy.mandatory_tags("meter", mand), (TagSet{"equip", "point"}));
  TaxonomyTree moved = std::move(copy);
  EXPECT_TRUE(moved.is_subtype("ahu", "equip"));
  copy = moved;
  EXPECT_TRUE(copy.is_subtype("ahu", "equip"));
}

TEST(Taxonomy, ConcurrentReadersFillTheCache) {
  TaxonomyTree t;
  // Each t name has equip and g(i % 5) as parents, and only equip and g3 are mandatory, so names
  // with i % 5 == 3 expect both.
  for (int i = 0; i < 50; ++i) t.add("t" + std::to_string(i), {"equip", "g" + std::to_string(i % 5)});
  t.add("equip", {"entity"});
  TextSet mand{"equip", "g3"};
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int r = 0; r < 200; ++r) {
        // (r * 7 + k) % 50 spreads each thread's queries over the fifty names; for example, k = 2
        // and r = 3 give t23, which is a g3 case.
        int i = (r * 7 + k) % 50;
        TagSet s = t.mandatory_tags("t" + std::to_string(i), mand);
        TagSet want = (i % 5 == 3) ? TagSet{"equip", "g3"} : TagSet{"equip"};
        if (s != want) ++bad;
        // Clearing while other threads read makes the cache refill under contention.
        if (r % 50 == 0) t.clear_cache();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Conjunct, SplitAndRegister) {
  EXPECT_EQ(ConjunctIndex::split("hot-water"), (V{"hot", "water"}));
  // Every dash splits, so doubled or edge dashes leave empty parts.
  EXPECT_EQ(ConjunctIndex::split("a--b"), (V{"a", "", "b"}));
  EXPECT_EQ(ConjunctIndex::split("-a-"), (V{"", "a", ""}));
  ConjunctIndex idx;
  idx.register_("hot-water", {"x"});
  // A second registration of the same name replaces the earlier parts.
  idx.register_("hot-water", ConjunctIndex::split("hot-water"));
  EXPECT_EQ(idx.parts.at("hot-water"), (V{"hot", "water"}));
}
