// A tour of the value model: a small grid of entities, its display texts, and
// a few unit conversions.

#include <fmt/format.h>

#include "quillet/kinds/kind.hpp"
#include "quillet/kinds/units.hpp"

using namespace quillet::kinds;
using quillet::data::HDict;
using quillet::data::HGrid;

namespace {

// The id Ref carries display text, and area is a Number with a unit.
HDict make_site() {
  HDict d;
  d.set("id", Kind(HRef("site1", "Main Site")));
  d.set("dis", Kind("Main Site"));
  d.set("site", Kind(Marker{}));
  d.set("area", Kind(Number(12500, "ft²")));
  d.set("geoCoord", Kind(Coord{37.55, -77.45}));
  d.set("tz", Kind("New_York"));
  return d;
}

HDict make_ahu() {
  HDict d;
  d.set("id", Kind(HRef("ahu1")));
  d.set("dis", Kind("AHU-1"));
  d.set("equip", Kind(Marker{}));
  d.set("ahu", Kind(Marker{}));
  d.set("siteRef", Kind(HRef("site1", "Main Site")));
  return d;
}

// The from_ymd and from_hms_nano results are dereferenced unchecked, so these fixed values must
// stay valid; mod is that local time at UTC-5, tagged with the New_York zone name.
HDict make_point() {
  const Date date = *Date::from_ymd(2024, 3, 1);
  const Time time = *Time::from_hms_nano(14, 30, 5, 0);
  HDict d;
  d.set("id", Kind(HRef("dat1")));
  d.set("dis", Kind("AHU-1 Discharge Air Temp"));
  d.set("point", Kind(Marker{}));
  d.set("sensor", Kind(Marker{}));
  d.set("curVal", Kind(Number(72, "°F")));
  d.set("equipRef", Kind(HRef("ahu1")));
  d.set("siteRef", Kind(HRef("site1")));
  d.set("mod", Kind(HDateTime(OffsetDateTime::from_local(date, time, -5 * 3600), "New_York")));
  return d;
}

// Prints the converted value when units::convert succeeds, otherwise the error's text.
void show_conversion(double val, const char* from, const char* to) {
  auto r = units::convert(val, from, to);
  if (r)
    fmt::print("  {} {} = {} {}\n", display(Number(val)), from, display(Number(*r)), to);
  else
    fmt::print("  {} {} -> {}: {}\n", display(Number(val)), from, to, r.error().to_string());
}

}  // namespace

int main() {
  HGrid grid;
  grid.meta.set("ver", Kind("3.0"));
  // The columns cover only some tags; rows also set tags such as area, geoCoord and tz that have
  // no column here.
  for (const char* col : {"id", "dis", "site", "equip", "point", "siteRef", "equipRef", "curVal"})
    grid.cols.emplace_back(col);
  grid.rows.push_back(make_site());
  grid.rows.push_back(make_ahu());
  grid.rows.push_back(make_point());

  // The whole grid is shown first, then each row alone, labelled by its dis or by "(no dis)" when
  // it has none.
  fmt::print("{}\n", display(Kind(grid)));
  for (const HDict& row : grid.rows) {
    auto dis = row.dis();
    fmt::print("  {} -> {}\n", dis ? std::string(*dis) : std::string("(no dis)"), display(row));
  }

  fmt::print("Unit conversions:\n");
  show_conversion(72, "°F", "°C");
  show_conversion(1, "km", "ft");
  // °F and kW measure different quantities, so this pair exercises the error line of
  // show_conversion.
  show_conversion(72, "°F", "kW");
  return 0;
}
