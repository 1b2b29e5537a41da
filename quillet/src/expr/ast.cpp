// Expression trees: iterative copy, equality and release, and a compact text
// for diagnostics.
#include "quillet/expr/ast.hpp"

#include <array>
#include <utility>
#include <vector>

namespace quillet::expr::ast {

namespace {

// Merges several lambdas into one visitor, so std::visit calls whichever lambda best matches the
// active alternative.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets overloaded{...} deduce its base types from the lambdas passed in.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Calls `fn(ExprNode*)` for each child slot of `n`, in tree order; a slot
// left empty by a move is passed as nullptr.
template <class Node, class Fn>
void for_children(Node& n, Fn&& fn) {
  // Alternatives with no left/right, operand, args or cond members, such as Literal and Var, match
  // only the empty first lambda and report no children. Call arguments are passed as element
  // addresses, so they are never nullptr; an empty argument list reports nothing.
  std::visit(overloaded{
                 [](auto&) {},
                 [&](auto& v)
                   requires requires { v.left; v.right; }
                 {
                   fn(v.left.get());
                   fn(v.right.get());
                 },
                 [&](auto& v)
                   requires requires { v.operand; }
                 { fn(v.operand.get()); },
                 [&](auto& v)
                   requires requires { v.args; }
                 {
                   for (auto& a : v.args) fn(&a);
                 },
                 [&](auto& v)
                   requires requires { v.cond; }
                 {
                   fn(v.cond.get());
                   fn(v.then_branch.get());
                   fn(v.else_branch.get());
                 },
             },
             n.variant());
}

// A node's own data with placeholder children (one allocation per child,
// later filled in place).
ExprVariant shallow_copy(const ExprNode& n) {
  // Binary, Unary and If nodes keep only their operator, with default child boxes that
  // deep_copy_into fills in afterwards. Literal and Var are copied whole because they have no
  // children.
  return std::visit(overloaded{
                        [](const Literal& v) -> ExprVariant { return v; },
                        [](const Var& v) -> ExprVariant { return v; },
                        [](const Arith& v) -> ExprVariant { return Arith{v.op, {}, {}}; },
                        [](const Unary& v) -> ExprVariant { return Unary{v.op, {}}; },
                        [](const Compare& v) -> ExprVariant { return Compare{v.op, {}, {}}; },
                        [](const Logic& v) -> ExprVariant { return Logic{v.op, {}, {}}; },
                        [](const Call& v) -> ExprVariant {
                          Call c{v.name, {}};
                          // Gives the copy the same argument count as the source, so
                          // deep_copy_into can pair source and destination children by position.
                          c.args.resize(v.args.size());
                          return c;
                        },
                        [](const If&) -> ExprVariant { return If{{}, {}, {}}; },
                    },
                    n.variant());
}

// Compares only the alternative and each node's own data, never the children; operator== walks the
// children separately.
bool shallow_equal(const ExprNode& a, const ExprNode& b) {
  // After this check b holds the same alternative as a, so each get_if below returns non-null.
  if (a.index() != b.index()) return false;
  return std::visit(overloaded{
                        [&](const Literal& x) { return x.value == b.get_if<Literal>()->value; },
                        [&](const Var& x) { return x.name == b.get_if<Var>()->name; },
                        [&](const Arith& x) { return x.op == b.get_if<Arith>()->op; },
                        [&](const Unary& x) { return x.op == b.get_if<Unary>()->op; },
                        [&](const Compare& x) { return x.op == b.get_if<Compare>()->op; },
                        [&](const Logic& x) { return x.op == b.get_if<Logic>()->op; },
                        [&](const Call& x) {
                          const Call& y = *b.get_if<Call>();
                          // Equal argument counts keep the two child lists the same length when
                          // operator== pairs them up.
                          return x.name == y.name && x.args.size() == y.args.size();
                        },
                        [&](const If&) { return true; },
                    },
                    a.variant());
}

// Whether a child still holds nodes below it (leaves and emptied shells
// release without recursion).
bool has_live_children(ExprNode& n) {
  // For a Call, the args check below overrides the loop: argument addresses are never nullptr, so
  // only an empty list counts as having no children. Examples: an Add whose two boxes are null
  // gives false, f() gives false and f(1) gives true.
  bool live = false;
  for_children(n, [&](ExprNode* c) { live = live || c != nullptr; });
  if (auto* call = std::get_if<Call>(&n.variant())) live = !call->args.empty();
  return live;
}

// Copies src into dst with an explicit work stack instead of recursion, so a deep tree does not
// grow the call stack. Each popped pair already holds the node's own data. Its children are then
// shallow-copied into dst's placeholder slots and queued as new pairs. The sc and dc buffers are
// reused across iterations to avoid reallocating.
void deep_copy_into(ExprNode& dst, const ExprNode& src) {
  dst.variant() = shallow_copy(src);
  std::vector<std::pair<const ExprNode*, ExprNode*>> work{{&src, &dst}};
  std::vector<const ExprNode*> sc;
  std::vector<ExprNode*> dc;
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    sc.clear();
    dc.clear();
    for_children(*s, [&](const ExprNode* c) { sc.push_back(c); });
    for_children(*d, [&](ExprNode* c) { dc.push_back(c); });
    for (size_t i = 0; i < sc.size() && i < dc.size(); ++i) {
      // A slot that is empty on either side keeps the placeholder from shallow_copy, and nothing
      // below it is copied.
      if (!sc[i] || !dc[i]) continue;
      dc[i]->variant() = shallow_copy(*sc[i]);
      work.emplace_back(sc[i], dc[i]);
    }
  }
}

}  // namespace

// Starts as an empty Literal so the object is valid before deep_copy_into overwrites its variant.
ExprNode::ExprNode(const ExprNode& o) : ExprVariant(Literal{}) { deep_copy_into(*this, o); }

// Builds the whole copy first, so if copying throws, *this keeps its old tree. The self check
// avoids copying a tree onto itself.
ExprNode& ExprNode::operator=(const ExprNode& o) {
  if (this != &o) {
    ExprNode copy(o);
    *this = std::move(copy);
  }
  return *this;
}

ExprNode& ExprNode::operator=(ExprNode&& o) noexcept {
  if (this != &o) {
    // `o` may live inside the old tree: keep that alive until the move is done.
    ExprNode old(std::move(*this));
    variant() = std::move(o.variant());
  }
  return *this;
}

namespace {

// Nodes waiting to be released: whole child boxes and argument lists, moved
// out of their parents so that no destructor recurses.
struct Releaser {
  // Boxes whose nodes still have children of their own. Boxes that hold only leaves stay in their
  // parents and are freed there without further work.
  std::vector<ExprBox> boxes;
  // Whole argument vectors of Call nodes, moved out intact.
  std::vector<std::vector<ExprNode>> lists;

  // Null boxes and boxes without live children stay in place, because freeing them cannot recurse.
  void take_box(ExprBox& b) {
    if (b.get() && has_live_children(*b)) boxes.push_back(std::move(b));
  }
  void take_children(ExprNode& n) {
    std::visit(overloaded{
                   [](Literal&) {},
                   [](Var&) {},
                   [&](Arith& v) { take_box(v.left), take_box(v.right); },
                   [&](Unary& v) { take_box(v.operand); },
                   [&](Compare& v) { take_box(v.left), take_box(v.right); },
                   [&](Logic& v) { take_box(v.left), take_box(v.right); },
                   [&](Call& v) {
                     if (!v.args.empty()) lists.push_back(std::move(v.args));
                   },
                   [&](If& v) {
                     take_box(v.cond), take_box(v.then_branch), take_box(v.else_branch);
                   },
               },
               n.variant());
  }
};

}  // namespace

// Frees a tree without recursion. Direct children are moved into a Releaser, and each queued box
// or list gives up its own children before it is freed. As a result, any destructor that runs
// holds only leaves or empty slots and finds nothing to queue. Example: for Neg(Neg(Neg(1))), the
// outer node queues the middle box. Popping the middle box queues the inner one. The inner one's
// operand is a leaf, so it queues nothing.
ExprNode::~ExprNode() {
  // Leaves and nodes whose child slots are all empty need no queue.
  if (is<Literal>() || is<Var>() || !has_live_children(*this)) return;
  Releaser r;
  r.take_children(*this);
  while (!r.boxes.empty() || !r.lists.empty()) {
    if (!r.boxes.empty()) {
      ExprBox b = std::move(r.boxes.back());
      r.boxes.pop_back();
      r.take_children(*b);
      // `b` now holds only leaves and emptied slots.
    } else {
      std::vector<ExprNode> list = std::move(r.lists.back());
      r.lists.pop_back();
      // Each node in the list gives up its children, so the list is then freed holding only
      // shallow nodes.
      for (auto& n : list) r.take_children(n);
    }
  }
}

// Compares two trees using a stack of node pairs and stops at the first difference. Null slots
// must sit at the same positions in both trees. Example: for Lt($a, 1) against Lt($b, 1), the
// roots match and the children are pushed right-first. The pair ($a, $b) pops first, the names
// differ, and the result is false.
bool operator==(const ExprNode& a, const ExprNode& b) {
  std::vector<std::pair<const ExprNode*, const ExprNode*>> work{{&a, &b}};
  std::vector<const ExprNode*> ac;
  std::vector<const ExprNode*> bc;
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (!shallow_equal(*x, *y)) return false;
    ac.clear();
    bc.clear();
    for_children(*x, [&](const ExprNode* c) { ac.push_back(c); });
    for_children(*y, [&](const ExprNode* c) { bc.push_back(c); });
    if (ac.size() != bc.size()) return false;
    // Pushing in reverse makes the children pop in tree order.
    for (size_t i = ac.size(); i-- > 0;) {
      if (bool(ac[i]) != bool(bc[i])) return false;
      if (ac[i]) work.emplace_back(ac[i], bc[i]);
    }
  }
  return true;
}

namespace {

// Each table is indexed by the operator's enum value, so it must list names in the enum's order.
constexpr std::array<std::string_view, 5> kArith = {"Add", "Sub", "Mul", "Div", "Mod"};
constexpr std::array<std::string_view, 6> kCompare = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
constexpr std::array<std::string_view, 2> kLogic = {"And", "Or"};
constexpr std::array<std::string_view, 2> kUnary = {"Neg", "Not"};

// Prints nodes as Name(child, child) using a work stack, where an item with a null node is text to
// append. Literals and Vars print without parentheses: null as "null", strings through
// debug_str_to, other values through display, and variables as $name. A call with no arguments
// prints as name().
void text_to(std::string& out, const ExprNode& node) {
  // Work items: a node to print, or a literal text to append.
  struct Item {
    const ExprNode* node;
    std::string_view text;
  };
  std::vector<Item> work{{&node, {}}};
  std::vector<const ExprNode*> kids;
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    if (!it.node) {
      out.append(it.text);
      continue;
    }
    const ExprNode& n = *it.node;
    if (auto* l = n.get_if<Literal>()) {
      if (l->value.is_null()) out.append("null");
      else if (auto* s = l->value.str()) kinds::debug_str_to(out, *s);
      else out.append(kinds::display(l->value));
      continue;
    }
    if (auto* v = n.get_if<Var>()) {
      out.push_back('$');
      out.append(v->name);
      continue;
    }
    std::visit(overloaded{
                   [](const auto&) {},
                   [&](const Arith& v) { out.append(kArith[static_cast<size_t>(v.op)]); },
                   [&](const Compare& v) { out.append(kCompare[static_cast<size_t>(v.op)]); },
                   [&](const Logic& v) { out.append(kLogic[static_cast<size_t>(v.op)]); },
                   [&](const Unary& v) { out.append(kUnary[static_cast<size_t>(v.op)]); },
                   [&](const Call& v) { out.append(v.name); },
                   [&](const If&) { out.append("If"); },
               },
               n.variant());
    out.push_back('(');
    kids.clear();
    for_children(n, [&](const ExprNode* c) { kids.push_back(c); });
    work.push_back({nullptr, ")"});
    // Pushed in reverse so the children pop in order. Example: for Lt($a, $b) the stack gets ")",
    // $b, ", ", $a and prints Lt($a, $b). An empty child slot prints nothing but keeps its
    // separator.
    for (size_t i = kids.size(); i-- > 0;) {
      if (kids[i]) work.push_back({kids[i], {}});
      if (i > 0) work.push_back({nullptr, ", "});
    }
  }
}

}  // namespace

std::string to_text(const ExprNode& node) {
  std::string out;
  text_to(out, node);
  return out;
}

}  // namespace quillet::expr::ast
