// Neighbourhoods, paths and edges of an entity graph.
//
// These walks treat every Ref tag (other than `id`) as an edge, followed in
// both directions, regardless of the building hierarchy.  They read the
// hash-map adjacency, never the CSR copy, keep entity indexes in their
// visited sets and need shared access to the graph.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/graph/entity_graph.hpp"
#include "quillet/kinds/kind.hpp"

namespace quillet::graph::neighbors {

using data::HDict;
using entity_graph::EntityGraph;

// A Ref edge: the entity `source` has a tag `tag` whose Ref names `target`
// (which need not be in the graph).
struct Edge {
  std::string source;
  std::string tag;
  std::string target;

  friend bool operator==(const Edge&, const Edge&) = default;
  friend auto operator<=>(const Edge&, const Edge&) = default;
};

// The entities within `hops` of the id (sorted by id) and the edges met on
// the way (sorted, without repeats).  With `ref_tags`, only edges through
// those tags are followed (an empty list follows none).
std::pair<std::vector<const HDict*>, std::vector<Edge>> neighbors(
    const EntityGraph& g, std::string_view id, std::size_t hops,
    const std::optional<std::vector<std::string>>& ref_tags = std::nullopt);

// The ids along a shortest path from `from` to `to`, both included, edges
// followed both ways; empty when there is none.
std::vector<std::string> shortest_path(const EntityGraph& g, std::string_view from,
                                       std::string_view to);

// The entities reached by following the named Ref tags in turn from the id;
// stops at the first tag that leads nowhere.
std::vector<const HDict*> ref_chain(const EntityGraph& g, std::string_view id,
                                    const std::vector<std::string>& tags);

// Every edge of the graph, source by source.
std::vector<Edge> all_edges(const EntityGraph& g);

}  // namespace quillet::graph::neighbors

namespace quillet::graph {
using neighbors::Edge;
}  // namespace quillet::graph
