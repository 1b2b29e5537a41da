// Small value builders for the Zinc tests.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/codecs/zinc.hpp"

namespace zinc_test {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
namespace k = quillet::kinds;

inline Kind num(double v) { return Kind(k::Number(v)); }
inline Kind num(double v, std::string unit) { return Kind(k::Number(v, std::move(unit))); }
inline Kind ref(std::string id) { return Kind(k::HRef(std::move(id))); }
inline Kind ref(std::string id, std::string dis) { return Kind(k::HRef(std::move(id), std::move(dis))); }
inline Kind str(std::string s) { return Kind(std::move(s)); }
inline Kind marker() { return Kind(k::Marker{}); }
inline Kind date(int y, int m, int d) { return Kind(*k::Date::from_ymd(y, m, d)); }
inline k::Time time_of(int h, int m, int s, int64_t ns = 0) { return *k::Time::from_hms_nano(h, m, s, ns); }
inline Kind datetime(int y, int mo, int d, int h, int mi, int s, int64_t ns, int32_t offset,
                     std::string tz) {
  return Kind(k::HDateTime(
      k::OffsetDateTime::from_local(*k::Date::from_ymd(y, mo, d), time_of(h, mi, s, ns), offset),
      std::move(tz)));
}
inline HDict dict(std::vector<HDict::Entry> e) { return HDict::from_entries(std::move(e)); }
inline Kind list(std::vector<Kind> items) { return Kind(k::List(std::move(items))); }

inline std::string show(const Kind& v) { return k::debug(v); }

}  // namespace zinc_test
