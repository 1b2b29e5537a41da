// The in-memory history store: ordering by instant, replacement of equal
// instants, the per-point bound, inclusive reads and all-or-nothing writes.
#include <gtest/gtest.h>

#include <zelvane/his_store.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zh = zelvane::his_store;
using quillet::kinds::Kind;
using quillet::kinds::Number;
using quillet::kinds::OffsetDateTime;

namespace {

// Offset and nanoseconds default to zero, so at(10) is exactly 10 s past the epoch in UTC; the
// offset is carried along but, as the tests show, does not change which instant the value names.
OffsetDateTime at(int64_t utc_secs, uint32_t nanos = 0, int32_t offset = 0) {
  return OffsetDateTime{utc_secs, nanos, offset};
}

// The argument order differs from at(): the offset comes before the nanoseconds, so item(20, 2, 0,
// 5) is 20 s plus 5 ns at offset 0.
zh::HisItem item(int64_t utc_secs, double v, int32_t offset = 0, uint32_t nanos = 0) {
  return zh::HisItem{at(utc_secs, nanos, offset), Kind(Number(v))};
}

// Reduces items to their UTC seconds so whole sequences can be compared as one vector; nanoseconds
// and offsets are dropped.
std::vector<int64_t> secs(const std::vector<zh::HisItem>& items) {
  std::vector<int64_t> out;
  for (const auto& i : items) out.push_back(i.ts.utc_secs);
  return out;
}

// Meant only for items holding a Number.
double val(const zh::HisItem& i) { return i.val.number()->val; }

// The plain model: each item placed by itself, equal instants replaced.
void reference_write(std::vector<zh::HisItem>& s, std::vector<zh::HisItem> items) {
  // Scans for the first stored item at or after the new instant. An equal instant is overwritten
  // and an earlier one is inserted before, so the model stays ascending with unique instants.
  // Because a batch is handled item by item, a later duplicate in the same batch replaces an
  // earlier one.
  for (auto& it : items) {
    auto pos = std::find_if(s.begin(), s.end(), [&](const zh::HisItem& e) {
      return e.ts.instant_cmp(it.ts) >= 0;
    });
    if (pos != s.end() && pos->ts.same_instant(it.ts))
      *pos = std::move(it);
    else
      s.insert(pos, std::move(it));
  }
}

}  // namespace

// t - 18000 s shown at offset -05:00 and t shown at 00:00 are the same instant, so the second
// write replaces the first rather than adding a row.
TEST(HisStore, SameInstantDifferentOffsetsKeepsTheLastWritten) {
  zh::HisStore store;
  const int64_t t = 1'700'000'000;
  store.write("p", {item(t, 1, -5 * 3600)});  // 10:00-05:00
  store.write("p", {item(t, 2, 0)});          // the same instant as 15:00Z
  auto r = store.read("p", std::nullopt, std::nullopt);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(val(r[0]), 2);
  EXPECT_EQ(r[0].ts.offset, 0);

  // Within one call the later sample wins too, offset included.
  store.write("p", {item(t, 3, 3600), item(t + 1, 9), item(t, 4, -3600)});
  // item(t,3,+3600) and item(t,4,-3600) share one instant, so the batch leaves 2 items: t holding
  // value 4 at offset -3600, and t+1.
  r = store.read("p", std::nullopt, std::nullopt);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(val(r[0]), 4);
  EXPECT_EQ(r[0].ts.offset, -3600);
  // Nanoseconds make distinct instants.
  store.write("p", {item(t, 5, 0, 1)});
  // t + 1 ns is a new instant, so the count goes from 2 to 3.
  EXPECT_EQ(store.len("p"), 3u);
}

TEST(HisStore, OutOfOrderWritesAreSortedAndMergedLikeSingleInserts) {
  zh::HisStore store;
  store.write("p", {item(30, 3), item(10, 1), item(20, 2)});
  store.write("p", {item(25, 25), item(5, 0.5), item(40, 4), item(20, 22)});
  auto r = store.read("p", std::nullopt, std::nullopt);
  EXPECT_EQ(secs(r), (std::vector<int64_t>{5, 10, 20, 25, 30, 40}));
  // Index 2 is instant 20; the second batch replaced its value 2 with 22.
  EXPECT_EQ(val(r[2]), 22);

  // Random batches against the one-by-one model, with many repeated instants.
  std::mt19937 rng(7);
  // Only 201 possible instants across up to 2200 samples, so most batches collide with stored
  // items or with each other.
  std::uniform_int_distribution<int64_t> ts(0, 200);
  zh::HisStore s2;
  std::vector<zh::HisItem> model;
  for (int round = 0; round < 200; ++round) {
    std::vector<zh::HisItem> batch;
    // Batch sizes run from 0 to 11, so empty writes are exercised too.
    int n = static_cast<int>(rng() % 12);
    // round*100 + i is unique per sample, so a wrong winner among duplicates shows up as a wrong
    // value.
    for (int i = 0; i < n; ++i) batch.push_back(item(ts(rng), round * 100 + i));
    s2.write("q", batch);
    reference_write(model, batch);
  }
  auto got = s2.read("q", std::nullopt, std::nullopt);
  ASSERT_EQ(got.size(), model.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ts.utc_secs, model[i].ts.utc_secs);
    EXPECT_EQ(val(got[i]), val(model[i]));
  }
}

// kMaxItems + 1 samples at instants 1000 through 1000 + kMaxItems; one must be dropped, and it is
// the oldest, instant 1000.
TEST(HisStore, SeriesIsCutToOneMillionOldestFirst) {
  zh::HisStore store;
  std::vector<zh::HisItem> items;
  items.reserve(zh::HisStore::kMaxItems + 1);
  for (int64_t i = 0; i <= static_cast<int64_t>(zh::HisStore::kMaxItems); ++i) {
    items.push_back(item(1000 + i, static_cast<double>(i)));
  }
  store.write("p", std::move(items));
  EXPECT_EQ(store.len("p"), 1'000'000u);
  auto first = store.read("p", std::nullopt, at(1001));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ts.utc_secs, 1001);  // 1000 is gone

  // A sample older than all others into a full series is cut at once.
  store.write("p", {item(5, -1)});
  EXPECT_EQ(store.len("p"), 1'000'000u);
  EXPECT_EQ(store.read("p", std::nullopt, at(1001)).size(), 1u);
  // Nothing at or before 999 remains, so the sample at 5 was not kept.
  EXPECT_TRUE(store.read("p", std::nullopt, at(999)).empty());

  // A newer one pushes the oldest out.
  store.write("p", {item(5'000'000, 1)});
  EXPECT_EQ(store.len("p"), 1'000'000u);
  EXPECT_TRUE(store.read("p", std::nullopt, at(1001)).empty());
}

TEST(HisStore, ReadBoundsAreInclusiveToTheNanosecond) {
  zh::HisStore store;
  // The middle sample sits at 20 s + 5 ns, so bounds at 20 s + 4 ns and 20 s + 6 ns fall just on
  // either side of it.
  store.write("p", {item(10, 1), item(20, 2, 0, 5), item(30, 3)});
  struct Case {
    std::optional<OffsetDateTime> start, end;
    std::vector<int64_t> want;
  } cases[] = {
      {std::nullopt, std::nullopt, {10, 20, 30}},
      {at(10), at(30), {10, 20, 30}},
      {at(20, 5), std::nullopt, {20, 30}},
      {at(20, 6), std::nullopt, {30}},
      {std::nullopt, at(20, 4), {10}},
      {std::nullopt, at(20, 5), {10, 20}},
      // Bounds compare by instant, whatever their offset.
      {at(10, 0, 7200), at(10, 0, -7200), {10}},
      {at(30), at(10), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secs(store.read("p", c.start, c.end)), c.want);
  }
}

TEST(HisStore, UnknownAndEmptySeries) {
  zh::HisStore store;
  EXPECT_TRUE(store.read("nope", std::nullopt, std::nullopt).empty());
  EXPECT_EQ(store.len("nope"), 0u);
  store.write("empty", {});
  EXPECT_EQ(store.len("empty"), 0u);
  EXPECT_TRUE(store.read("empty", std::nullopt, std::nullopt).empty());
  // Ids are matched exactly.
  store.write("Point", {item(1, 1)});
  EXPECT_EQ(store.len("point"), 0u);
  EXPECT_EQ(store.len("Point"), 1u);
  // Any value is stored unchanged, Null included.
  store.write("n", {zh::HisItem{at(1), Kind()}});
  EXPECT_TRUE(store.read("n", std::nullopt, std::nullopt).at(0).val.is_null());
}

// Each batch adds 100 new instants. A reader that ever sees a count that is not a multiple of 100
// has caught a write half done. 200 batches give 20,000 items, well under kMaxItems.
TEST(HisStore, ReadersSeeWholeWrites) {
  zh::HisStore store;
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    while (!done) {
      if (store.read("p", std::nullopt, std::nullopt).size() % 100 != 0) torn = true;
    }
  });
  for (int b = 0; b < 200; ++b) {
    std::vector<zh::HisItem> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(item(b * 100 + i, i));
    store.write("p", std::move(batch));
  }
  done = true;
  reader.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(store.len("p"), 20'000u);
}
