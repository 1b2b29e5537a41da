// Large dicts changed one tag at a time: every mix of sets, removals,
// merges, copies and reads must agree with a plain ordered map, also while
// changes are pending, and readers on several threads must see one state.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillet/data/dict.hpp"
#include "support/builders.hpp"
#include "support/printers.hpp"

using namespace quillet::data;
using quillet::kinds::Kind;
using quillet::kinds::Remove;
using test_support::num;

namespace {

using Model = std::map<std::string, double>;

void expect_same(const HDict& d, const Model& m, const std::string& where) {
  ASSERT_EQ(d.size(), m.size()) << where;
  // Lookups first (no fold), then the walk (folds).
  for (const auto& [name, val] : m) {
    ASSERT_TRUE(d.has(name)) << where << " " << name;
    const Kind* v = d.get(name);
    ASSERT_NE(v, nullptr) << where << " " << name;
    ASSERT_EQ(*v, num(val)) << where << " " << name;
  }
  auto it = m.begin();
  for (const auto& [name, value] : d.iter()) {
    ASSERT_NE(it, m.end()) << where;
    ASSERT_EQ(name, it->first) << where;
    ASSERT_EQ(value, num(it->second)) << where;
    ++it;
  }
  ASSERT_EQ(it, m.end()) << where;
}

std::string name_of(uint32_t k) { return "t" + std::to_string(k); }

}  // namespace

TEST(LargeDict, RandomChangesAgreeWithAnOrderedMap) {
  struct Case {
    uint32_t seed;
    uint32_t keys;     // names drawn from t0 .. t{keys-1}
    int steps;
    int remove_pct;    // share of removals
    int check_every;   // full comparison every so many steps
  } cases[] = {
      {1, 50, 3000, 30, 97},        // stays small: direct inserts
      {2, 5000, 30000, 20, 2503},   // grows large: pending changes and folds
      {3, 5000, 30000, 60, 1999},   // shrinks again
      {4, 200000, 40000, 10, 7001}, // sparse names, mostly additions
  };
  for (const auto& c : cases) {
    std::mt19937 rng(c.seed);
    HDict d;
    Model m;
    for (int step = 0; step < c.steps; ++step) {
      const uint32_t k = rng() % c.keys;
      const std::string name = name_of(k);
      const int roll = static_cast<int>(rng() % 100);
      if (roll < c.remove_pct) {
        auto got = d.remove_tag(name);
        auto it = m.find(name);
        ASSERT_EQ(got.has_value(), it != m.end()) << "seed " << c.seed << " step " << step;
        if (got) {
          ASSERT_EQ(*got, num(it->second));
          m.erase(it);
        }
      } else {
        d.set(name, num(step));
        m[name] = step;
      }
      if (roll % 7 == 0) {
        ASSERT_EQ(d.has(name), m.count(name) == 1);
      }
      if (step % c.check_every == 0) {
        expect_same(d, m, "seed " + std::to_string(c.seed) + " step " + std::to_string(step));
      }
    }
    // A copy, a moved-to dict and equality all see the pending changes.
    d.set("zz-late", num(-1));
    m["zz-late"] = -1;
    d.set("a-early", num(-2));
    m["a-early"] = -2;
    HDict copy(d);
    expect_same(copy, m, "copy");
    EXPECT_EQ(copy, d);
    HDict moved(std::move(copy));
    expect_same(moved, m, "moved");
    expect_same(d, m, "final");
  }
}

TEST(LargeDict, MergeAppliesSetsAndRemovals) {
  HDict base;
  Model m;
  for (uint32_t k = 0; k < 4000; k += 2) {
    base.set(name_of(k), num(k));
    m[name_of(k)] = k;
  }
  HDict changes;
  for (uint32_t k = 3999; k > 0; k -= 3) {
    if (k % 2 == 0) {
      changes.set(name_of(k), Kind(Remove{}));
      m.erase(name_of(k));
    } else {
      changes.set(name_of(k), num(-static_cast<double>(k)));
      m[name_of(k)] = -static_cast<double>(k);
    }
  }
  base.merge(changes);
  expect_same(base, m, "merged");
  // Merging a dict into itself changes nothing but drops its Remove values.
  HDict self = changes;
  self.merge(self);
  for (const auto& [name, value] : self.iter()) EXPECT_FALSE(value.is<Remove>()) << name;
}

// A dict with pending changes read from many threads at once: every reader
// sees the same tags, whichever of them folds.
TEST(LargeDict, ConcurrentReadersOfPendingChanges) {
  for (int round = 0; round < 20; ++round) {
    HDict d;
    Model m;
    for (uint32_t k = 0; k < 3000; ++k) {
      const uint32_t key = (k * 7919u) % 3000u;  // out of name order
      d.set(name_of(key), num(key));
      m[name_of(key)] = key;
    }
    for (uint32_t k = 0; k < 3000; k += 5) {
      d.remove_tag(name_of(k));
      m.erase(name_of(k));
    }
    std::vector<std::thread> readers;
    std::vector<int> ok(6, 0);
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&, t] {
        bool good = d.size() == m.size();
        if (t % 3 == 0) {
          for (const auto& [name, val] : m) good = good && d.has(name);
        } else if (t % 3 == 1) {
          for (const auto& [name, val] : m) good = good && d.get(name) && *d.get(name) == num(val);
        } else {
          size_t n = 0;
          for (const auto& e : d) n += e.first.empty() ? 0 : 1;
          good = good && n == m.size();
        }
        ok[t] = good ? 1 : 0;
      });
    }
    for (auto& r : readers) r.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(ok[t], 1) << "round " << round << " reader " << t;
  }
}
