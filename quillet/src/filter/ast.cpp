// Filter trees: deep copy, equality, debug text and release, all iterative so
// that long "and"/"or" chains cannot exhaust the stack.
#include "quillet/filter/ast.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace quillet::filter::ast {

namespace {

// The two children of an And/Or node, or nullptr pair.
std::pair<const NodePtr*, const NodePtr*> children_of(const FilterNode& n) {
  if (auto* a = n.get_if<And>()) return {&a->left, &a->right};
  if (auto* o = n.get_if<Or>()) return {&o->left, &o->right};
  return {nullptr, nullptr};
}

std::pair<NodePtr*, NodePtr*> children_of(FilterNode& n) {
  if (auto* a = n.get_if<And>()) return {&a->left, &a->right};
  if (auto* o = n.get_if<Or>()) return {&o->left, &o->right};
  return {nullptr, nullptr};
}

// Drops the children of `n` one by one: a child held elsewhere too just
// loses a reference; a child held only here is stripped of its own children
// first, so that no destructor recurses.
void release_children(FilterNode& n) {
  auto [l, r] = children_of(n);
  if (!l) return;
  std::vector<NodePtr> pending;
  if (*l) pending.push_back(std::move(*l));
  if (*r) pending.push_back(std::move(*r));
  while (!pending.empty()) {
    NodePtr cur = std::move(pending.back());
    pending.pop_back();
    if (cur.use_count() != 1) continue;  // someone else keeps it alive
    auto [cl, cr] = children_of(*cur);
    if (cl) {
      if (*cl) pending.push_back(std::move(*cl));
      if (*cr) pending.push_back(std::move(*cr));
    }
    // `cur` now has no children; its destructor does not recurse.
  }
}

bool shallow_equal(const FilterNode& a, const FilterNode& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = a.get_if<Has>()) return x->path == b.get_if<Has>()->path;
  if (auto* x = a.get_if<Missing>()) return x->path == b.get_if<Missing>()->path;
  if (auto* x = a.get_if<Cmp>()) {
    auto* y = b.get_if<Cmp>();
    return x->path == y->path && x->op == y->op && x->val == y->val;
  }
  if (auto* x = a.get_if<SpecMatch>()) return x->name == b.get_if<SpecMatch>()->name;
  return true;  // And / Or: children compared by the caller
}

}  // namespace

std::string_view cmp_op_name(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "Eq";
    case CmpOp::Ne: return "Ne";
    case CmpOp::Lt: return "Lt";
    case CmpOp::Le: return "Le";
    case CmpOp::Gt: return "Gt";
    case CmpOp::Ge: return "Ge";
  }
  return "Eq";
}

std::string_view cmp_op_symbol(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "==";
    case CmpOp::Ne: return "!=";
    case CmpOp::Lt: return "<";
    case CmpOp::Le: return "<=";
    case CmpOp::Gt: return ">";
    case CmpOp::Ge: return ">=";
  }
  return "==";
}

FilterNode FilterNode::and_(FilterNode l, FilterNode r) {
  return FilterNode(And{std::make_shared<FilterNode>(std::move(l)),
                        std::make_shared<FilterNode>(std::move(r))});
}

FilterNode FilterNode::or_(FilterNode l, FilterNode r) {
  return FilterNode(Or{std::make_shared<FilterNode>(std::move(l)),
                       std::make_shared<FilterNode>(std::move(r))});
}

FilterNode::FilterNode(const FilterNode& o) : FilterVariant(o.variant()) {}

FilterNode& FilterNode::operator=(const FilterNode& o) {
  if (this != &o) {
    FilterNode copy(o);
    *this = std::move(copy);
  }
  return *this;
}

FilterNode& FilterNode::operator=(FilterNode&& o) noexcept {
  if (this != &o) {
    // Keep the old tree alive until the new one is in place (`o` may live
    // inside it), then release it iteratively.
    FilterNode old(std::move(*this));
    variant() = std::move(o.variant());
  }
  return *this;
}

FilterNode::~FilterNode() { release_children(*this); }

bool operator==(const FilterNode& a, const FilterNode& b) {
  std::vector<std::pair<const FilterNode*, const FilterNode*>> work;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (!shallow_equal(*x, *y)) return false;
    auto [xl, xr] = children_of(*x);
    if (!xl) continue;
    auto [yl, yr] = children_of(*y);
    // Missing children only arise from moved-from nodes; two missing ones
    // compare equal.
    if (bool(*xl) != bool(*yl) || bool(*xr) != bool(*yr)) return false;
    // Right pushed first so that left children are compared first.
    if (*xr) work.emplace_back(xr->get(), yr->get());
    if (*xl) work.emplace_back(xl->get(), yl->get());
  }
  return true;
}

void debug_to(std::string& out, const Path& p) {
  out.append("Path([");
  bool first = true;
  for (const auto& s : p.segments) {
    if (!first) out.append(", ");
    first = false;
    kinds::debug_str_to(out, s);
  }
  out.append("])");
}

void debug_to(std::string& out, const FilterNode& root) {
  // Work items: a node to print, or a literal text to append.
  struct Item {
    const FilterNode* node;
    std::string_view text;
  };
  std::vector<Item> work;
  work.push_back({&root, {}});
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    if (!it.node) {
      out.append(it.text);
      continue;
    }
    const FilterNode& n = *it.node;
    if (auto* h = n.get_if<Has>()) {
      out.append("Has(");
      debug_to(out, h->path);
      out.push_back(')');
    } else if (auto* m = n.get_if<Missing>()) {
      out.append("Missing(");
      debug_to(out, m->path);
      out.push_back(')');
    } else if (auto* c = n.get_if<Cmp>()) {
      out.append("Cmp { path: ");
      debug_to(out, c->path);
      out.append(", op: ");
      out.append(cmp_op_name(c->op));
      out.append(", val: ");
      kinds::debug_to(out, c->val);
      out.append(" }");
    } else if (auto* s = n.get_if<SpecMatch>()) {
      out.append("SpecMatch(");
      kinds::debug_str_to(out, s->name);
      out.push_back(')');
    } else {
      auto [l, r] = children_of(n);
      out.append(n.is<And>() ? "And(" : "Or(");
      work.push_back({nullptr, ")"});
      if (*r) work.push_back({r->get(), {}});
      work.push_back({nullptr, ", "});
      if (*l) work.push_back({l->get(), {}});
    }
  }
}

std::string debug(const Path& p) {
  std::string out;
  debug_to(out, p);
  return out;
}

std::string debug(CmpOp op) { return std::string(cmp_op_name(op)); }

std::string debug(const FilterNode& n) {
  std::string out;
  debug_to(out, n);
  return out;
}

std::string FilterError::to_string() const {
  return fmt::format("filter parse error at position {}: {}", position, message);
}

}  // namespace quillet::filter::ast
