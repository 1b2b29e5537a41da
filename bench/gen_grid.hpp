// A deterministic grid of entity-like rows for the codec benchmarks.
//
//   const HGrid& g = gen_grid::entity_grid_100k();   // built once
//   HGrid g = gen_grid::entity_grid(1000);
//
// Rows look like a building model: ids with display names, display strings
// (some with characters that need escaping), markers, refs, numbers with
// units, dates, date-times with zone names, and short lists.  The columns are
// the union of the row tags in a fixed order, so some cells are empty.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace gen_grid {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;

// Every value derives from the row index alone, so the same count always yields the same rows. Row
// i is a site when i is a multiple of 2000, otherwise equipment when it is a multiple of 20,
// otherwise a point; e.g. row 4020 is equipment e.201 on site s.2.
inline HGrid entity_grid(size_t rows) {
  using namespace quillet::kinds;
  // These 19 names cover every tag any of the three row kinds sets, in a fixed order; cells a row
  // does not set stay empty.
  static const char* const kCols[] = {"id",      "dis",   "site",     "equip",   "point",
                                      "sensor",  "sp",    "siteRef",  "equipRef", "curVal",
                                      "area",    "kind",  "unit",     "tz",      "installed",
                                      "mod",     "tags",  "geoCoord", "doc"};
  HGrid g;
  g.meta = HDict::from_entries({{"dis", Kind("Generated entities")}, {"view", Kind("entities")}});
  for (const char* c : kCols) g.cols.emplace_back(c);
  g.rows.reserve(rows);

  const Date installed = *Date::from_ymd(2019, 3, 14);
  for (size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    std::vector<HDict::Entry> e;
    // The largest row, a point with tags, has 11 entries, so 16 leaves room without regrowth.
    e.reserve(16);
    const size_t site = i / 2000;
    const size_t equip = i / 20;
    // The timestamp cycles month, day, hour, minute, second and a quarter-second fraction with i,
    // with days capped at 28 so each month has them, at a fixed UTC-5 offset; e.g. row 37 gives
    // month 2, day 10, 13:37:37.25.
    const auto when = OffsetDateTime::from_local(
        *Date::from_ymd(2024, 1 + static_cast<int>(i % 12), 1 + static_cast<int>(i % 28)),
        *Time::from_hms_nano(static_cast<int>(i % 24), static_cast<int>(i % 60),
                             static_cast<int>(i % 60), static_cast<int64_t>(i % 4) * 250'000'000),
        -5 * 3600);
    if (i % 2000 == 0) {
      e.emplace_back("id", Kind(HRef("s." + std::to_string(site), "Site " + std::to_string(site))));
      e.emplace_back("dis", Kind("Site " + std::to_string(site)));
      e.emplace_back("site", Kind(Marker{}));
      e.emplace_back("area", Kind(Number(12000.0 + static_cast<double>(site), std::string("ft\u00b2"))));
      e.emplace_back("tz", Kind("New_York"));
      e.emplace_back("geoCoord", Kind(Coord{40.7128 + static_cast<double>(site) / 100, -74.006}));
    } else if (i % 20 == 0) {
      e.emplace_back("id", Kind(HRef("e." + std::to_string(equip), "AHU-" + std::to_string(equip))));
      e.emplace_back("dis", Kind("AHU-" + std::to_string(equip)));
      e.emplace_back("equip", Kind(Marker{}));
      e.emplace_back("siteRef", Kind(HRef("s." + std::to_string(site))));
      e.emplace_back("installed", Kind(installed));
      e.emplace_back("tags", Kind(List{Kind("ahu"), Kind("hvac"), Kind(Number(3.0))}));
      // The doc text holds double quotes and a newline, characters a writer has to escape.
      e.emplace_back("doc", Kind("Air handler \"" + n + "\"\nServes floor " + std::to_string(equip % 7)));
    } else {
      e.emplace_back("id", Kind(HRef("p." + n, "AHU-" + std::to_string(equip) + " Point " + n)));
      e.emplace_back("dis", Kind("Discharge Air Temp " + n));
      e.emplace_back("point", Kind(Marker{}));
      // Two points in three get sensor and the rest sp; e.g. row 21 gets sp since 21 % 3 is 0.
      e.emplace_back(i % 3 ? "sensor" : "sp", Kind(Marker{}));
      e.emplace_back("siteRef", Kind(HRef("s." + std::to_string(site))));
      e.emplace_back("equipRef", Kind(HRef("e." + std::to_string(equip))));
      // curVal runs from 55 to 179.875 °F in steps of 1/8 as i % 1000 wraps.
      e.emplace_back("curVal",
                     Kind(Number(55.0 + static_cast<double>(i % 1000) / 8.0, std::string("\u00b0F"))));
      e.emplace_back("kind", Kind("Number"));
      e.emplace_back("unit", Kind("\u00b0F"));
      e.emplace_back("mod", Kind(HDateTime(when, "New_York")));
      // Only points with an index divisible by 5 carry tags, so tags cells are empty for most
      // points too.
      if (i % 5 == 0) e.emplace_back("tags", Kind(List{Kind("temp"), Kind("air"), Kind(Number(1.5, std::string("kW")))}));
    }
    g.rows.push_back(HDict::from_entries(std::move(e)));
  }
  return g;
}

// Built on the first call and shared by every later caller; the language makes this static's
// initialization thread-safe.
inline const HGrid& entity_grid_100k() {
  static const HGrid g = entity_grid(100000);
  return g;
}

}  // namespace gen_grid
