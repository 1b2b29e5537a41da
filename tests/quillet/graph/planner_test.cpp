#include <gtest/gtest.h>

#include "helpers.hpp"
#include "quillet/filter/parser.hpp"
#include "quillet/graph/query_planner.hpp"

using namespace quillet::graph;
using namespace quillet::graph::query_planner;
using namespace graph_test;

namespace {

struct PlannerFixture : ::testing::Test {
  TagBitmapIndex tags;
  ValueIndex values;
  RefAdjacency adj;
  void SetUp() override {
    tags.add(1, {"site"});
    tags.add(2, {"site", "equip"});
    tags.add(3, {"equip"});
    tags.add(3, {"curVal", "siteRef"});
    tags.add(4, {"curVal", "siteRef"});
    adj.add(3, "siteRef", "s1");
    adj.add(4, "siteRef", "s2");
    adj.add(4, "equipRef", "s1");
  }
  // The plan as a sorted list, or {-1} for none.
  IdLookup ids;  // empty unless a test sets one
  std::vector<long> plan(std::string_view text, bool with_values, uint64_t bound = 5) {
    auto node = quillet::filter::parse_filter(text);
    EXPECT_TRUE(node) << text;
    Plan p = with_values ? bitmap_candidates_with_values(*node, tags, values, adj, bound, ids)
                         : bitmap_candidates(*node, tags, bound);
    if (!p) return {-1};
    std::vector<long> out;
    for (size_t n : TagBitmapIndex::iter_set_bits(*p)) out.push_back(static_cast<long>(n));
    return out;
  }
};

using V = std::vector<long>;
const V kNone{-1};

}  // namespace

TEST_F(PlannerFixture, TagOnlyPlans) {
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"site", {1, 2}},
      {"never", kNone},
      {"not site", {0, 3, 4}},
      {"not never", {0, 1, 2, 3, 4}},
      {"site and equip", {2}},
      {"site and (site and not site)", {}},
      {"site and a->b", {1, 2}},
      {"a->b and site", {1, 2}},
      {"site or equip", {1, 2, 3}},
      {"site or a->b", kNone},
      {"ph::Site", kNone},
      {"site or ph::Site", kNone},
      {"a->b", kNone},
      {"not a->b", kNone},
      {"curVal > 5", {3, 4}},
      {"equip and curVal != 5", {3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan(c.text, false), c.want) << c.text;
    EXPECT_EQ(plan(c.text, true), c.want) << c.text;  // nothing registered: same plans
  }
  EXPECT_EQ(plan("not site", false, 0), V{});
  EXPECT_EQ(plan("not never", false, 0), V{});
}

TEST_F(PlannerFixture, ValueAndRefPlans) {
  values.index_field("curVal");
  values.index_field("siteRef");
  values.add(3, "curVal", num(4, "kW"));
  values.add(4, "curVal", num(6, "W"));
  values.add(1, "curVal", Kind("text"));  // tag index says otherwise: planner trusts the value index
  EXPECT_EQ(plan("siteRef == @s1", true), (V{3}));
  EXPECT_EQ(plan("equipRef == @s1", true), (V{4}));
  EXPECT_EQ(plan("siteRef == @nothing", true), (V{}));
  EXPECT_EQ(plan("curVal > 5", true), (V{1, 4}));  // numbers above 5 and every text
  EXPECT_EQ(plan("curVal <= 4", true), (V{3}));
  EXPECT_EQ(plan("curVal == 6", true), (V{4}));
  EXPECT_EQ(plan("curVal == T", true), (V{3, 4}));
  EXPECT_EQ(plan("curVal != 5", true), (V{3, 4}));
  EXPECT_EQ(plan("curVal > 5 and siteRef == @s2", true), (V{4}));
  // Tag-only planning ignores the value index and the adjacency.
  EXPECT_EQ(plan("curVal > 5", false), (V{3, 4}));
  EXPECT_EQ(plan("siteRef == @s1", false), (V{3, 4}));
}

// `id` is never an edge: an equality on it must not plan to the empty set.
TEST_F(PlannerFixture, IdEqualityFallsBackToTagBitmap) {
  tags.add(0, {"id"});
  tags.add(1, {"id"});
  EXPECT_EQ(plan("id == @x", true), (V{0, 1}));
}

// With the id map at hand, `id == @x` is one probe, not the whole `id` bitmap.
TEST_F(PlannerFixture, IdEqualityAsksTheIdMap) {
  for (EntityIndex i = 0; i < 5; ++i) tags.add(i, {"id"});
  ids = [](std::string_view id) -> std::optional<EntityIndex> {
    if (id == "a") return 3;
    if (id == "b") return 1;
    return std::nullopt;
  };
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"id == @a", {3}},
      {"id == @nothing", {}},
      {"id == @a or id == @b", {1, 3}},
      {"id == @a and site", {}},
      {"id == @b and site", {1}},
      {"id != @a", {0, 1, 2, 3, 4}},     // not an equality: the tag bitmap
      {"id == \"a\"", {0, 1, 2, 3, 4}},  // not a Ref: the tag bitmap
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.text, true), c.want) << c.text;
}

TEST_F(PlannerFixture, LongChainsPlanWithoutRecursion) {
  std::string text = "site";
  for (int i = 0; i < 200000; ++i) text += " and equip";
  EXPECT_EQ(plan(text, true), (V{2}));
  std::string ors = "site";
  for (int i = 0; i < 200000; ++i) ors += " or equip";
  EXPECT_EQ(plan(ors, true), (V{1, 2, 3}));
}
