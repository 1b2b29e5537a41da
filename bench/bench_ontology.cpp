// Def namespace benchmarks: the standard load, and fit checks, entity
// validation and subtype tests over a fixed set of 100,000 generated entities.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "quillet/ontology/namespace.hpp"

namespace {

using quillet::data::HDict;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;
using quillet::ontology::DefNamespace;

constexpr size_t kEntities = 100'000;

// The namespace is loaded on the first call and held through a pointer that is never deleted, so
// it outlives every benchmark. A failed load aborts the process before any benchmark runs.
const DefNamespace& standard() {
  static const DefNamespace* ns = [] {
    auto r = DefNamespace::load_standard();
    if (!r) std::abort();
    return new DefNamespace(std::move(*r));
  }();
  return *ns;
}

// Entities shaped like a building model: sites, equips of several kinds and
// points, about one in ten missing a mandatory marker.
const std::vector<HDict>& entities() {
  // The fixed seed 42 makes the same 100,000 entities on every run, so results compare across
  // runs.
  static const std::vector<HDict>* all = [] {
    auto* out = new std::vector<HDict>();
    out->reserve(kEntities);
    std::mt19937 rng(42);
    const std::array<std::vector<const char*>, 8> shapes = {{
        {"site"},
        {"equip", "ahu"},
        {"equip", "meter", "elec"},
        {"equip", "vav"},
        {"point", "sensor", "temp", "air"},
        {"point", "cmd", "fan"},
        {"space", "floor"},
        {"device", "network"},
    }};
    for (size_t i = 0; i < kEntities; ++i) {
      // Each entity takes one of the eight shapes, chosen by rng() % 8.
      const auto& shape = shapes[rng() % shapes.size()];
      HDict d;
      d.set("id", HRef("e" + std::to_string(i)));
      d.set("dis", Kind("Entity " + std::to_string(i)));
      // rng() is always called here before the size test, so the random sequence does not depend
      // on the shape. A single-tag shape such as site never loses its tag. A dropped equip/ahu
      // entity keeps only ahu.
      bool drop_first = rng() % 10 == 0 && shape.size() > 1;
      for (size_t k = drop_first ? 1 : 0; k < shape.size(); ++k) d.set(shape[k], Marker{});
      // The area value is a whole number from 0 to 999.
      d.set("area", Number(double(rng() % 1000), "ft²"));
      out->push_back(std::move(d));
    }
    return out;
  }();
  return *all;
}

// Entity i is checked against kTypes[i % 8]. Shapes are random, so the type checked is unrelated
// to the entity's own tags.
const std::array<const char*, 8> kTypes = {"site", "ahu", "meter", "vav",
                                           "point", "equip", "space", "device"};

void BM_LoadStandard(benchmark::State& state) {
  for (auto _ : state) {
    auto ns = DefNamespace::load_standard();
    benchmark::DoNotOptimize(ns);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("loads (719 defs + standard Xeto)");
}
BENCHMARK(BM_LoadStandard)->Unit(benchmark::kMillisecond);

void BM_FitsWarm(benchmark::State& state) {
  const auto& ns = standard();
  const auto& es = entities();
  // One fit per type on the first entity is made before timing, so the timed passes run with those
  // lookups already made.
  for (auto* t : kTypes) benchmark::DoNotOptimize(ns.fits(es[0], t));  // warm the cache
  for (auto _ : state) {
    size_t hits = 0;
    for (size_t i = 0; i < es.size(); ++i) hits += ns.fits(es[i], kTypes[i % kTypes.size()]);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(es.size()));
  state.SetLabel("fit checks over 100k entities");
}
// This runs twice, with one and with four threads. Each thread makes its own full pass over the
// shared namespace and entities, and real time is reported instead of CPU time.
BENCHMARK(BM_FitsWarm)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();

void BM_FitsExplain(benchmark::State& state) {
  const auto& ns = standard();
  const auto& es = entities();
  for (auto _ : state) {
    size_t n = 0;
    // The sizes of the explanations are summed only so that the work is used. A fitting entity
    // adds its explanation's size, which may be zero.
    for (size_t i = 0; i < es.size(); ++i) n += ns.fits_explain(es[i], kTypes[i % kTypes.size()]).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(es.size()));
  state.SetLabel("fits_explain over 100k entities");
}
BENCHMARK(BM_FitsExplain)->Unit(benchmark::kMillisecond);

void BM_ValidateEntity(benchmark::State& state) {
  const auto& ns = standard();
  const auto& es = entities();
  for (auto _ : state) {
    size_t n = 0;
    // The lengths of the returned lists are summed, so n is the total count of entries returned
    // for all 100,000 entities.
    for (const auto& e : es) n += ns.validate_entity(e).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(es.size()));
  state.SetLabel("validate_entity over 100k entities");
}
BENCHMARK(BM_ValidateEntity)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();

void BM_IsA(benchmark::State& state) {
  const auto& ns = standard();
  const auto& es = entities();
  const std::array<const char*, 4> supers = {"equip", "entity", "marker", "point"};
  for (auto _ : state) {
    size_t hits = 0;
    for (size_t i = 0; i < es.size(); ++i)
      hits += ns.is_a(kTypes[i % kTypes.size()], supers[(i / 8) % supers.size()]);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(es.size()));
  state.SetLabel("is_a over 100k type pairs");
}
BENCHMARK(BM_IsA)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
