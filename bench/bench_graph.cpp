// Entity graph throughput on the generated 100,000-entity grid (gen_grid.hpp:
// 50 sites, 5,000 equips, 94,950 points): bulk loading, adds with change
// records, updates, and filter reads, both uncached (every iteration misses
// the query cache) and served from the query cache.  Items are entities
// stored or updated, and for reads entities returned.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gen_grid.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "quillet/graph/walks.hpp"

namespace {

using quillet::data::HDict;
using quillet::graph::EntityGraph;
using quillet::kinds::Kind;
using quillet::kinds::Number;

const EntityGraph& graph_100k() {
  static const EntityGraph g = *EntityGraph::from_grid(gen_grid::entity_grid_100k());
  return g;
}

// Bulk load of the rows (copied outside the timed region) with the CSR
// rebuild; the graph is dropped outside it too.
void bulk_load(benchmark::State& state, const std::vector<HDict>& rows) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<HDict> copy = rows;
    state.ResumeTiming();
    EntityGraph g;
    for (HDict& d : copy) benchmark::DoNotOptimize(g.add_bulk(std::move(d)));
    g.rebuild_csr();
    state.PauseTiming();
    { EntityGraph drop = std::move(g); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}

void BM_GraphAddBulk100k(benchmark::State& state) {
  bulk_load(state, gen_grid::entity_grid_100k().rows);
}
BENCHMARK(BM_GraphAddBulk100k)->Unit(benchmark::kMillisecond);

// The same bulk load for 1,000,000 entities (the grid is made once).
void BM_GraphAddBulk1M(benchmark::State& state) {
  static const quillet::data::HGrid grid = gen_grid::entity_grid(1000000);
  bulk_load(state, grid.rows);
}
BENCHMARK(BM_GraphAddBulk1M)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_GraphAdd100k(benchmark::State& state) {
  const auto& rows = gen_grid::entity_grid_100k().rows;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<HDict> copy = rows;
    state.ResumeTiming();
    EntityGraph g;
    for (HDict& d : copy) benchmark::DoNotOptimize(g.add(std::move(d)));
    state.PauseTiming();
    { EntityGraph drop = std::move(g); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_GraphAdd100k)->Unit(benchmark::kMillisecond);

// Updates of curVal on 10,000 points of the 100k graph (value index moves,
// no edge change), then of equipRef (edges re-recorded in the CSR patch),
// then of kind between two texts that ~95,000 points share (value-index
// removals from long lists).
void BM_GraphUpdate(benchmark::State& state) {
  auto g = *EntityGraph::from_grid(gen_grid::entity_grid_100k());
  const bool refs = state.range(0) == 1;
  const bool kind = state.range(0) == 2;
  std::vector<std::string> ids;
  for (size_t i = 1; ids.size() < 10000; ++i)
    if (i % 20 != 0) ids.push_back("p." + std::to_string(i));
  double v = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < ids.size(); ++k) {
      HDict ch;
      if (kind)
        ch.set("kind", Kind(((k + static_cast<size_t>(v)) % 2) ? "Number" : "Bool"));
      else if (refs)
        ch.set("equipRef", Kind(quillet::kinds::HRef("e." + std::to_string((k + static_cast<size_t>(v)) % 5000))));
      else
        ch.set("curVal", Kind(Number(v + static_cast<double>(k), std::string("\u00b0F"))));
      benchmark::DoNotOptimize(g.update(ids[k], std::move(ch)));
    }
    v += 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
  state.SetLabel(kind ? "kind" : refs ? "equipRef" : "curVal");
}
BENCHMARK(BM_GraphUpdate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One equipRef change followed by one reverse lookup through the CSR copy
// and its patch: the cost of keeping the copy current, rebuilds included,
// spread over the changes that cause them.  Items are change+lookup pairs.
void BM_GraphUpdateRefThenRefsTo(benchmark::State& state) {
  auto g = *EntityGraph::from_grid(gen_grid::entity_grid_100k());
  std::vector<std::string> ids;
  for (size_t i = 1; ids.size() < 10000; ++i)
    if (i % 20 != 0) ids.push_back("p." + std::to_string(i));
  size_t k = 0;
  for (auto _ : state) {
    HDict ch;
    const std::string equip = "e." + std::to_string((k * 7) % 5000);
    ch.set("equipRef", Kind(quillet::kinds::HRef(equip)));
    benchmark::DoNotOptimize(g.update(ids[k % ids.size()], std::move(ch)));
    benchmark::DoNotOptimize(quillet::graph::walks::refs_to(g, equip, std::nullopt));
    ++k;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_GraphUpdateRefThenRefsTo)->Unit(benchmark::kMicrosecond);

const char* const kFilters[] = {
    "site",                                   // tag bitmap, 50 hits
    "point and sensor",                       // bitmap intersection, 63k hits
    "not sensor",                             // negation
    "equipRef == @e.77",                      // ref adjacency, 19 hits
    "siteRef == @s.3 and point",              // ref adjacency and tag
    "curVal > 170\u00b0F",                     // value index range
    "curVal >= 60\u00b0F and curVal < 61\u00b0F", // two value-index ranges
    "dis == \"AHU-42\"",                      // value index equality on text
    "id == @p.54321",                         // one probe of the id map
    "equipRef->dis == \"AHU-42\"",            // path, planned by the equipRef tag
    "point and equipRef->siteRef->dis == \"Site 7\"",  // two-hop path
};

// Every iteration misses the query cache: an empty update between
// iterations moves the version and empties the cache.
void BM_GraphReadUncached(benchmark::State& state) {
  auto g = *EntityGraph::from_grid(gen_grid::entity_grid_100k());
  const char* f = kFilters[state.range(0)];
  size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)g.update("s.0", HDict());
    state.ResumeTiming();
    auto r = g.read_all(f, 0);
    items += r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.SetLabel(f);
}
BENCHMARK(BM_GraphReadUncached)->DenseRange(0, 10)->Unit(benchmark::kMicrosecond);

// The same reads answered from the query cache.
void BM_GraphReadCached(benchmark::State& state) {
  const EntityGraph& g = graph_100k();
  const char* f = kFilters[state.range(0)];
  (void)g.read_all(f, 0);
  size_t items = 0;
  for (auto _ : state) {
    auto r = g.read_all(f, 0);
    items += r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.SetLabel(f);
}
BENCHMARK(BM_GraphReadCached)->DenseRange(0, 10)->Unit(benchmark::kMicrosecond);

// A limited read (never cached, never on the pool) and a grid export.
void BM_GraphReadLimit100(benchmark::State& state) {
  const EntityGraph& g = graph_100k();
  for (auto _ : state) {
    auto r = g.read_all("point and curVal > 100\u00b0F", 100);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
}
BENCHMARK(BM_GraphReadLimit100)->Unit(benchmark::kMicrosecond);

void BM_GraphToGrid100k(benchmark::State& state) {
  const EntityGraph& g = graph_100k();
  for (auto _ : state) {
    auto r = g.to_grid("");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.len()));
}
BENCHMARK(BM_GraphToGrid100k)->Unit(benchmark::kMillisecond);

// Hierarchy walks below site s.0 of the 100k graph (2,000 entities: points
// name the site and their equip, so the tree holds each point twice).
// Items are nodes given.
void BM_GraphSubtreeSite(benchmark::State& state) {
  const EntityGraph& g = graph_100k();
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto r = quillet::graph::walks::subtree(g, "s.0", 10);
    nodes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nodes));
}
BENCHMARK(BM_GraphSubtreeSite)->Unit(benchmark::kMicrosecond);

void BM_GraphHierarchyTreeSite(benchmark::State& state) {
  const EntityGraph& g = graph_100k();
  for (auto _ : state) {
    auto r = quillet::graph::walks::hierarchy_tree(g, "s.0", 10);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GraphHierarchyTreeSite)->Unit(benchmark::kMicrosecond);

// A layered graph whose paths double with each layer: the time to build the
// tree up to the node limit and refuse it.
void BM_GraphHierarchyTreeLimit(benchmark::State& state) {
  EntityGraph g;
  (void)g.add(HDict::from_entries({{"id", Kind(quillet::kinds::HRef("top"))}}));
  for (int k = 1; k <= 24; ++k) {
    for (int j = 0; j < 2; ++j) {
      auto up = [&](int side) {
        return Kind(quillet::kinds::HRef(k == 1 ? std::string("top")
                                                : "n" + std::to_string(k - 1) + "_" + std::to_string(side)));
      };
      (void)g.add(HDict::from_entries({{"id", Kind(quillet::kinds::HRef("n" + std::to_string(k) + "_" +
                                                                       std::to_string(j)))},
                                       {"aRef", up(0)},
                                       {"bRef", up(1)}}));
    }
  }
  for (auto _ : state) {
    auto r = quillet::graph::walks::hierarchy_tree(g, "top", 1000);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * quillet::graph::walks::kMaxWalkNodes));
}
BENCHMARK(BM_GraphHierarchyTreeLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
