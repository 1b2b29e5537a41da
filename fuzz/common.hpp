// Shared helpers of the fuzz targets: a deep value comparison for the
// round-trip checks (NaN equals NaN, a Ref's display text counts) and a
// failure that stops the run with both values printed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillet/data/dict.hpp"
#include "quillet/data/grid.hpp"
#include "quillet/kinds/kind.hpp"

namespace tarnwick_fuzz {

using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "FUZZ FAILURE: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

inline bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The binary format writes a leap second's nanoseconds modulo one second by
// design; its targets set this so that difference is not reported.
inline bool leap_seconds_reduced = false;

bool same(const Kind& a, const Kind& b);

inline bool same(const HDict& a, const HDict& b) {
  if (a.size() != b.size()) return false;
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same(i->second, j->second)) return false;
  }
  return true;
}

inline bool same(const HGrid& a, const HGrid& b) {
  if (!same(a.meta, b.meta) || a.cols.size() != b.cols.size() || a.rows.size() != b.rows.size()) {
    return false;
  }
  for (size_t i = 0; i < a.cols.size(); ++i) {
    if (a.cols[i].name != b.cols[i].name || !same(a.cols[i].meta, b.cols[i].meta)) return false;
  }
  for (size_t i = 0; i < a.rows.size(); ++i) {
    if (!same(a.rows[i], b.rows[i])) return false;
  }
  return true;
}

inline bool same(const Kind& a, const Kind& b) {
  if (a.index() != b.index()) return false;
  if (auto* n = a.number()) {
    auto* m = b.number();
    return same_double(n->val, m->val) && n->unit == m->unit;
  }
  if (auto* c = a.get_if<quillet::kinds::Coord>()) {
    auto* d = b.get_if<quillet::kinds::Coord>();
    return same_double(c->lat, d->lat) && same_double(c->lng, d->lng);
  }
  if (auto* r = a.ref()) return r->val == b.ref()->val && r->dis == b.ref()->dis;
  if (auto* t = a.get_if<quillet::kinds::Time>(); t && leap_seconds_reduced) {
    auto* u = b.get_if<quillet::kinds::Time>();
    return t->secs == u->secs && t->nanos % 1'000'000'000u == u->nanos % 1'000'000'000u;
  }
  if (auto* l = a.list()) {
    auto* m = b.list();
    if (l->size() != m->size()) return false;
    for (size_t i = 0; i < l->size(); ++i) {
      if (!same((*l)[i], (*m)[i])) return false;
    }
    return true;
  }
  if (auto* d = a.dict()) return same(*d, *b.dict());
  if (auto* g = a.grid()) return same(*g, *b.grid());
  return a == b;
}

inline std::string show(const Kind& k) { return quillet::kinds::debug(k); }
inline std::string show(const HDict& d) { return quillet::kinds::debug(Kind(d)); }
inline std::string show(const HGrid& g) { return quillet::kinds::debug(Kind(g)); }

// Fails the run when the value read back differs from the first one.
template <class T>
void expect_same(const T& first, const T& again, std::string_view what,
                 std::string_view encoded) {
  if (same(first, again)) return;
  std::string detail = "first:   " + show(first) + "\nencoded: " + std::string(encoded) +
                       "\nagain:   " + show(again);
  fail(what, detail);
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarnwick_fuzz
