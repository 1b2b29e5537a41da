// Snapshot file throughput on the generated 100,000-entity graph
// (gen_grid.hpp): writing a snapshot (copy under the lock, Zinc encoding,
// zstd level 3, checksum, file write with fsync and rename, rotation) and
// loading one (checksum, bounded decompression, UTF-8 check, Zinc decoding,
// bulk add, CSR rebuild).  Bytes per second count the Zinc text (the
// uncompressed payload); "entities/s" counts entities; the file size is
// shown as "file_bytes".

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gen_grid.hpp"
#include "quillet/codecs/zinc.hpp"
#include "quillet/graph/snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::graph::EntityGraph;
using quillet::graph::shared::SharedGraph;
using namespace quillet::graph::snapshot;

const SharedGraph& source_graph() {
  static const SharedGraph g{*EntityGraph::from_grid(gen_grid::entity_grid(100000))};
  return g;
}

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "bench-snapshot-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// The file of one write and the length of its Zinc text.
struct Sample {
  std::string bytes;
  size_t text_size = 0;
  size_t entities = 0;
};

const Sample& sample() {
  static const Sample s = [] {
    Sample out;
    auto path = SnapshotWriter(bench_dir() / "sample", 1, 3).write(source_graph());
    std::ifstream in(*path, std::ios::binary);
    out.bytes.assign(std::istreambuf_iterator<char>(in), {});
    SnapshotMeta meta;
    auto text = detail::open_payload(
        std::span(reinterpret_cast<const uint8_t*>(out.bytes.data()), out.bytes.size()),
        kMaxDecompressed, meta);
    out.text_size = text->size();
    out.entities = meta.entity_count;
    return out;
  }();
  return s;
}

void set_rates(benchmark::State& state) {
  const Sample& s = sample();
  state.SetBytesProcessed(static_cast<int64_t>(s.text_size * state.iterations()));
  state.counters["entities/s"] = benchmark::Counter(
      static_cast<double>(s.entities * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["file_bytes"] = static_cast<double>(s.bytes.size());
  state.counters["zinc_bytes"] = static_cast<double>(s.text_size);
}

void BM_SnapshotWrite100k(benchmark::State& state) {
  const SharedGraph& g = source_graph();
  (void)sample();
  SnapshotWriter writer(bench_dir() / "write", 2, 3);
  for (auto _ : state) {
    auto path = writer.write(g);
    if (!path) state.SkipWithError(path.error().to_string().c_str());
    benchmark::DoNotOptimize(path);
  }
  set_rates(state);
}

void BM_SnapshotLoad100k(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    state.PauseTiming();
    SharedGraph target{EntityGraph()};
    state.ResumeTiming();
    auto meta = SnapshotReader::load_from_bytes(std::string_view(s.bytes), "bench", target);
    if (!meta) state.SkipWithError(meta.error().to_string().c_str());
    benchmark::DoNotOptimize(meta);
    state.PauseTiming();
    { SharedGraph drop = std::move(target); }  // freeing the graph is not timed
    state.ResumeTiming();
  }
  set_rates(state);
}

}  // namespace

BENCHMARK(BM_SnapshotWrite100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotLoad100k)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
