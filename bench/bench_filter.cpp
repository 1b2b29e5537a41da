// Filter and expression throughput: parsing typical filter texts, evaluating
// filters over the generated 100,000-entity set (gen_grid.hpp), with and
// without a ref resolver, and parsing and evaluating expressions.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "gen_grid.hpp"
#include "quillet/expr/eval.hpp"
#include "quillet/filter/eval.hpp"
#include "quillet/filter/parser.hpp"

namespace {

using quillet::data::HDict;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Number;

// The order of these eight texts matters. BM_FilterEval100k picks one by index through
// DenseRange(0, 7), so adding or removing an entry must change that range to match.
const std::vector<std::string>& typical_filters() {
  static const std::vector<std::string> f = {
      "site",
      "point and sensor",
      "equip and siteRef == @s.3",
      "point and curVal > 70\xC2\xB0""F and not sp",
      "dis == \"Discharge Air Temp 42\" or (equip and installed < 2020-01-01)",
      "point and equipRef->siteRef->site",
      "ph::Site or ph.equips::Ahu",
      "mod >= 2024-06-01T00:00:00-05:00 New_York and kind == \"Number\"",
  };
  return f;
}

// The rows are copied from the generated grid on the first call and shared by both eval
// benchmarks. That call happens before their timed loops, so generation is never timed.
const std::vector<HDict>& entities() {
  static const std::vector<HDict> rows = gen_grid::entity_grid_100k().rows;
  return rows;
}

void BM_FilterParseTypical(benchmark::State& state) {
  const auto& filters = typical_filters();
  // The total text length lets the rate be reported in bytes as well as in filters, counted over
  // one pass over all eight texts.
  size_t bytes = 0;
  for (const auto& f : filters) bytes += f.size();
  for (auto _ : state) {
    for (const auto& f : filters) {
      auto r = quillet::filter::parse_filter(f);
      if (!r) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(filters.size() * state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

// One filter over all 100,000 entities without a resolver.
void BM_FilterEval100k(benchmark::State& state) {
  const auto& filters = typical_filters();
  // range(0) selects the filter, which is parsed once outside the loop. Dereferencing the result
  // assumes the text parses.
  const auto node = *quillet::filter::parse_filter(filters[static_cast<size_t>(state.range(0))]);
  const auto& rows = entities();
  size_t hits = 0;
  for (auto _ : state) {
    // hits is reset on each pass, so the "matches" counter reports the matches of one pass over
    // the 100,000 rows rather than a running total.
    hits = 0;
    for (const auto& e : rows) hits += quillet::filter::matches(node, e) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows.size() * state.iterations()));
  state.counters["matches"] = static_cast<double>(hits);
  state.SetLabel(filters[static_cast<size_t>(state.range(0))]);
}

// A two-hop ref path through a hash-map resolver over the same entities.
void BM_FilterEvalResolver100k(benchmark::State& state) {
  const auto& rows = entities();
  // The map holds pointers into the static rows, which are never modified, so the pointers stay
  // valid for the whole run. Rows without an id are left out.
  std::unordered_map<std::string, const HDict*> by_id;
  for (const auto& e : rows) {
    if (const HRef* id = e.id()) by_id.emplace(id->val, &e);
  }
  // Unknown ids resolve to nullptr, so a path through a missing entity finds nothing to compare.
  auto resolve = [&](const HRef& r) -> const HDict* {
    auto it = by_id.find(r.val);
    return it == by_id.end() ? nullptr : it->second;
  };
  // For each point, equipRef and then siteRef are resolved, which costs two map lookups before
  // area is compared.
  const auto node = *quillet::filter::parse_filter("point and equipRef->siteRef->area > 12010ft\xC2\xB2");
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& e : rows) hits += quillet::filter::matches(node, e, resolve) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows.size() * state.iterations()));
  state.counters["matches"] = static_cast<double>(hits);
}

const std::vector<std::string>& typical_exprs() {
  static const std::vector<std::string> e = {
      "($temp - 32) * 5 / 9",
      "if $temp > 75 then 1 else 0",
      "clamp($a * 2, 0, 100)",
      "between($temp, 68, 76) and not $occ",
      "max(abs($a - $b), sqrt($a * $a + $b * $b)) % 7",
  };
  return e;
}

void BM_ExprParse(benchmark::State& state) {
  const auto& exprs = typical_exprs();
  size_t bytes = 0;
  for (const auto& s : exprs) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : exprs) {
      auto r = quillet::expr::Expr::parse(s);
      if (!r) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(exprs.size() * state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

// Each expression is parsed once before timing, so only evaluation is measured.
void BM_ExprEval(benchmark::State& state) {
  std::vector<quillet::expr::Expr> exprs;
  for (const auto& s : typical_exprs()) exprs.push_back(*quillet::expr::Expr::parse(s));
  quillet::expr::ExprContext ctx;
  // The literal is split after the escapes so that F is not read as another hex digit of the
  // escape. The unit travels with the value into the arithmetic.
  ctx.set("temp", Kind(Number(72.5, std::string("\xC2\xB0""F"))));
  ctx.set("a", Kind(Number(3.0)));
  ctx.set("b", Kind(Number(4.0)));
  // These four entries supply the $temp, $a, $b and $occ variables that the typical expressions
  // refer to.
  ctx.set("occ", Kind(false));
  for (auto _ : state) {
    for (const auto& e : exprs) {
      Kind v = e.eval(ctx);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(exprs.size() * state.iterations()));
}

}  // namespace

BENCHMARK(BM_FilterParseTypical);

// A filter grown by combining with and/or one step at a time, as a program
// building a query in a loop does; items are steps.
void BM_FilterCombineChain(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  const auto leaf = quillet::filter::parse_filter("point and curVal > 5").value();
  for (auto _ : state) {
    // The chain restarts from the leaf on each iteration, so every pass builds the same tree.
    quillet::filter::FilterNode f = leaf;
    for (int i = 0; i < steps; ++i)
      f = (i & 1) ? quillet::filter::FilterNode::or_(f, leaf)
                  : quillet::filter::FilterNode::and_(f, leaf);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_FilterCombineChain)->Arg(20000)->Unit(benchmark::kMillisecond);
// One instance runs per index 0 to 7 of typical_filters, each labelled with its filter text.
BENCHMARK(BM_FilterEval100k)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterEvalResolver100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExprParse);
BENCHMARK(BM_ExprEval);
BENCHMARK_MAIN();
