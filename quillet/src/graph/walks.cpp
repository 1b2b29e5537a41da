// Hierarchy and lookup walks.

#include "quillet/graph/walks.hpp"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <unordered_set>

#include "quillet/filter/eval.hpp"
#include "quillet/filter/parser.hpp"

namespace quillet::graph::walks {

using kinds::HRef;
using kinds::Kind;

namespace {

// The id text of a dict's `id` Ref, or nullptr.
const std::string* ref_id(const HDict& d) {
  const HRef* r = d.id();
  return r ? &r->val : nullptr;
}

}  // namespace

// Turns the sources g reports for id and ref_tag into their id texts; a source for which id_at
// gives null is left out.
std::vector<std::string> refs_to(const EntityGraph& g, std::string_view id,
                                 std::optional<std::string_view> ref_tag) {
  const std::vector<EntityIndex> sources = g.current_sources_to(id, ref_tag);
  std::vector<std::string> out;
  out.reserve(sources.size());
  for (EntityIndex s : sources) {
    if (const std::string* sid = g.id_at(s)) out.push_back(*sid);
  }
  return out;
}

// An unknown id gives an empty list.
std::vector<std::string> refs_from(const EntityGraph& g, std::string_view id,
                                   std::optional<std::string_view> ref_tag) {
  const auto index = g.index_of(id);
  if (!index) return {};
  return g.current_targets_from(*index, ref_tag);
}

// Sources whose id g.get does not find are skipped.
std::vector<const HDict*> children(const EntityGraph& g, std::string_view id) {
  std::vector<const HDict*> out;
  for (const std::string& s : refs_to(g, id)) {
    if (const HDict* d = g.get(s)) out.push_back(d);
  }
  return out;
}

// Breadth first from the root at depth 0, so each entity appears once, at its shallowest depth. An
// unknown root gives an empty list rather than an error. Reaching max_nodes is an error, not a
// cut-off list: with max_nodes 3 and a root with three children, the third child fails.
std::expected<std::vector<std::pair<const HDict*, std::size_t>>, GraphError> subtree(
    const EntityGraph& g, std::string_view root, std::size_t max_depth, std::size_t max_nodes) {
  std::vector<std::pair<const HDict*, std::size_t>> out;
  const HDict* root_dict = g.get(root);
  if (root_dict == nullptr) return out;
  if (max_nodes == 0) return std::unexpected(GraphError::walk_too_large(max_nodes));
  out.emplace_back(root_dict, 0);
  std::unordered_set<std::string> visited{std::string(root)};
  std::deque<std::pair<std::string, std::size_t>> queue;
  queue.emplace_back(std::string(root), 0);
  while (!queue.empty()) {
    auto [id, d] = std::move(queue.front());
    queue.pop_front();
    // Nodes at max_depth are kept but not expanded, so max_depth 0 yields the root alone.
    if (d >= max_depth) continue;
    for (std::string& s : refs_to(g, id)) {
      // Ids are marked before the lookup, so one that does not resolve is not tried again.
      if (!visited.insert(s).second) continue;
      if (const HDict* sd = g.get(s)) {
        if (out.size() >= max_nodes) return std::unexpected(GraphError::walk_too_large(max_nodes));
        out.emplace_back(sd, d + 1);
        queue.emplace_back(std::move(s), d + 1);
      }
    }
  }
  return out;
}

HierarchyNode::~HierarchyNode() {
  // Children are taken apart from a work list, so that a deep tree does not
  // unwind one stack frame per level.
  if (children.empty()) return;
  std::vector<HierarchyNode> pending = std::move(children);
  while (!pending.empty()) {
    HierarchyNode last = std::move(pending.back());
    pending.pop_back();
    // Each node's children move out before it is destroyed, so its own destructor finds them empty
    // and returns at once.
    for (auto& c : last.children) pending.push_back(std::move(c));
    last.children.clear();
  }
}

std::expected<HierarchyNode, GraphError> build_subtree(const EntityGraph& g, std::string_view id,
                                                       const HDict& entity, std::size_t depth,
                                                       std::size_t max_depth,
                                                       std::size_t max_nodes) {
  // Depth first with an explicit stack: each frame is a node being built
  // and the children still to visit.  The ids of the frames are the path
  // from the top node; a child already on it would start a Ref cycle and is
  // left out.
  struct Frame {
    HierarchyNode node;
    std::string_view id;
    std::vector<const HDict*> pending;
    std::size_t next = 0;
  };
  // A zero max_nodes fails before the root is counted.
  if (max_nodes == 0) return std::unexpected(GraphError::walk_too_large(max_nodes));
  std::size_t nodes = 0;
  std::unordered_set<std::string_view> on_path;
  std::vector<Frame> stack;
  auto push = [&](const HDict& d, std::string_view fid, std::size_t fdepth) {
    Frame f{HierarchyNode(d, fdepth), fid, {}, 0};
    // Nodes at max_depth get no pending children, so they end as leaves.
    if (fdepth < max_depth) f.pending = children(g, fid);
    // The views in on_path and in the frames point at the caller's id and at the children's id
    // strings, so the graph must stay unchanged during the build.
    on_path.insert(fid);
    ++nodes;
    stack.push_back(std::move(f));
  };
  push(entity, id, depth);
  for (;;) {
    // Taken afresh on each pass, because push may grow the stack and move its frames.
    Frame& top = stack.back();
    if (top.next < top.pending.size()) {
      const HDict* child = top.pending[top.next++];
      const std::string* cid = ref_id(*child);
      if (cid == nullptr) continue;  // children without a Ref id are left out
      // Only the current path is checked, so an entity reached through two parents appears under
      // each, unlike in subtree.
      if (on_path.contains(*cid)) continue;
      // The root counts as one node.
      if (nodes >= max_nodes) return std::unexpected(GraphError::walk_too_large(max_nodes));
      const std::size_t child_depth = top.node.depth + 1;
      push(*child, *cid, child_depth);
      continue;
    }
    // A finished node joins its parent's children in the order children() returned them; finishing
    // the root ends the walk.
    HierarchyNode done = std::move(top.node);
    on_path.erase(top.id);
    stack.pop_back();
    if (stack.empty()) return done;
    stack.back().node.children.push_back(std::move(done));
  }
}

std::expected<std::optional<HierarchyNode>, GraphError> hierarchy_tree(const EntityGraph& g,
                                                                       std::string_view root,
                                                                       std::size_t max_depth,
                                                                       std::size_t max_nodes) {
  const HDict* d = g.get(root);
  // An unknown root is an empty result, not an error.
  if (d == nullptr) return std::optional<HierarchyNode>();
  auto tree = build_subtree(g, root, *d, 0, max_depth, max_nodes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return std::optional<HierarchyNode>(std::move(*tree));
}

std::vector<const HDict*> equip_points(const EntityGraph& g, std::string_view equip_id,
                                       std::optional<std::string_view> filter) {
  std::vector<const HDict*> points;
  for (const HDict* c : children(g, equip_id)) {
    if (c->has("point")) points.push_back(c);
  }
  if (!filter) return points;
  auto node = filter::parse_filter(*filter);
  if (!node) return points;  // a filter that does not parse is ignored
  std::vector<const HDict*> out;
  for (const HDict* p : points) {
    if (filter::matches(*node, *p)) out.push_back(p);
  }
  return out;
}

// Tries, in turn, the entity itself if it is tagged site, its siteRef, then its equip's siteRef. A
// siteRef that is a Ref ends the search even when its target is missing, while a siteRef of
// another kind falls through to equipRef. Only one equip hop is followed.
const HDict* site_for(const EntityGraph& g, std::string_view id) {
  const HDict* e = g.get(id);
  if (e == nullptr) return nullptr;
  if (e->has("site")) return e;
  if (const Kind* sr = e->get("siteRef")) {
    if (const HRef* r = sr->ref()) return g.get(r->val);
  }
  if (const Kind* er = e->get("equipRef")) {
    const HRef* r = er->ref();
    if (r == nullptr) return nullptr;
    const HDict* equip = g.get(r->val);
    if (equip == nullptr) return nullptr;
    const Kind* esr = equip->get("siteRef");
    if (esr == nullptr || esr->ref() == nullptr) return nullptr;
    return g.get(esr->ref()->val);
  }
  return nullptr;
}

// The first tag in kOrder that the entity carries wins, so a point also tagged sensor classifies
// as sensor and an equip tagged ahu as ahu.
std::optional<std::string_view> classify(const EntityGraph& g, std::string_view id) {
  static constexpr std::array<std::string_view, 18> kOrder = {
      "sensor", "cmd",   "sp",    "ahu",  "vav",   "boiler", "chiller", "meter",  "point",
      "equip",  "room",  "floor", "zone", "space", "site",   "weather", "device", "network"};
  const HDict* e = g.get(id);
  if (e == nullptr) return std::nullopt;
  for (std::string_view tag : kOrder) {
    if (e->has(tag)) return tag;
  }
  return std::nullopt;
}

std::vector<const HDict*> entities_fitting(const EntityGraph& g, std::string_view type_name) {
  std::vector<const HDict*> out;
  const ontology::DefNamespace* ns = g.def_namespace();
  // Without a def namespace the list is empty.
  if (ns == nullptr) return out;
  g.for_each([&](const std::string&, const HDict& d) {
    if (ns->fits(d, type_name)) out.push_back(&d);
  });
  return out;
}

// Ontology issues come first, when the graph has a def namespace. Then each tag other than id
// whose value is a Ref to an id not in the graph adds one dangling_ref issue. Refs nested inside
// lists or dicts are not looked at.
std::vector<ontology::ValidationIssue> validate(const EntityGraph& g) {
  std::vector<ontology::ValidationIssue> out;
  if (const ontology::DefNamespace* ns = g.def_namespace()) {
    g.for_each([&](const std::string&, const HDict& d) {
      auto issues = ns->validate_entity(d);
      for (auto& i : issues) out.push_back(std::move(i));
    });
  }
  g.for_each([&](const std::string&, const HDict& d) {
    for (const auto& [name, val] : d) {
      if (name == "id") continue;
      const HRef* r = val.ref();
      if (r == nullptr || g.contains(r->val)) continue;
      std::optional<std::string> eid;
      if (const std::string* s = ref_id(d)) eid = *s;
      out.push_back(ontology::ValidationIssue{
          "dangling_ref",
          fmt::format("tag '{}' references '{}' which does not exist in the graph", name, r->val),
          std::move(eid)});
    }
  });
  return out;
}

}  // namespace quillet::graph::walks
