/*
 * Tests TagBitmapIndex and ValueIndex. TagBitmapIndex maps each name to a bitmap of entity
 * numbers, with deferred adds, negation and intersection. ValueIndex files entities under numeric
 * or text values for each registered field and answers equality and range lookups. bm builds a
 * bitmap from a list, and bits reads its set bits in ascending order. The long-list test drives a
 * seeded random generator and checks results against a plain vector model; the other tests compare
 * with literal lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "helpers.hpp"
#include "quillet/graph/bitmap.hpp"
#include "quillet/graph/value_index.hpp"

using namespace quillet::graph;
using namespace graph_test;

namespace {

Bitmap bm(std::initializer_list<uint32_t> xs) {
  Bitmap b;
  for (uint32_t x : xs) b.add(x);
  return b;
}

// Set bits come back ascending whatever the insertion order, as {7, 2, 4000000000} reading {2, 7,
// 4000000000} shows.
std::vector<size_t> bits(const Bitmap& b) { return TagBitmapIndex::iter_set_bits(b); }

}  // namespace

// Removing the last number from a name leaves its bitmap present but empty, so get returns
// non-null.
TEST(TagBitmapIndex, AddRemoveKeepsEmptyNames) {
  TagBitmapIndex idx;
  idx.add(5, {"site", "equip"});
  idx.remove(5, {"site"});
  ASSERT_NE(idx.get("site"), nullptr);
  EXPECT_TRUE(idx.get("site")->isEmpty());
  EXPECT_EQ(bits(*idx.get("equip")), (std::vector<size_t>{5}));
  // Unknown names and empty lists change nothing.
  idx.remove(5, {"never"});
  idx.add(6, {});
  EXPECT_EQ(idx.bitmaps.size(), 2u);
  EXPECT_EQ(idx.get("never"), nullptr);
  TagBitmapIndex empty;
  empty.remove(1, {"x"});
  EXPECT_TRUE(empty.bitmaps.empty());
}

// Deferred adds land in the same bitmaps as plain adds once flushed; a
// remove flushes first, so it wins over a number still waiting.
TEST(TagBitmapIndex, DeferredAddsFlushLikePlainAdds) {
  // d and p receive the same numbers and names, d through add_deferred and p directly. (n * 7) % 5
  // cycles through all five shapes, including the empty one.
  TagBitmapIndex d, p;
  const std::vector<std::vector<std::string_view>> shapes = {
      {"id", "point", "siteRef"}, {"id", "point", "siteRef"}, {"id", "site"}, {"id", "equip", "siteRef"}, {}};
  for (uint32_t n = 0; n < 40; ++n) {
    const auto& names = shapes[(n * 7) % shapes.size()];
    d.add_deferred(n, names);
    p.add(n, names);
  }
  EXPECT_TRUE(d.has_pending());
  // Before a flush nothing is filed, so get finds no bitmap even for "id".
  EXPECT_EQ(d.get("id"), nullptr);  // not yet filed
  // remove flushes the pending adds first, so number 3 is filed and then dropped, just as in p.
  d.remove(3, {"id"});
  p.remove(3, {"id"});
  EXPECT_FALSE(d.has_pending());
  d.add_deferred(41, std::vector<std::string_view>{"id", "spare"});
  p.add(41, {"id", "spare"});
  d.flush();
  // After the flush, both indexes must hold the same names with the same bits.
  ASSERT_EQ(d.bitmaps.size(), p.bitmaps.size());
  for (const auto& [name, b] : p.bitmaps) {
    ASSERT_NE(d.get(name), nullptr) << name;
    EXPECT_EQ(bits(*d.get(name)), bits(b)) << name;
  }
}

// negate(b, n) yields 0..n-1 minus b's members, and members at or above n are ignored: {1, 7, 9}
// with n = 4 gives {0, 2, 3}. An empty span intersects to an empty bitmap.
TEST(TagBitmapIndex, SetOperations) {
  EXPECT_EQ(bits(TagBitmapIndex::negate(bm({1, 3}), 5)), (std::vector<size_t>{0, 2, 4}));
  EXPECT_TRUE(TagBitmapIndex::negate(bm({1, 3}), 0).isEmpty());
  EXPECT_EQ(bits(TagBitmapIndex::negate(bm({1, 7, 9}), 4)), (std::vector<size_t>{0, 2, 3}));
  Bitmap a = bm({1, 2, 3}), b = bm({2, 3, 4}), c = bm({3});
  EXPECT_EQ(bits(TagBitmapIndex::intersect({&a, &b, &c})), (std::vector<size_t>{3}));
  EXPECT_EQ(bits(TagBitmapIndex::intersect({&a})), (std::vector<size_t>{1, 2, 3}));
  EXPECT_TRUE(TagBitmapIndex::intersect(std::span<const Bitmap* const>()).isEmpty());
  EXPECT_EQ(bits(a), (std::vector<size_t>{1, 2, 3}));  // inputs untouched
  EXPECT_EQ(bits(bm({7, 2, 4000000000u})), (std::vector<size_t>{2, 7, 4000000000u}));
}

// Units are dropped before filing, so 72 °F and unitless 72 both match 72 kW. Booleans are not
// filed, and a key with no entities left is dropped from the field's map.
TEST(ValueIndex, UnitsDroppedAndOnlyNumbersAndTextsKept) {
  ValueIndex vi;
  vi.index_field("curVal");
  vi.add(1, "curVal", num(72, "°F"));
  vi.add(2, "curVal", num(72));
  vi.add(3, "curVal", Kind(true));
  EXPECT_EQ(vi.eq_lookup("curVal", num(72, "kW")), (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(vi.eq_lookup("curVal", Kind(true)).empty());
  EXPECT_TRUE(vi.eq_lookup("other", num(72)).empty());
  vi.remove(1, "curVal", num(72));
  EXPECT_EQ(vi.eq_lookup("curVal", num(72)), (std::vector<size_t>{2}));
  vi.remove(2, "curVal", num(72));
  EXPECT_TRUE(vi.fields.at("curVal").empty());
  // Re-registering keeps entries; a new field starts empty.
  vi.add(4, "curVal", num(1));
  vi.index_field("curVal");
  EXPECT_EQ(vi.eq_lookup("curVal", num(1)), (std::vector<size_t>{4}));
  vi.index_field("area");
  EXPECT_TRUE(vi.fields.at("area").empty());
  // Unregistered fields are ignored by add.
  vi.add(9, "nope", num(1));
  EXPECT_FALSE(vi.has_field("nope"));
}

// Long lists remove through a position table and holes; every lookup must
// still give the remaining entities in filing order, also when an entity
// was filed twice under one key (both occurrences go).
TEST(ValueIndex, LongListsKeepFilingOrderThroughRemovals) {
  ValueIndex vi;
  vi.index_field("kind");
  std::vector<size_t> model;
  std::mt19937 rng(5);
  for (size_t n = 0; n < 300; ++n) {
    vi.add(n, "kind", Kind("Number"));
    model.push_back(n);
  }
  for (int step = 0; step < 900; ++step) {
    const size_t n = rng() % 320;
    if (rng() % 3 == 0) {
      vi.add(n, "kind", Kind("Number"));
      model.push_back(n);
    } else {
      vi.remove(n, "kind", Kind("Number"));
      std::erase(model, n);
    }
    if (step % 30 == 0) {
      ASSERT_EQ(vi.eq_lookup("kind", Kind("Number")), model) << step;
    }
  }
  ASSERT_EQ(vi.eq_lookup("kind", Kind("Number")), model);
  ASSERT_EQ(vi.ge_lookup("kind", Kind("")), model);
  for (size_t n = 0; n < 320; ++n) vi.remove(n, "kind", Kind("Number"));
  EXPECT_TRUE(vi.fields.at("kind").empty());
}

// Numbers sort before texts, and a range crosses from one to the other. ge from 0 gives 5 (value
// 10), then 4 ("a"), then 3 ("b"). gt "ab" skips "a" because a prefix sorts first.
TEST(ValueIndex, RangesSpanNumbersBeforeTexts) {
  ValueIndex vi;
  vi.index_field("f");
  vi.add(3, "f", Kind("b"));
  vi.add(4, "f", Kind("a"));
  vi.add(5, "f", num(10));
  EXPECT_EQ(vi.ge_lookup("f", num(0)), (std::vector<size_t>{5, 4, 3}));
  EXPECT_EQ(vi.lt_lookup("f", Kind("b")), (std::vector<size_t>{5, 4}));
  EXPECT_EQ(vi.le_lookup("f", Kind("b")), (std::vector<size_t>{5, 4, 3}));
  EXPECT_EQ(vi.gt_lookup("f", num(10)), (std::vector<size_t>{4, 3}));
  EXPECT_EQ(vi.lt_lookup("f", num(10)), (std::vector<size_t>{}));
  EXPECT_EQ(vi.gt_lookup("f", Kind("ab")), (std::vector<size_t>{3}));  // prefix sorts first
}

// The order runs -inf < -1.5 < 0 < 2 < inf. -0.0 is filed under 0.0, so lt -0.0 yields only 1 and
// 2.
TEST(ValueIndex, TotalOrderAndZeroes) {
  ValueIndex vi;
  vi.index_field("f");
  const double inf = std::numeric_limits<double>::infinity();
  vi.add(1, "f", num(-inf));
  vi.add(2, "f", num(-1.5));
  vi.add(3, "f", num(-0.0));
  vi.add(4, "f", num(0.0));
  vi.add(5, "f", num(2));
  vi.add(6, "f", num(inf));
  // Negative zero is filed under zero, so every lookup at zero finds both.
  EXPECT_EQ(vi.eq_lookup("f", num(0.0)), (std::vector<size_t>{3, 4}));
  EXPECT_EQ(vi.eq_lookup("f", num(-0.0)), (std::vector<size_t>{3, 4}));
  EXPECT_EQ(vi.ge_lookup("f", num(-0.0)), (std::vector<size_t>{3, 4, 5, 6}));
  EXPECT_EQ(vi.le_lookup("f", num(0.0)), (std::vector<size_t>{1, 2, 3, 4}));
  EXPECT_EQ(vi.lt_lookup("f", num(-0.0)), (std::vector<size_t>{1, 2}));
  vi.remove(3, "f", num(-0.0));
  EXPECT_EQ(vi.eq_lookup("f", num(0.0)), (std::vector<size_t>{4}));
  // Repeated numbers are all removed.
  vi.add(7, "f", num(2));
  vi.add(7, "f", num(2));
  // Entity 7 was filed twice under 2, and one remove drops both entries, leaving only 5.
  vi.remove(7, "f", num(2));
  EXPECT_EQ(vi.eq_lookup("f", num(2)), (std::vector<size_t>{5}));
}
