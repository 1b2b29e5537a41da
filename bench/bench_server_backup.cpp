// Backup and restore of the server's entities on the generated
// 100,000-entity graph (gen_grid.hpp), without the network: the backup body
// (copy under the lock, JSON version 4 encoding, size check) and a restore
// of that body into an empty graph (JSON decoding, one add per row) or into
// the graph it came from (one merge per row). Bytes per second count the
// JSON text; "backup_bytes" shows its size, from which the number of such
// entities that fit the restore limit follows.

#include <benchmark/benchmark.h>

#include "gen_grid.hpp"
#include "quillet/codecs/json.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "zelvane/ops/data.hpp"
#include "zelvane/ops/system.hpp"

namespace {

using quillet::graph::EntityGraph;
using quillet::graph::shared::SharedGraph;
using zelvane::state::AppState;

std::unique_ptr<AppState> make_state(SharedGraph g) {
  return std::make_unique<AppState>(std::move(g), quillet::ontology::DefNamespace(),
                                    zelvane::auth::AuthManager::empty(),
                                    zelvane::actions::ActionRegistry(),
                                    zelvane::federation::Federation());
}

const AppState& source() {
  static const auto s = make_state(SharedGraph(*EntityGraph::from_grid(gen_grid::entity_grid(100000))));
  return *s;
}

const std::string& body() {
  static const std::string b = *zelvane::ops::system::backup_body(source());
  return b;
}

void restore_into(const AppState& state) {
  auto grid = quillet::codecs::JSON4.decode_grid(body());
  for (std::size_t i = 0; i < grid->rows.size(); ++i) {
    if (grid->rows[i].id() == nullptr) continue;
    (void)zelvane::ops::data::store_row(state, std::move(grid->rows[i]), i);
  }
}

void BM_Backup(benchmark::State& st) {
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto b = zelvane::ops::system::backup_body(source());
    bytes = b->size();
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
  st.counters["backup_bytes"] = static_cast<double>(bytes);
  st.counters["entities/s"] = benchmark::Counter(100000.0 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond);

void BM_RestoreIntoEmpty(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto target = make_state(SharedGraph(EntityGraph()));
    st.ResumeTiming();
    restore_into(*target);
  }
  st.SetBytesProcessed(static_cast<int64_t>(body().size()) * st.iterations());
  st.counters["entities/s"] = benchmark::Counter(100000.0 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RestoreIntoEmpty)->Unit(benchmark::kMillisecond);

void BM_RestoreOverItself(benchmark::State& st) {
  for (auto _ : st) restore_into(source());
  st.SetBytesProcessed(static_cast<int64_t>(body().size()) * st.iterations());
  st.counters["entities/s"] = benchmark::Counter(100000.0 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RestoreOverItself)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
