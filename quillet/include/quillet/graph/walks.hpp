// Hierarchy and lookup walks over an entity graph.
//
// Read-only walks along the Ref edges: the entities naming an entity (its
// children) and the ids it names, the breadth-first subtree below a root,
// the hierarchy tree, the points of an equip, the site of an entity, the
// most specific type tag, the entities fitting an ontology type, and a
// validation of the whole graph.  They need shared access to the graph;
// dicts come back as pointers into it (the shared handle copies them).
//
// `refs_to` and `refs_from`, and so every walk built on them, answer from
// the compact CSR copy plus its patch when the graph has a current one, and
// from the hash-map adjacency otherwise (also while the copy waits for its
// rebuild: the rebuilt copy would answer the same).  Neither builds the
// copy, so a change costs the walks nothing but the change itself.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/graph/entity_graph.hpp"
#include "quillet/kinds/kind.hpp"
#include "quillet/ontology/validation.hpp"

namespace quillet::graph::walks {

using data::HDict;
using entity_graph::EntityGraph;
using entity_graph::GraphError;

// The most nodes that `subtree` or `hierarchy_tree` gives before it stops
// with a WalkTooLarge error, whatever depth is asked for.
inline constexpr std::size_t kMaxWalkNodes = 100'000;

// One node of a hierarchy tree.  Building and destroying never recurse, so
// a tree as deep as the graph is long is fine.
struct HierarchyNode {
  HDict entity;           // a copy of the entity's dict
  std::size_t depth = 0;  // 0 at the root
  std::vector<HierarchyNode> children;

  HierarchyNode() = default;
  HierarchyNode(HDict e, std::size_t d) : entity(std::move(e)), depth(d) {}
  HierarchyNode(HierarchyNode&&) noexcept = default;
  HierarchyNode& operator=(HierarchyNode&&) noexcept = default;
  HierarchyNode(const HierarchyNode&) = default;
  HierarchyNode& operator=(const HierarchyNode&) = default;
  ~HierarchyNode();

  friend bool operator==(const HierarchyNode&, const HierarchyNode&) = default;
};

// Ids of the entities whose Ref tags (only `ref_tag` when given) name `id`;
// an entity naming it through two tags is listed once per tag.
std::vector<std::string> refs_to(const EntityGraph& g, std::string_view id,
                                 std::optional<std::string_view> ref_tag = std::nullopt);
// The target ids of the entity's Ref tags (only `ref_tag` when given).
std::vector<std::string> refs_from(const EntityGraph& g, std::string_view id,
                                   std::optional<std::string_view> ref_tag = std::nullopt);
// The entities that name `id` in any Ref tag.
std::vector<const HDict*> children(const EntityGraph& g, std::string_view id);
// (entity, depth) pairs breadth first from the root, each entity once at its
// shortest distance; entities at `max_depth` are not expanded.  Empty when
// the root is not in the graph; WalkTooLarge when it would list more than
// `max_nodes` entities.
std::expected<std::vector<std::pair<const HDict*, std::size_t>>, GraphError> subtree(
    const EntityGraph& g, std::string_view root, std::size_t max_depth,
    std::size_t max_nodes = kMaxWalkNodes);
// The tree of children below the root down to `max_depth`.  An entity
// reached along several paths appears once per path, but never below
// itself: a child already on the path from the root is left out, so Ref
// cycles end.  None when the root is not in the graph; WalkTooLarge when
// the tree would hold more than `max_nodes` nodes.
std::expected<std::optional<HierarchyNode>, GraphError> hierarchy_tree(
    const EntityGraph& g, std::string_view root, std::size_t max_depth,
    std::size_t max_nodes = kMaxWalkNodes);
// The tree below `entity` (whose id is `id`) at `depth`, as for
// `hierarchy_tree`.
std::expected<HierarchyNode, GraphError> build_subtree(const EntityGraph& g, std::string_view id,
                                                       const HDict& entity, std::size_t depth,
                                                       std::size_t max_depth,
                                                       std::size_t max_nodes = kMaxWalkNodes);
// The children of the equip that carry `point`; with a filter that parses,
// only those it matches (no resolver, no namespace).  A filter that does not
// parse is ignored.
std::vector<const HDict*> equip_points(const EntityGraph& g, std::string_view equip_id,
                                       std::optional<std::string_view> filter = std::nullopt);
// The site of an entity: itself when it is a site, else by `siteRef`, else
// by its equip's `siteRef`.
const HDict* site_for(const EntityGraph& g, std::string_view id);
// The first of the type tags (sensor, cmd, sp, ahu, vav, boiler, chiller,
// meter, point, equip, room, floor, zone, space, site, weather, device,
// network) that the entity carries.
std::optional<std::string_view> classify(const EntityGraph& g, std::string_view id);
// Entities that fit the type under the graph's namespace; none without one.
std::vector<const HDict*> entities_fitting(const EntityGraph& g, std::string_view type_name);
// The namespace's issues for every entity, then one "dangling_ref" issue per
// Ref tag naming an id that is not in the graph.
std::vector<ontology::ValidationIssue> validate(const EntityGraph& g);

}  // namespace quillet::graph::walks

namespace quillet::graph {
using walks::HierarchyNode;
}  // namespace quillet::graph
