// Xeto load time (lex + parse + resolve): the standard libraries that load,
// and a generated library source of about 1 MB.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quillet/embedded.hpp"
#include "quillet/xeto/loader.hpp"

using namespace quillet::xeto;

namespace {

// About 1 MB of specs in the style of the standard libraries: doc comments,
// bases in the same library, marker, typed, optional, query and nested slots,
// meta lists and defaults.
std::string generated_source() {
  std::string s = "pragma: Lib <version: \"1.0\", doc: \"generated\">\n\n";
  for (int i = 0; s.size() < 1'000'000; ++i) {
    s += "// Spec number " + std::to_string(i) + " of the generated library\n";
    s += "// with a second doc line\n";
    // Each spec after the first takes the one before it as its base, giving one chain back to
    // Gen0, whose base is Dict; e.g. Gen5 extends Gen4.
    s += "Gen" + std::to_string(i) + ": " + (i == 0 ? std::string("Dict") : "Gen" + std::to_string(i - 1));
    s += " <abstract, label: \"gen\", count: " + std::to_string(i) + "kW> {\n";
    s += "  site\n  equip?\n  dis: Str? <pattern: \"[a-z]+\">\n";
    // The ref slot names spec i/2, which is never after spec i, so each referenced name is already
    // defined; e.g. Gen7 refers to Gen3.
    s += "  ref: Gen" + std::to_string(i / 2) + "\n";
    s += "  points: Query<of:Point, via:\"equipRef+\">\n";
    s += "  scale: Number 1.5\n  access: Str \"rw\"\n";
    s += "  nested: Dict {\n    inner\n    value: Number <minVal: 0, maxVal: 100>\n  }\n";
    s += "}\n\n";
  }
  return s;
}

void BM_LoadStandardXeto(benchmark::State& state) {
  const std::string_view equips = quillet::embedded::xeto_source("ph.equips");
  const std::string_view protocols = quillet::embedded::xeto_source("ph.protocols");
  size_t specs = 0;
  for (auto _ : state) {
    // known starts empty on each pass, so ph.equips always loads with no libraries known; its
    // name, dependencies and spec names are then registered so ph.protocols can resolve against
    // them.
    std::vector<loader::KnownLib> known;
    auto a = loader::load_xeto_source(equips, "ph.equips", known);
    if (!a) state.SkipWithError("ph.equips failed");
    loader::KnownLib k{a->name, a->depends, {}};
    for (const auto& s : a->specs) k.names.push_back(s.name);
    known.push_back(std::move(k));
    auto b = loader::load_xeto_source(protocols, "ph.protocols", known);
    if (!b) state.SkipWithError("ph.protocols failed");
    // specs keeps the count from the last pass, which the items-processed figure below multiplies
    // by the iteration count.
    specs = a->specs.size() + b->specs.size();
    benchmark::DoNotOptimize(specs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(equips.size() + protocols.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * specs));
  state.SetLabel("ph.equips + ph.protocols (6,366 bytes, 23 specs)");
}
BENCHMARK(BM_LoadStandardXeto);

void BM_LoadGeneratedXeto1MB(benchmark::State& state) {
  const std::string src = generated_source();
  size_t specs = 0;
  for (auto _ : state) {
    // The generated library loads with no known libraries.
    auto r = loader::load_xeto_source(src, "gen", {});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    specs = r->specs.size();
    // Handing the spec array's address to DoNotOptimize keeps the load from being dropped as
    // unused.
    benchmark::DoNotOptimize(r->specs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(src.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * specs));
  state.SetLabel(std::to_string(src.size()) + " bytes, " + std::to_string(specs) + " specs");
}
BENCHMARK(BM_LoadGeneratedXeto1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
