// Small value builders for the JSON codec tests.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include "quillet/codecs/json.hpp"
#include "quillet/kinds/kind.hpp"

namespace jt {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
namespace k = quillet::kinds;

inline Kind num(double v) { return Kind(k::Number(v)); }
inline Kind num(double v, std::string unit) { return Kind(k::Number(v, std::move(unit))); }
inline Kind ref(std::string id) { return Kind(k::HRef(std::move(id))); }
inline Kind ref(std::string id, std::string dis) { return Kind(k::HRef(std::move(id), std::move(dis))); }
inline Kind date(int y, int m, int d) { return Kind(*k::Date::from_ymd(y, m, d)); }
inline k::Time time_of(int h, int m, int s, int ns = 0) { return *k::Time::from_hms_nano(h, m, s, ns); }
inline Kind time(int h, int m, int s, int ns = 0) { return Kind(time_of(h, m, s, ns)); }
// A date-time from its local parts and offset in seconds.
inline Kind dt(int y, int mo, int d, int h, int mi, int s, int ns, int offset, std::string tz) {
  auto odt = k::OffsetDateTime::from_local(*k::Date::from_ymd(y, mo, d), time_of(h, mi, s, ns), offset);
  return Kind(k::HDateTime(odt, std::move(tz)));
}
inline Kind coord(double lat, double lng) { return Kind(k::Coord{lat, lng}); }

inline HDict dict(std::initializer_list<std::pair<const char*, Kind>> tags) {
  HDict d;
  for (const auto& [n, v] : tags) d.set(n, v);
  return d;
}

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
