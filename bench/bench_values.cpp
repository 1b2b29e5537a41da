// Value model throughput: entity-sized dicts, a 100,000-row grid and unit
// conversion.
//
// Fixed workloads:
//   BM_DictBuild / BM_DictFromEntries  one entity dict of 12 mixed tags per item
//   BM_DictCopy / BM_DictEqual / BM_DictGet   on that dict
//   BM_GridBuild / BM_GridCopy / BM_GridEqual  100,000 entity rows (items = rows)
//   BM_UnitConvert   a fixed cycle of 8 conversions (items = conversions)

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <utility>

#include "quillet/kinds/kind.hpp"
#include "quillet/kinds/units.hpp"

using namespace quillet::kinds;
using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;

namespace {

// Shared by the grid builders and by every items-per-second count below, so changing it rescales
// all grid figures together.
constexpr size_t kGridRows = 100'000;

std::string cat(const char* prefix, int n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// Only the second varies with i (i % 60, so i = 75 gives second 15); the date and the fixed offset
// of -5 * 3600 = -18000 seconds are the same for every entity.
HDateTime mod_time(int i) {
  const Date d = *Date::from_ymd(2024, 3, 1);
  const Time t = *Time::from_hms_nano(14, 30, i % 60, 0);
  return HDateTime(OffsetDateTime::from_local(d, t, -5 * 3600), "New_York");
}

// One point entity: 12 tags of mixed kinds.
HDict entity(int i) {
  // Values depend on i: the display name cycles over 97 zones, and curVal is 68 + (i % 10) * 0.5,
  // so i = 7 gives 71.5. Integer division makes ten consecutive points share an equipRef and a
  // thousand share a siteRef.
  HDict d;
  d.set("id", Kind(HRef(cat("p", i), cat("Point ", i))));
  d.set("dis", Kind(cat("Zone ", i % 97) + " Temp"));
  d.set("point", Kind(Marker{}));
  d.set("sensor", Kind(Marker{}));
  d.set("temp", Kind(Marker{}));
  d.set("his", Kind(Marker{}));
  d.set("kind", Kind("Number"));
  d.set("unit", Kind("°F"));
  d.set("curVal", Kind(Number(68.0 + (i % 10) * 0.5, "°F")));
  d.set("equipRef", Kind(HRef(cat("e", i / 10))));
  d.set("siteRef", Kind(HRef(cat("s", i / 1000))));
  d.set("mod", Kind(mod_time(i)));
  return d;
}

// Builds the same 12 tags with the same values as entity(), in the same order, so BM_DictBuild and
// BM_DictFromEntries compare two ways of building one dict; a change to either must be mirrored in
// the other.
std::vector<HDict::Entry> entity_entries(int i) {
  std::vector<HDict::Entry> e;
  e.reserve(12);
  e.emplace_back("id", Kind(HRef(cat("p", i), cat("Point ", i))));
  e.emplace_back("dis", Kind(cat("Zone ", i % 97) + " Temp"));
  e.emplace_back("point", Kind(Marker{}));
  e.emplace_back("sensor", Kind(Marker{}));
  e.emplace_back("temp", Kind(Marker{}));
  e.emplace_back("his", Kind(Marker{}));
  e.emplace_back("kind", Kind("Number"));
  e.emplace_back("unit", Kind("°F"));
  e.emplace_back("curVal", Kind(Number(68.0 + (i % 10) * 0.5, "°F")));
  e.emplace_back("equipRef", Kind(HRef(cat("e", i / 10))));
  e.emplace_back("siteRef", Kind(HRef(cat("s", i / 1000))));
  e.emplace_back("mod", Kind(mod_time(i)));
  return e;
}

// The column list matches the tag names set by entity(), so each row fills every column.
HGrid build_grid(size_t rows) {
  HGrid g;
  g.meta.set("ver", Kind("3.0"));
  for (const char* c : {"id", "dis", "point", "sensor", "temp", "his", "kind", "unit", "curVal",
                        "equipRef", "siteRef", "mod"})
    g.cols.emplace_back(c);
  g.rows.reserve(rows);
  for (size_t i = 0; i < rows; ++i) g.rows.push_back(entity(static_cast<int>(i)));
  return g;
}

// Built once on first use, so the copy and equality benchmarks exclude construction from their
// timing.
const HGrid& shared_grid() {
  static const HGrid g = build_grid(kGridRows);
  return g;
}

void BM_DictBuild(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // The mask cycles i through 0..1023, so iteration 1025 rebuilds entity 1 and string sizes stay
    // bounded.
    HDict d = entity(i++ & 1023);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictBuild);

// A dict of state.range(0) tags built one set at a time with the names out
// of order (descending, so every name lands in front of the others), then
// emptied one removal at a time from the front; items are changes.
void BM_DictLargeOneAtATime(benchmark::State& state) {
  // Offsetting by 1000000 gives every name the same length, so text order matches numeric order
  // (tag1000009 before tag1000010), which keeps the descending insertion truly front-first.
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  names.reserve(n);
  for (int i = 0; i < n; ++i) names.push_back("tag" + std::to_string(1000000 + i));
  for (auto _ : state) {
    HDict d;
    for (int i = n - 1; i >= 0; --i) d.set(names[i], Kind(Number(i)));
    benchmark::DoNotOptimize(d.size());
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(d.remove_tag(names[i]));
  }
  // Each iteration makes n sets and n removals, hence 2 * n items.
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(BM_DictLargeOneAtATime)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DictFromEntries(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    HDict d = HDict::from_entries(entity_entries(i++ & 1023));
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictFromEntries);

void BM_DictCopy(benchmark::State& state) {
  // Built outside the loop so that only the copy is timed.
  const HDict src = entity(42);
  for (auto _ : state) {
    HDict copy = src;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictCopy);

void BM_DictEqual(benchmark::State& state) {
  const HDict a = entity(42);
  // A second, separately built dict with equal content, so the comparison runs against distinct
  // storage instead of the same object.
  const HDict b = entity(42);
  for (auto _ : state) {
    bool eq = a == b;
    benchmark::DoNotOptimize(eq);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictEqual);

void BM_DictGet(benchmark::State& state) {
  const HDict d = entity(42);
  // "zzz" is not among the entity's tags, so with k & 3 cycling the four names, one lookup in four
  // is a miss.
  static constexpr std::array<std::string_view, 4> names{"curVal", "siteRef", "zzz", "dis"};
  size_t k = 0;
  for (auto _ : state) {
    const Kind* v = d.get(names[k++ & 3]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictGet);

void BM_GridBuild(benchmark::State& state) {
  for (auto _ : state) {
    HGrid g = build_grid(kGridRows);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kGridRows));
}
BENCHMARK(BM_GridBuild)->Unit(benchmark::kMillisecond);

void BM_GridCopy(benchmark::State& state) {
  const HGrid& src = shared_grid();
  for (auto _ : state) {
    HGrid copy = src;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kGridRows));
}
BENCHMARK(BM_GridCopy)->Unit(benchmark::kMillisecond);

void BM_GridEqual(benchmark::State& state) {
  const HGrid& a = shared_grid();
  // A full copy made before the loop, so each comparison walks two distinct grids of equal
  // content.
  const HGrid b = a;
  for (auto _ : state) {
    bool eq = a == b;
    benchmark::DoNotOptimize(eq);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kGridRows));
}
BENCHMARK(BM_GridEqual)->Unit(benchmark::kMillisecond);

void BM_UnitConvert(benchmark::State& state) {
  namespace u = quillet::kinds::units;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> pairs{{
      {"°F", "°C"},
      {"km", "ft"},
      {"kWh", "BTU"},
      {"psi", "kPa"},
      {"gal/min", "L/s"},
      {"fahrenheit", "kelvin"},
      {"hr", "sec"},
      {"ft²", "m²"},
  }};
  size_t k = 0;
  // The input value never changes; only the unit pair cycles, via k & 7 over the 8 entries.
  double v = 72.0;
  for (auto _ : state) {
    const auto& [from, to] = pairs[k++ & 7];
    auto r = u::convert(v, from, to);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnitConvert);

}  // namespace

BENCHMARK_MAIN();
