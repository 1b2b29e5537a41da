// Trio throughput: writing and reading the generated 100,000-row entity grid
// (gen_grid.hpp), and reading the carried standard def text.

#include <benchmark/benchmark.h>

#include <string>

#include "gen_grid.hpp"
#include "quillet/codecs/trio.hpp"
#include "quillet/embedded.hpp"

namespace {

using quillet::data::HGrid;

// Row count that the decode benchmark checks its result against; it assumes the shared 100k grid
// has exactly this many rows.
constexpr size_t kRows = 100000;

const HGrid& grid() { return gen_grid::entity_grid_100k(); }

// Encoded once and kept in a function-local static, so the decode benchmark's timed loop never
// pays for producing its input; the result is dereferenced without a check, so an encode failure
// is not handled here.
const std::string& grid_text() {
  static const std::string t = *quillet::codecs::trio::encoder::encode_grid(grid());
  return t;
}

void BM_TrioEncodeGrid100k(benchmark::State& state) {
  const HGrid& g = grid();
  // Overwritten each iteration; every iteration encodes the same grid, so the last size holds for
  // all of them when computing bytes per second.
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = quillet::codecs::trio::encoder::encode_grid(g);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["rows"] = static_cast<double>(g.rows.size());
}

void BM_TrioDecodeGrid100k(benchmark::State& state) {
  const std::string& text = grid_text();
  size_t rows = 0;
  for (auto _ : state) {
    HGrid g = quillet::codecs::trio::parser::decode_grid(text);
    rows = g.rows.size();
    benchmark::DoNotOptimize(g);
  }
  // Checked once after the loop, on the row count of the last decode only.
  if (rows != kRows) state.SkipWithError("row count mismatch");
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

void BM_TrioDecodeStandardDefs(benchmark::State& state) {
  const std::string_view text = quillet::embedded::defs_trio();
  size_t rows = 0;
  for (auto _ : state) {
    HGrid g = quillet::codecs::trio::parser::decode_grid(text);
    rows = g.rows.size();
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  // Row count from the last decode, reported as a counter rather than checked against a fixed
  // number.
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_TrioEncodeGrid100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrioDecodeGrid100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrioDecodeStandardDefs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
