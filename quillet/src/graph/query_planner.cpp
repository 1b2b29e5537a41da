/*
 * Turns a parsed filter tree into an optional bitmap of candidate entity indices. A bitmap means
 * the matches lie among those indices, and nullopt means no index narrows the search, so every
 * live entity has to be tested. plan_tree walks And and Or nodes with an explicit stack and hands
 * each other node to a leaf planner. And keeps whichever sides are planned and intersects them,
 * while Or needs both sides planned before it takes their union. Leaves use the tag bitmaps; the
 * values variant also answers one-segment comparisons from the id lookup, the reference adjacency
 * and the value index.
 */
#include "quillet/graph/query_planner.hpp"

#include <vector>

namespace quillet::graph::query_planner {

namespace {

using filter::CmpOp;
using filter::FilterNode;
namespace ast = filter::ast;

Plan tag_bitmap(const ast::Path& path, const TagBitmapIndex& tags) {
  // Only a one-segment path names a tag directly; a longer path gives no plan.
  if (path.size() != 1) return std::nullopt;
  // The index's bitmap is copied, so the And and Or combining done later works on the copy and
  // leaves the index as it is.
  if (const Bitmap* b = tags.get(path.segments.front())) return Bitmap(*b);
  return std::nullopt;
}

Plan plan_has_missing_cmp(const FilterNode& node, const TagBitmapIndex& tags, uint64_t bound) {
  if (const auto* h = node.get_if<ast::Has>()) return tag_bitmap(h->path, tags);
  if (const auto* m = node.get_if<ast::Missing>()) {
    if (m->path.size() != 1) return std::nullopt;
    const Bitmap* b = tags.get(m->path.segments.front());
    // A tag that the index does not know is negated as an empty bitmap, so the complement is taken
    // over every index below `bound`.
    return TagBitmapIndex::negate(b ? *b : Bitmap(), bound);
  }
  // A comparison can only hold where the tag is present, so the bitmap of the tag's carriers
  // bounds the candidates even though the comparison itself is not checked here.
  if (const auto* c = node.get_if<ast::Cmp>()) return tag_bitmap(c->path, tags);
  return std::nullopt;  // SpecMatch
}

template <class List>
Bitmap to_bitmap(const List& list) {
  Bitmap b;
  // Each list element is narrowed to the 32-bit index that the bitmap stores.
  for (auto n : list) b.add(static_cast<uint32_t>(n));
  return b;
}

Plan plan_cmp_with_values(const ast::Cmp& c, const FilterNode& node, const TagBitmapIndex& tags,
                          const ValueIndex& values, const RefAdjacency& adjacency,
                          uint64_t bound, const IdLookup& ids) {
  if (c.path.size() == 1) {
    const std::string& tag = c.path.segments.front();
    // An id names at most one entity: ask the id map directly.
    if (c.op == CmpOp::Eq && tag == "id" && ids) {
      if (const kinds::HRef* r = c.val.ref()) {
        Bitmap b;
        // An id that the lookup does not find leaves the bitmap empty, so the filter plans to no
        // candidates rather than to none at all.
        if (auto i = ids(r->val)) b.add(*i);
        return b;
      }
    }
    // The `id` tag is never an edge, so an equality on it cannot be answered
    // from the adjacency; it falls through to the tag bitmap.
    if (c.op == CmpOp::Eq && tag != "id") {
      // For `tag == @x` the adjacency lists the entities whose `tag` refers to `x`; that list
      // becomes the bitmap.
      if (const kinds::HRef* r = c.val.ref()) return to_bitmap(adjacency.sources_for(tag, r->val));
    }
    // The value index is asked only for a number or string value on an indexed field, and never
    // for Ne. For example, `area > 100` on an indexed `area` goes to gt_lookup; `area != 100`
    // falls through to the tag bitmap.
    if (c.op != CmpOp::Ne && (c.val.number() || c.val.str()) && values.has_field(tag)) {
      switch (c.op) {
        case CmpOp::Eq: return to_bitmap(values.eq_lookup(tag, c.val));
        case CmpOp::Lt: return to_bitmap(values.lt_lookup(tag, c.val));
        case CmpOp::Le: return to_bitmap(values.le_lookup(tag, c.val));
        case CmpOp::Gt: return to_bitmap(values.gt_lookup(tag, c.val));
        case CmpOp::Ge: return to_bitmap(values.ge_lookup(tag, c.val));
        // The condition above already rules out Ne; this case only keeps the switch complete.
        case CmpOp::Ne: break;
      }
    }
  }
  // Anything not answered above, including comparisons on longer paths, falls back to the tag
  // bitmap or to no plan.
  return plan_has_missing_cmp(node, tags, bound);
}

Plan combine_and(Plan l, Plan r) {
  // An And needs both sides to hold, so one planned side alone still bounds the candidates.
  if (!l) return r;
  if (!r) return l;
  // An empty side makes the And empty without intersecting.
  if (l->isEmpty() || r->isEmpty()) return Bitmap();
  return TagBitmapIndex::intersect({&*l, &*r});
}

Plan combine_or(Plan l, Plan r) {
  // An unplanned side of an Or could match any entity, so the whole Or is unplanned.
  if (!l || !r) return std::nullopt;
  Bitmap out;
  out |= *l;
  out |= *r;
  return out;
}

// Post-order walk with an explicit stack: chains of and/or build trees as
// deep as the chain is long.
template <class Leaf>
Plan plan_tree(const FilterNode& root, Leaf&& leaf) {
  struct Frame {
    const FilterNode* node;
    bool expanded;
  };
  // Each And or Or node is popped twice. On its first visit it is pushed back marked expanded,
  // then its right child, then its left child, so the left subtree is planned first. For `a and (b
  // or c)` the results stack ends up holding a, then b, then c; the Or combines b and c, and the
  // And then combines a with that.
  std::vector<Frame> stack{{&root, false}};
  std::vector<Plan> results;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (!f.node) {  // a missing child (never built by the parser) plans to none
      results.push_back(std::nullopt);
      continue;
    }
    const FilterNode* left = nullptr;
    const FilterNode* right = nullptr;
    if (const auto* a = f.node->template get_if<ast::And>()) {
      left = a->left.get();
      right = a->right.get();
    } else if (const auto* o = f.node->template get_if<ast::Or>()) {
      left = o->left.get();
      right = o->right.get();
    } else {
      results.push_back(leaf(*f.node));
      continue;
    }
    // First visit: the children have to be planned before this node can combine them.
    if (!f.expanded) {
      stack.push_back({f.node, true});
      stack.push_back({right, false});
      stack.push_back({left, false});
      continue;
    }
    // The right child's plan was pushed last, so it is popped first.
    Plan r = std::move(results.back());
    results.pop_back();
    Plan l = std::move(results.back());
    results.pop_back();
    results.push_back(f.node->template is<ast::And>() ? combine_and(std::move(l), std::move(r))
                                             : combine_or(std::move(l), std::move(r)));
  }
  // Once the root is combined, its plan is the only result left.
  return std::move(results.back());
}

}  // namespace

Plan bitmap_candidates(const FilterNode& node, const TagBitmapIndex& tags, uint64_t bound) {
  return plan_tree(node, [&](const FilterNode& n) { return plan_has_missing_cmp(n, tags, bound); });
}

Plan bitmap_candidates_with_values(const FilterNode& node, const TagBitmapIndex& tags,
                                   const ValueIndex& values, const RefAdjacency& adjacency,
                                   uint64_t bound, const IdLookup& ids) {
  return plan_tree(node, [&](const FilterNode& n) -> Plan {
    if (const auto* c = n.get_if<ast::Cmp>())
      return plan_cmp_with_values(*c, n, tags, values, adjacency, bound, ids);
    return plan_has_missing_cmp(n, tags, bound);
  });
}

}  // namespace quillet::graph::query_planner
