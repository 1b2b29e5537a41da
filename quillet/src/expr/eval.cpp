// Evaluation of expression trees.  Every misfit gives NA.
#include "quillet/expr/eval.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quillet::expr::eval {

using namespace ast;

namespace {

// NA is the result for every value the evaluator cannot use: a missing variable, an operand of the
// wrong kind, a zero divisor or a bad call.
Kind na() { return Kind(kinds::NA{}); }
Kind num(double v) { return Kind(kinds::Number(v)); }

// Returns a pointer into k's own Number, so it is valid only while k lives; any other kind gives
// nullptr.
const double* as_num(const Kind& k) {
  const kinds::Number* n = k.number();
  return n ? &n->val : nullptr;
}

// Both operands must be numbers. Division and modulo by zero give NA instead of infinity or NaN.
// Examples: 7 / 0 gives NA, 7 % 3 gives 1, and -7 % 3 gives -1, because fmod keeps the dividend's
// sign.
Kind eval_arith(ArithOp op, const Kind& l, const Kind& r) {
  const double* a = as_num(l);
  const double* b = as_num(r);
  if (!a || !b) return na();
  switch (op) {
    case ArithOp::Add: return num(*a + *b);
    case ArithOp::Sub: return num(*a - *b);
    case ArithOp::Mul: return num(*a * *b);
    case ArithOp::Div: return *b == 0.0 ? na() : num(*a / *b);
    case ArithOp::Mod: return *b == 0.0 ? na() : num(std::fmod(*a, *b));
  }
  // Reached only for an op value outside the listed cases.
  return na();
}

// Only numbers compare; two strings, or a number and a bool, give NA. A NaN operand makes every
// comparison false except Ne.
Kind eval_compare(CompareOp op, const Kind& l, const Kind& r) {
  const double* a = as_num(l);
  const double* b = as_num(r);
  if (!a || !b) return na();
  switch (op) {
    case CompareOp::Eq: return Kind(*a == *b);
    case CompareOp::Ne: return Kind(*a != *b);
    case CompareOp::Lt: return Kind(*a < *b);
    case CompareOp::Le: return Kind(*a <= *b);
    case CompareOp::Gt: return Kind(*a > *b);
    case CompareOp::Ge: return Kind(*a >= *b);
  }
  return na();
}

// min/max where a NaN operand yields the other one.
double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

// Dispatches by name length, then by exact name. An unknown name or a wrong argument count gives
// NA. abs takes one argument, min and max take two, and avg takes one or more. avg lets NaN
// through: avg(1, NaN) gives NaN.
Kind eval_call(std::string_view name, const std::vector<double>& x) {
  const size_t n = x.size();
  switch (name.size()) {
    case 3:
      if (name == "abs") return n == 1 ? num(std::fabs(x[0])) : na();
      if (name == "min") return n == 2 ? num(nan_min(x[0], x[1])) : na();
      if (name == "max") return n == 2 ? num(nan_max(x[0], x[1])) : na();
      if (name == "avg") {
        if (n == 0) return na();
        double sum = 0.0;
        for (double v : x) sum += v;
        return num(sum / static_cast<double>(n));
      }
      return na();
    case 4:
      if (name == "sqrt") {
        // A negative, infinite or NaN argument gives NA: sqrt(4) gives 2, but sqrt(-4) gives NA.
        if (n != 1 || !std::isfinite(x[0]) || x[0] < 0.0) return na();
        return num(std::sqrt(x[0]));
      }
      return na();
    case 5:
      if (name == "clamp") {
        if (n != 3) return na();
        double v = x[0], lo = x[1], hi = x[2];
        // A NaN value passes through unchanged, because both comparisons below are false.
        // Examples: clamp(12, 0, 10) gives 10, and clamp(5, 10, 0) gives NA.
        if (std::isnan(lo) || std::isnan(hi) || lo > hi) return na();
        if (v < lo) return num(lo);
        if (v > hi) return num(hi);
        return num(v);
      }
      return na();
    case 7:
      if (name == "between") {
        if (n != 3) return na();
        // Inclusive at both ends, and yields a bool rather than a number; any NaN argument makes
        // it false.
        return Kind(x[1] <= x[0] && x[0] <= x[2]);
      }
      return na();
    default: return na();
  }
}

}  // namespace

namespace {

// Binary nodes (Arith, Compare, Logic): their operands, or nullptr.
struct Operands {
  const ExprNode* left;
  const ExprNode* right;
};
// Both operands are null for non-binary nodes, which is how eval_binary_chain knows to stop
// walking the left spine.
Operands operands_of(const ExprNode& n) {
  if (auto* a = n.get_if<Arith>()) return {a->left.get(), a->right.get()};
  if (auto* c = n.get_if<Compare>()) return {c->left.get(), c->right.get()};
  if (auto* g = n.get_if<Logic>()) return {g->left.get(), g->right.get()};
  return {nullptr, nullptr};
}

// n must be Arith, Compare or Logic. Logic needs two bools and does not short-circuit: both
// operands were already evaluated, so `false and $missing` gives NA.
Kind combine(const ExprNode& n, const Kind& l, const Kind& r) {
  if (auto* a = n.get_if<Arith>()) return eval_arith(a->op, l, r);
  if (auto* c = n.get_if<Compare>()) return eval_compare(c->op, l, r);
  const Logic& g = *n.get_if<Logic>();
  const bool* x = l.get_if<bool>();
  const bool* y = r.get_if<bool>();
  if (!x || !y) return na();
  return Kind(g.op == LogicOp::And ? (*x && *y) : (*x || *y));
}

// A stack with room for the usual depths inline; longer runs spill to the heap.
template <class T, size_t N>
class SmallStack {
 public:
  // Slots past N go to heap_, and pop must not be called on an empty stack. With N = 16, the 17th
  // push lands in heap_, and the next pop takes it from heap_ first.
  void push(T v) {
    if (size_ < N) inline_[size_] = v;
    else heap_.push_back(v);
    ++size_;
  }
  T pop() {
    --size_;
    if (size_ < N) return inline_[size_];
    T v = heap_.back();
    heap_.pop_back();
    return v;
  }
  bool empty() const { return size_ == 0; }

 private:
  std::array<T, N> inline_;  // left uninitialised: only slots below size_ are read
  std::vector<T> heap_;
  size_t size_ = 0;
};

Kind eval_unary_chain(const ExprNode& node, const ExprContext& ctx);
Kind eval_binary_chain(const ExprNode& node, const ExprContext& ctx);

// Every argument is evaluated even after a non-number is found. Any non-number argument gives NA
// before the name is looked up.
Kind eval_call_node(const Call& c, const ExprContext& ctx) {
  std::vector<double> args;
  args.reserve(c.args.size());
  bool all_numbers = true;
  for (const auto& a : c.args) {
    Kind v = eval_node(a, ctx);
    if (const double* d = as_num(v)) args.push_back(*d);
    else all_numbers = false;
  }
  if (!all_numbers) return na();
  return eval_call(c.name, args);
}

// Prefix chains are walked in a loop and applied innermost first.
Kind eval_unary_chain(const ExprNode& node, const ExprContext& ctx) {
  SmallStack<UnaryOp, 16> ops;
  const ExprNode* cur = &node;
  // Example -!true: ops collects Neg, then Not. Popping applies Not first, giving false, and then
  // Neg on a bool gives NA.
  while (auto* u = cur->get_if<Unary>()) {
    ops.push(u->op);
    cur = u->operand.get();
    // An emptied operand slot gives NA.
    if (!cur) return na();
  }
  Kind v = eval_node(*cur, ctx);
  while (!ops.empty()) {
    if (ops.pop() == UnaryOp::Neg) {
      const double* d = as_num(v);
      v = d ? num(-*d) : na();
    } else {
      const bool* b = v.get_if<bool>();
      v = b ? Kind(!*b) : na();
    }
  }
  return v;
}

// Infix chains nest to the left ('1 + 2 + 3' is Add(Add(1, 2), 3)): the left
// spine is walked in a loop, so only right operands recurse, and those are
// bounded by the parser's nesting limit.
Kind eval_binary_chain(const ExprNode& node, const ExprContext& ctx) {
  SmallStack<const ExprNode*, 32> spine;
  const ExprNode* cur = &node;
  // Example 1 + 2 + 3: the spine holds the outer Add and then Add(1, 2), and cur ends at 1.
  // Popping gives 1 + 2 = 3, then 3 + 3 = 6.
  for (Operands ops = operands_of(*cur); ops.left; ops = operands_of(*cur)) {
    spine.push(cur);
    cur = ops.left;
  }
  if (operands_of(*cur).right || cur->is<Arith>() || cur->is<Compare>() || cur->is<Logic>()) {
    return na();  // an emptied (moved-from) operand
  }
  Kind acc = eval_node(*cur, ctx);
  while (!spine.empty()) {
    const ExprNode* n = spine.pop();
    const ExprNode* right = operands_of(*n).right;
    // A missing right operand is passed on as NA, so combine yields NA.
    Kind r = right ? eval_node(*right, ctx) : na();
    acc = combine(*n, acc, r);
  }
  return acc;
}

}  // namespace

// The case numbers follow the variant's alternative order: Literal, Var, Arith, Unary, Compare,
// Logic, Call, If.
Kind eval_node(const ExprNode& node, const ExprContext& ctx) {
  switch (node.index()) {
    case 0: return node.get_if<Literal>()->value;
    case 1: {
      auto it = ctx.vars.find(node.get_if<Var>()->name);
      return it == ctx.vars.end() ? na() : it->second;
    }
    case 2:
    case 4:
    case 5: return eval_binary_chain(node, ctx);
    case 3: return eval_unary_chain(node, ctx);
    case 6: return eval_call_node(*node.get_if<Call>(), ctx);
    case 7: {
      const If& f = *node.get_if<If>();
      Kind cond = eval_node(*f.cond, ctx);
      const bool* b = cond.get_if<bool>();
      // Only a bool condition picks a branch, and only that branch is evaluated; a number or NA
      // condition gives NA.
      if (!b) return na();
      return eval_node(*b ? *f.then_branch : *f.else_branch, ctx);
    }
    default: return na();
  }
}

// Appends names in tree order, duplicates included.
void collect_variables(const ExprNode& node, std::vector<std::string>& out) {
  // Explicit stack, children pushed in reverse so they pop in tree order.
  std::vector<const ExprNode*> work{&node};
  while (!work.empty()) {
    const ExprNode* n = work.back();
    work.pop_back();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Var>) {
            out.push_back(v.name);
          } else if constexpr (std::is_same_v<T, Arith> || std::is_same_v<T, Compare> ||
                               std::is_same_v<T, Logic>) {
            work.push_back(v.right.get());
            work.push_back(v.left.get());
          } else if constexpr (std::is_same_v<T, Unary>) {
            work.push_back(v.operand.get());
          } else if constexpr (std::is_same_v<T, Call>) {
            for (auto it = v.args.rbegin(); it != v.args.rend(); ++it) work.push_back(&*it);
          } else if constexpr (std::is_same_v<T, If>) {
            work.push_back(v.else_branch.get());
            work.push_back(v.then_branch.get());
            work.push_back(v.cond.get());
          }
        },
        n->variant());
  }
}

ExprResult<Expr> Expr::parse(std::string_view source) {
  auto root = parser::parse_expr(source);
  if (!root) return std::unexpected(std::move(root.error()));
  Expr e;
  collect_variables(*root, e.variables);
  // Sorting before unique leaves each name listed once, in sorted order.
  std::sort(e.variables.begin(), e.variables.end());
  e.variables.erase(std::unique(e.variables.begin(), e.variables.end()), e.variables.end());
  e.root = std::move(*root);
  return e;
}

double Expr::eval_number(const ExprContext& ctx) const {
  Kind v = eval(ctx);
  const kinds::Number* n = v.number();
  // Any non-number result, including NA, becomes quiet NaN, so the caller cannot tell a computed
  // NaN from a failed evaluation.
  return n ? n->val : std::numeric_limits<double>::quiet_NaN();
}

bool Expr::eval_bool(const ExprContext& ctx) const {
  Kind v = eval(ctx);
  const bool* b = v.get_if<bool>();
  // Only a true bool gives true; NA, numbers and false all give false.
  return b && *b;
}

}  // namespace quillet::expr::eval
