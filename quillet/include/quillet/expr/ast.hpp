// The syntax tree of the expression language.
//
// `ExprNode` is a tagged union of eight variants in a fixed order (Literal,
// Var, Arith, Unary, Compare, Logic, Call, If).  Children are owned, one
// allocation each; copies are deep.  The parser's 4096-byte source limit
// bounds the depth of every tree.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace quillet::expr::ast {

using kinds::Kind;

enum class ArithOp : uint8_t { Add = 0, Sub, Mul, Div, Mod };
enum class UnaryOp : uint8_t { Neg = 0, Not };
enum class CompareOp : uint8_t { Eq = 0, Ne, Lt, Le, Gt, Ge };
enum class LogicOp : uint8_t { And = 0, Or };

class ExprNode;
// An owned child node (deep copy on copy).
using ExprBox = kinds::Box<ExprNode>;

struct Literal {
  Kind value;
  friend bool operator==(const Literal&, const Literal&) = default;
};
struct Var {
  std::string name;
  friend bool operator==(const Var&, const Var&) = default;
};
struct Arith {
  ArithOp op;
  ExprBox left;
  ExprBox right;
};
struct Unary {
  UnaryOp op;
  ExprBox operand;
};
struct Compare {
  CompareOp op;
  ExprBox left;
  ExprBox right;
};
struct Logic {
  LogicOp op;
  ExprBox left;
  ExprBox right;
};
struct Call {
  std::string name;
  std::vector<ExprNode> args;
};
struct If {
  ExprBox cond;
  ExprBox then_branch;
  ExprBox else_branch;
};

using ExprVariant = std::variant<Literal, Var, Arith, Unary, Compare, Logic, Call, If>;

// Copying, comparing and releasing a tree walk it with an explicit stack, so
// long chains cost no stack depth.
class ExprNode : public ExprVariant {
 public:
  using ExprVariant::ExprVariant;
  using ExprVariant::operator=;
  ExprNode() : ExprVariant(Literal{}) {}
  ExprNode(const ExprNode& o);
  ExprNode(ExprNode&& o) noexcept = default;
  ExprNode& operator=(const ExprNode& o);
  ExprNode& operator=(ExprNode&& o) noexcept;
  ~ExprNode();

  const ExprVariant& variant() const noexcept { return *this; }
  ExprVariant& variant() noexcept { return *this; }

  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(variant()); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&variant()); }

  friend bool operator==(const ExprNode& a, const ExprNode& b);
};

// A compact text of the tree for diagnostics, for example
// Add(1, Mul(2, 3)), Neg($x), max(1, 2), If($c, 1, 0).
std::string to_text(const ExprNode& node);

}  // namespace quillet::expr::ast
