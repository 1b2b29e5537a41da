// The recursive-descent parser of the expression language.
//
// Sources longer than kMaxSourceLen bytes are refused before parsing; every
// or-level (the top, each parenthesised expression, each call argument and
// each part of an if) counts one nesting level, at most kMaxDepth.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "quillet/expr/ast.hpp"

namespace quillet::expr::parser {

using ast::ExprNode;

// The parse failure: a message and a byte offset into the source.
struct ExprError {
  std::string message;
  size_t position = 0;

  // "expr error at {}: {}"
  std::string to_string() const;
  friend bool operator==(const ExprError&, const ExprError&) = default;
};

template <class T>
using ExprResult = std::expected<T, ExprError>;

inline constexpr size_t kMaxSourceLen = 4096;
inline constexpr size_t kMaxDepth = 64;

// Parses a whole source.
ExprResult<ExprNode> parse_expr(std::string_view source);

}  // namespace quillet::expr::parser

namespace quillet::expr {
using parser::ExprError;
using parser::parse_expr;
}  // namespace quillet::expr
