// Binary grid format throughput on the generated 100,000-row entity grid
// (gen_grid.hpp): whole byte strings (zstd-compressed) and the raw payload
// alone.  Bytes per second are counted over the uncompressed payload (18 MB
// here) for all four, so that they compare with the text codecs; the size of
// the compressed byte string is shown as "hbf_bytes".

#include <benchmark/benchmark.h>

#include <string>

#include "gen_grid.hpp"
#include "quillet/codecs/hbf.hpp"

namespace {

namespace hbf = quillet::codecs::hbf;
using quillet::data::HGrid;

constexpr size_t kRows = 100000;

const HGrid& grid() { return gen_grid::entity_grid_100k(); }

const hbf::Bytes& encoded() {
  static const hbf::Bytes b = *hbf::encode_grid(grid());
  return b;
}

const hbf::Bytes& raw_payload() {
  static const hbf::Bytes b = [] {
    hbf::Bytes p;
    hbf::write_grid(p, grid());
    return p;
  }();
  return b;
}

void set_rates(benchmark::State& state, size_t bytes, size_t rows) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows * state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}

void BM_HbfEncodeGrid100k(benchmark::State& state) {
  const HGrid& g = grid();
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = hbf::encode_grid(g);
    bytes = b->size();
    benchmark::DoNotOptimize(b);
  }
  set_rates(state, raw_payload().size(), g.rows.size());
  state.counters["hbf_bytes"] = static_cast<double>(bytes);
}

void BM_HbfDecodeGrid100k(benchmark::State& state) {
  const hbf::Bytes& b = encoded();
  size_t rows = 0;
  for (auto _ : state) {
    auto g = hbf::decode_grid(b);
    rows = g->rows.size();
    benchmark::DoNotOptimize(g);
  }
  if (rows != kRows) state.SkipWithError("row count mismatch");
  set_rates(state, raw_payload().size(), rows);
  state.counters["hbf_bytes"] = static_cast<double>(b.size());
}

// Reading only: each decoded grid is freed outside the timed region, as in
// the Zinc and JSON read benchmarks.
void BM_HbfDecodeGrid100kReadOnly(benchmark::State& state) {
  const hbf::Bytes& b = encoded();
  size_t rows = 0;
  for (auto _ : state) {
    auto g = hbf::decode_grid(b);
    rows = g->rows.size();
    benchmark::DoNotOptimize(g);
    state.PauseTiming();
    g = HGrid();
    state.ResumeTiming();
  }
  if (rows != kRows) state.SkipWithError("row count mismatch");
  set_rates(state, raw_payload().size(), rows);
}

void BM_HbfWritePayload100k(benchmark::State& state) {
  const HGrid& g = grid();
  size_t bytes = 0;
  hbf::Bytes p;  // reused, as encode_grid reuses its payload buffer
  for (auto _ : state) {
    p.clear();
    hbf::write_grid(p, g);
    bytes = p.size();
    benchmark::DoNotOptimize(p);
  }
  set_rates(state, bytes, g.rows.size());
}

// With `read_only`, each grid is freed outside the timed region.
void read_payload(benchmark::State& state, bool read_only) {
  const hbf::Bytes& p = raw_payload();
  size_t rows = 0;
  for (auto _ : state) {
    hbf::Reader r(p);
    auto g = r.read_grid();
    rows = g->rows.size();
    benchmark::DoNotOptimize(g);
    if (read_only) {
      state.PauseTiming();
      g = HGrid();
      state.ResumeTiming();
    }
  }
  if (rows != kRows) state.SkipWithError("row count mismatch");
  set_rates(state, p.size(), rows);
}

void BM_HbfReadPayload100k(benchmark::State& state) { read_payload(state, false); }

// Reading only, from the raw payload (no decompression).
void BM_HbfReadPayload100kReadOnly(benchmark::State& state) { read_payload(state, true); }
BENCHMARK(BM_HbfReadPayload100kReadOnly)->Unit(benchmark::kMillisecond);

// Decompression alone, into a reused buffer as decode_grid does.
void BM_HbfDecompressOnly100k(benchmark::State& state) {
  const hbf::Bytes& b = encoded();
  hbf::Bytes out;
  for (auto _ : state) {
    auto n = hbf::detail::decompress_into(hbf::ByteView(b).subspan(5), hbf::kMaxDecompressed, out);
    benchmark::DoNotOptimize(n);
  }
  set_rates(state, raw_payload().size(), kRows);
}
BENCHMARK(BM_HbfDecompressOnly100k)->Unit(benchmark::kMillisecond);

// The floor of any reader: building the grid's values afresh (every row's
// entries copied into a new dict) without reading anything.
void BM_BuildRowsOnly100k(benchmark::State& state) {
  const HGrid& src = grid();
  for (auto _ : state) {
    HGrid g;
    g.rows.reserve(src.rows.size());
    for (const auto& r : src.rows) {
      std::vector<quillet::data::HDict::Entry> e(r.begin(), r.end());
      g.rows.push_back(quillet::data::HDict::from_entries(std::move(e)));
    }
    benchmark::DoNotOptimize(g);
    state.PauseTiming();
    g = HGrid();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildRowsOnly100k)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_HbfEncodeGrid100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HbfDecodeGrid100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HbfDecodeGrid100kReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HbfWritePayload100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HbfReadPayload100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
