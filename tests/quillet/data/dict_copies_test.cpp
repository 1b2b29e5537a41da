// Copies of a dict share its tags until one of them changes: every kind of
// change on either side must leave the other side exactly as it was, for
// small dicts and for large ones with changes pending, also when the copies
// live on different threads.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillet/data/dict.hpp"
#include "quillet/data/grid.hpp"
#include "support/builders.hpp"
#include "support/printers.hpp"

using namespace quillet::data;
using quillet::kinds::Kind;
using quillet::kinds::Remove;
using test_support::num;

namespace {

using Model = std::map<std::string, Kind>;

Model model_of(const HDict& d) {
  Model m;
  for (const auto& [name, value] : d) m.emplace(name, value);
  return m;
}

// A dict of n tags t0..t{n-1}; a large one is filled out of name order and
// then partly emptied, so that changes are still pending.
HDict make(int n) {
  HDict d;
  for (int k = 0; k < n; ++k) {
    const int key = (k * 7919) % n;
    d.set("t" + std::to_string(key), num(key));
  }
  for (int k = 1; k < n; k += 9) d.remove_tag("t" + std::to_string(k));
  return d;
}

struct Change {
  const char* name;
  std::function<void(HDict&)> apply;
};

const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"set new", [](HDict& d) { d.set("zz", num(-1)); }},
      {"set first", [](HDict& d) { d.set("a", num(-2)); }},
      {"overwrite", [](HDict& d) { d.set("t0", num(-3)); }},
      {"remove", [](HDict& d) { d.remove_tag("t0"); }},
      {"remove absent", [](HDict& d) { d.remove_tag("nope"); }},
      {"merge", [](HDict& d) {
         HDict m;
         m.set("t2", Kind(Remove{}));
         m.set("t3", num(-4));
         m.set("new", num(-5));
         d.merge(m);
       }},
      {"write through get", [](HDict& d) {
         if (Kind* v = d.get("t3")) *v = num(-6);
       }},
      {"clear", [](HDict& d) { d.clear(); }},
      {"assign", [](HDict& d) { d = make(3); }},
  };
  return all;
}

}  // namespace

TEST(DictCopies, AChangeOnEitherSideLeavesTheOtherAsItWas) {
  for (int n : {0, 5, 300}) {
    for (const Change& c : changes()) {
      for (bool change_copy : {false, true}) {
        HDict a = make(n);
        HDict b = a;
        const Model before = model_of(a);
        HDict& changed = change_copy ? b : a;
        const HDict& kept = change_copy ? a : b;
        // The expected result: the same change on an unshared dict.
        HDict alone = make(n);
        c.apply(alone);
        c.apply(changed);
        const std::string where = std::string(c.name) + " n=" + std::to_string(n) +
                                  (change_copy ? " on the copy" : " on the source");
        EXPECT_EQ(model_of(kept), before) << where;
        EXPECT_EQ(model_of(changed), model_of(alone)) << where;
        EXPECT_EQ(changed.size(), alone.size()) << where;
        EXPECT_EQ(kept.size(), before.size()) << where;
        EXPECT_EQ(changed == alone, true) << where;
      }
    }
  }
}

TEST(DictCopies, ChainsOfCopiesAndMoves) {
  HDict a = make(200);
  HDict b = a;
  HDict c = b;
  b.set("t0", num(100));
  HDict d = std::move(c);  // still shares with a
  a.remove_tag("t4");
  EXPECT_EQ(*b.get("t0"), num(100));
  EXPECT_EQ(*d.get("t0"), num(0));
  EXPECT_TRUE(d.has("t4"));
  EXPECT_FALSE(a.has("t4"));
  EXPECT_TRUE(c.empty());
  c.set("x", num(1));  // a moved-from dict is usable
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(d, make(200));
  // A copy of a dict with changes pending sees them.
  HDict p = make(500);
  p.set("aaa", num(7));
  HDict q = p;
  EXPECT_EQ(*q.get("aaa"), num(7));
  EXPECT_EQ(model_of(q), model_of(p));
}

// Each thread changes its own copy of one shared dict while the others read
// theirs: nobody sees another thread's change.
TEST(DictCopies, CopiesChangedOnSeveralThreads) {
  for (int round = 0; round < 10; ++round) {
    const HDict source = make(400);
    const Model before = model_of(source);
    std::vector<HDict> copies(6, source);
    std::vector<int> ok(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        HDict& mine = copies[t];
        HDict extra = mine;  // one more share, dropped on this thread
        bool good = true;
        for (int k = 0; k < 50; ++k) {
          if (t % 2 == 0) mine.set("own" + std::to_string(t) + "_" + std::to_string(k), num(k));
          good = good && extra.size() == before.size() && extra.has("t0");
        }
        extra = HDict();
        good = good && mine.size() == before.size() + (t % 2 == 0 ? 50 : 0);
        ok[t] = good ? 1 : 0;
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(ok[t], 1) << "round " << round << " thread " << t;
    EXPECT_EQ(model_of(source), before);
  }
}

// Freeing a copy whose nested lists, dicts and grids are shared with a live
// dict must leave them in place (nested values are freed level by level, and
// only from entries no other dict holds).
TEST(DictCopies, FreeingACopyLeavesSharedNestedValues) {
  using quillet::kinds::List;
  HDict inner;
  inner.set("l", Kind(List{num(1), Kind()}));
  HDict outer;
  outer.set("d", Kind(inner));
  outer.set("l", Kind(List{Kind(inner), num(2)}));
  outer.set("g", Kind(HGrid(inner, {HCol("a")}, {inner})));
  const HDict want = outer;  // shares the entries too
  for (int round = 0; round < 3; ++round) {
    { HDict copy = outer; }
    { Kind boxed(outer); }
    { std::vector<Kind> many(4, Kind(outer)); }
    EXPECT_EQ(outer, want);
    const Kind* dk = std::as_const(outer).get("d");
    ASSERT_NE(dk, nullptr);
    const HDict* d = dk->dict();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->get("l"), nullptr);
    EXPECT_EQ(*d->get("l"), Kind(List{num(1), Kind()}));
  }
}
