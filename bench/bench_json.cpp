// JSON v3 and v4 throughput on a generated 100,000-row entity grid
// (gen_grid.hpp): writing and reading the whole grid, reading both with the
// result freed inside the timed region and, as the Zinc and binary read
// benchmarks do, outside it ("ReadOnly").  Bytes processed are the bytes of
// the codec's text; items processed are rows.  As a reference, the same run
// times simdjson's plain DOM parse of the v4 text.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "gen_grid.hpp"
#include "quillet/codecs/json.hpp"

namespace {

using quillet::codecs::Codec;
using quillet::codecs::JSON3;
using quillet::codecs::JSON4;

const std::string& text_of(const Codec& c) {
  static const std::string v3 = *JSON3.encode_grid(gen_grid::entity_grid_100k());
  static const std::string v4 = *JSON4.encode_grid(gen_grid::entity_grid_100k());
  return &c == &JSON3 ? v3 : v4;
}

void count(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * gen_grid::entity_grid_100k().rows.size()));
}

void encode(benchmark::State& state, const Codec& c) {
  const auto& g = gen_grid::entity_grid_100k();
  const size_t bytes = text_of(c).size();
  for (auto _ : state) {
    auto text = c.encode_grid(g);
    benchmark::DoNotOptimize(text);
  }
  count(state, bytes);
}

// With `read_only`, each decoded grid is freed outside the timed region, as
// in the Zinc and binary read benchmarks.
void decode(benchmark::State& state, const Codec& c, bool read_only = false) {
  const std::string& text = text_of(c);
  for (auto _ : state) {
    auto g = c.decode_grid(text);
    if (!g || g->rows.size() != gen_grid::entity_grid_100k().rows.size())
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(g);
    if (read_only) {
      state.PauseTiming();
      g = quillet::data::HGrid();
      state.ResumeTiming();
    }
  }
  count(state, text.size());
}

void BM_Json3EncodeGrid100k(benchmark::State& s) { encode(s, JSON3); }
void BM_Json3DecodeGrid100k(benchmark::State& s) { decode(s, JSON3); }
void BM_Json4EncodeGrid100k(benchmark::State& s) { encode(s, JSON4); }
void BM_Json4DecodeGrid100k(benchmark::State& s) { decode(s, JSON4); }
void BM_Json3DecodeGrid100kReadOnly(benchmark::State& s) { decode(s, JSON3, true); }
void BM_Json4DecodeGrid100kReadOnly(benchmark::State& s) { decode(s, JSON4, true); }

// Reference: simdjson's DOM parse of the v4 text with a reused parser, no
// conversion to values.
void BM_SimdjsonDomParseJson4Text100k(benchmark::State& state) {
  const std::string& text = text_of(JSON4);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(text.data(), text.size(), true);
    if (doc.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  count(state, text.size());
}

// The same with a new parser each time, as the codecs use for documents over
// 8 MiB (the thread's own parser keeps its buffers only for smaller ones).
void BM_SimdjsonDomParseJson4TextFreshParser100k(benchmark::State& state) {
  const std::string& text = text_of(JSON4);
  for (auto _ : state) {
    simdjson::dom::parser parser;
    auto doc = parser.parse(text.data(), text.size(), true);
    if (doc.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  count(state, text.size());
}

BENCHMARK(BM_Json3EncodeGrid100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json3DecodeGrid100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json4EncodeGrid100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json4DecodeGrid100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json3DecodeGrid100kReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json4DecodeGrid100kReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomParseJson4Text100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomParseJson4TextFreshParser100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
