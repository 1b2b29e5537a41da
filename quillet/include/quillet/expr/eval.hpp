// Evaluation of expressions.  Evaluation never fails: every operation that
// does not apply to its operands, an unbound variable and every bad call give
// NA.  An Expr is immutable and may be evaluated from several threads.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillet/expr/ast.hpp"
#include "quillet/expr/parser.hpp"

namespace quillet::expr::eval {

using ast::ExprNode;
using kinds::Kind;
using parser::ExprError;
using parser::ExprResult;

// Variable bindings by name.
struct ExprContext {
  std::unordered_map<std::string, Kind> vars;

  static ExprContext new_() { return ExprContext{}; }
  // Binds (or rebinds) a name.
  void set(std::string name, Kind value) { vars.insert_or_assign(std::move(name), std::move(value)); }
};

// The value of a node in a context (a new value; bound values are copied).
Kind eval_node(const ExprNode& node, const ExprContext& ctx);

// Appends the name of every Var of the subtree in tree order (depth first,
// left before right, condition/then/else, arguments in order), duplicates
// included.
void collect_variables(const ExprNode& node, std::vector<std::string>& out);

// A parsed expression and the variables it uses (byte order, no duplicates).
struct Expr {
  std::vector<std::string> variables;
  ExprNode root;

  static ExprResult<Expr> parse(std::string_view source);

  Kind eval(const ExprContext& ctx) const { return eval_node(root, ctx); }
  // The number's value (unit dropped) when the result is a Number, else NaN.
  double eval_number(const ExprContext& ctx) const;
  // True only when the result is the Bool true.
  bool eval_bool(const ExprContext& ctx) const;
};

}  // namespace quillet::expr::eval

namespace quillet::expr {
using eval::Expr;
using eval::ExprContext;
}  // namespace quillet::expr
