// Zinc throughput on a generated 100,000-row entity grid (gen_grid.hpp):
// writing the whole grid, writing it as header plus rows, and reading it.
// Bytes processed are the bytes of the Zinc text.

#include <benchmark/benchmark.h>

#include <string>

#include "gen_grid.hpp"
#include "quillet/codecs/zinc.hpp"

namespace {

namespace z = quillet::codecs::zinc;

const std::string& grid_text() {
  static const std::string t = *z::encode_grid(gen_grid::entity_grid_100k());
  return t;
}

void BM_ZincEncodeGrid100k(benchmark::State& state) {
  const auto& g = gen_grid::entity_grid_100k();
  const size_t bytes = grid_text().size();
  for (auto _ : state) {
    auto text = z::encode_grid(g);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ZincEncodeGrid100k)->Unit(benchmark::kMillisecond);

void BM_ZincEncodeStreamed100k(benchmark::State& state) {
  const auto& g = gen_grid::entity_grid_100k();
  const size_t bytes = grid_text().size();
  std::string piece;
  for (auto _ : state) {
    piece.clear();
    (void)z::encode_grid_header_to(piece, g);
    for (size_t i = 0; i < g.rows.size(); ++i) {
      (void)z::encode_grid_row_to(piece, g.cols, g.rows[i]);
      if (i % 500 == 499) piece.clear();  // the server sends pieces of 500 rows
    }
    benchmark::DoNotOptimize(piece);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ZincEncodeStreamed100k)->Unit(benchmark::kMillisecond);

// Reading only: each decoded grid is freed outside the timed region.
void BM_ZincDecodeGrid100k(benchmark::State& state) {
  const std::string& text = grid_text();
  for (auto _ : state) {
    auto g = z::decode_grid(text);
    if (!g) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(g);
    state.PauseTiming();
    g = quillet::data::HGrid();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZincDecodeGrid100k)->Unit(benchmark::kMillisecond);

// Reading and freeing the result, as a caller that drops each grid pays.
void BM_ZincDecodeAndFreeGrid100k(benchmark::State& state) {
  const std::string& text = grid_text();
  for (auto _ : state) {
    auto g = z::decode_grid(text);
    if (!g) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZincDecodeAndFreeGrid100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
