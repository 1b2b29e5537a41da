#include "zelvane/ops/rdf.hpp"

#include <vector>

#include "quillet/codecs/rdf.hpp"
#include "quillet/graph/entity_graph.hpp"

namespace zelvane::ops::rdf {

using quillet::data::HDict;

namespace {

// A copy of every entity, in the graph's own order; the graph's lock is
// held only while the copy is made.
std::vector<HDict> snapshot_entities(const AppState& state) {
  return state.graph.read([](const quillet::graph::entity_graph::EntityGraph& g) {
    auto grid = g.to_grid("");
    return grid ? std::move(grid->rows) : std::vector<HDict>();
  });
}

}  // namespace

awaitable<HandlerResult> handle_turtle(Request, AppStatePtr state) {
  auto rows = snapshot_entities(*state);
  co_return Response::ok("text/turtle", quillet::codecs::rdf::to_turtle(rows));
}

awaitable<HandlerResult> handle_jsonld(Request, AppStatePtr state) {
  auto rows = snapshot_entities(*state);
  co_return Response::ok("application/ld+json", quillet::codecs::rdf::to_jsonld(rows));
}

}  // namespace zelvane::ops::rdf
