// The graph structure ops under "/api/graph": flow (nodes with a layered
// layout and the edges between them), edges, tree, neighbors, path and
// stats. They read the local shared graph only and change nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillet/graph/neighbors.hpp"
#include "zelvane/ops/route.hpp"

namespace zelvane::ops::graph {

using quillet::data::HDict;
using quillet::graph::neighbors::Edge;

// POST /api/graph/flow: the whole graph, a filter's result or a subtree as
// layered nodes, with the edges between them in the `edges` meta.
awaitable<HandlerResult> handle_flow(Request req, AppStatePtr state);
// POST /api/graph/edges: the ref edges, by source filter and ref tag.
awaitable<HandlerResult> handle_edges(Request req, AppStatePtr state);
// POST /api/graph/tree: the subtree below `root` with depths and parents.
awaitable<HandlerResult> handle_tree(Request req, AppStatePtr state);
// POST /api/graph/neighbors: the entities within `hops` of `id`, laid out
// as for flow.
awaitable<HandlerResult> handle_neighbors(Request req, AppStatePtr state);
// POST /api/graph/path: a shortest chain of entities from `from` to `to`.
awaitable<HandlerResult> handle_path(Request req, AppStatePtr state);
// GET /api/graph/stats: counts of entities, edges, components, entity types
// and ref tags, always in Zinc.
awaitable<HandlerResult> handle_stats(Request req, AppStatePtr state);

// Every entity and every edge of the graph (also edges to ids that name no
// entity), laid out.
HandlerResult build_flow_all(const AppState& state, std::string_view accept);
// The node grid of the nodes, with `nodeId`, `nodeType`, `posX`, `posY` and
// `parentId` (a Str) set on each and the Zinc edge grid in the meta tag
// `edges`; the empty grid for no nodes.
HandlerResult build_flow_response(const std::vector<HDict>& nodes, const std::vector<Edge>& edges,
                                  std::string_view accept);
// The first of site, space, floor, wing, equip, point, device, conn and
// weather that the entity carries, else "entity".
std::string entity_type_name(const HDict& entity);

// Entity id text to the id text of its parent: the first of `equipRef`,
// `spaceRef`, `siteRef` holding a Ref, when that Ref names an entity of
// the list.
std::unordered_map<std::string, std::string> build_parent_map(
    const std::vector<std::pair<HDict, std::size_t>>& subtree);

// The number of connected components over the entities, edges followed
// either way; edges with an end outside the list are skipped, and an
// entity without a Ref id is a component of its own.
std::size_t count_components(const std::vector<HDict>& entities, const std::vector<Edge>& edges);
// The root of a union-find position, compressing the path to it.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t pos);

}  // namespace zelvane::ops::graph
