// Small value builders for the JSON codec tests.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include "quillet/codecs/json.hpp"
#include "quillet/kinds/kind.hpp"
#include "support/builders.hpp"

namespace jt {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
namespace k = quillet::kinds;

using test_support::date;
using test_support::dict;
using test_support::num;
using test_support::ref;
using test_support::time_of;
inline Kind time(int h, int m, int s, int ns = 0) { return Kind(time_of(h, m, s, ns)); }
// A date-time from its local parts and offset in seconds.
inline Kind dt(int y, int mo, int d, int h, int mi, int s, int ns, int offset, std::string tz) {
  return test_support::datetime(y, mo, d, h, mi, s, ns, offset, std::move(tz));
}
inline Kind coord(double lat, double lng) { return Kind(k::Coord{lat, lng}); }

// Kind equality that treats NaN as equal to NaN (for round trips).
inline bool same(const Kind& a, const Kind& b) {
  if (auto* x = a.number()) {
    auto* y = b.number();
    return y && x->unit == y->unit &&
           ((std::isnan(x->val) && std::isnan(y->val)) || x->val == y->val);
  }
  if (auto* x = a.get_if<k::Coord>()) {
    auto* y = b.get_if<k::Coord>();
    auto eq = [](double p, double q) { return (std::isnan(p) && std::isnan(q)) || p == q; };
    return y && eq(x->lat, y->lat) && eq(x->lng, y->lng);
  }
  return a == b;
}

}  // namespace jt
