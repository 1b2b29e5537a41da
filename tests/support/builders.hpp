// Small value builders shared by the tests of several areas.  An area's own
// helper header brings the ones it uses into its namespace with
// using-declarations.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace test_support {

using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;

// A dict from (name, value) pairs in any order; a repeated name keeps its
// last value.
inline HDict dict(std::vector<HDict::Entry> entries) {
  return HDict::from_entries(std::move(entries));
}

// A grid with no columns holding the given rows.
inline HGrid grid_of(std::vector<HDict> rows) {
  HGrid g;
  g.rows = std::move(rows);
  return g;
}

inline Kind num(double v) { return Kind(quillet::kinds::Number(v)); }
inline Kind num(double v, std::string unit) {
  return Kind(quillet::kinds::Number(v, std::move(unit)));
}
inline Kind ref(std::string id) { return Kind(quillet::kinds::HRef(std::move(id))); }
inline Kind ref(std::string id, std::string dis) {
  return Kind(quillet::kinds::HRef(std::move(id), std::move(dis)));
}
inline Kind marker() { return Kind(quillet::kinds::Marker{}); }

// Dates and times from valid parts (the parts are not checked).
inline Kind date(int y, int m, int d) { return Kind(*quillet::kinds::Date::from_ymd(y, m, d)); }
inline quillet::kinds::Time time_of(int h, int m, int s, int64_t ns = 0) {
  return *quillet::kinds::Time::from_hms_nano(h, m, s, ns);
}
// A date-time from its local parts and the offset in seconds.
inline Kind datetime(int y, int mo, int d, int h, int mi, int s, int64_t ns, int32_t offset,
                     std::string tz) {
  namespace k = quillet::kinds;
  return Kind(k::HDateTime(
      k::OffsetDateTime::from_local(*k::Date::from_ymd(y, mo, d), time_of(h, mi, s, ns), offset),
      std::move(tz)));
}

}  // namespace test_support
