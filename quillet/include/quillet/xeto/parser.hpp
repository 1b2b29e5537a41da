// Xeto parser: a recursive-descent reader over the lexer's tokens that builds
// the syntax tree of one library.  It stops at the first error.
//
// Nesting of bodies, meta lists and meta values is bounded by
// `kMaxNestingDepth`; deeper input fails with "nesting too deep: more than
// 100 levels" at the token that opens the level too many.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/kinds/kind.hpp"
#include "quillet/xeto/ast.hpp"
#include "quillet/xeto/lexer.hpp"

namespace quillet::xeto::parser {

inline constexpr size_t kMaxNestingDepth = 100;

// Tokenizes and parses one library source.
std::expected<ast::XetoFile, XetoError> parse_xeto(std::string_view source);

class Parser {
 public:
  explicit Parser(std::vector<lexer::Token> tokens);

  std::expected<ast::XetoFile, XetoError> parse_file();

  std::expected<std::vector<ast::SlotDef>, XetoError> parse_body();
  std::expected<Meta, XetoError> parse_meta();
  std::expected<kinds::Kind, XetoError> parse_meta_value();
  std::expected<kinds::Kind, XetoError> parse_value();
  static std::expected<kinds::Number, XetoError> parse_number_val(std::string_view text);
  std::expected<std::string, XetoError> parse_type_ref() { return parse_dotted_name(); }
  std::expected<std::string, XetoError> parse_dotted_name();
  std::string collect_doc();

 private:
  std::vector<lexer::Token> tokens;  // always ends with Eof
  size_t pos = 0;
  size_t depth_ = 0;

  const lexer::Token& cur() const { return tokens[pos]; }
  bool at(lexer::TokenType t) const { return cur().token_type == t; }
  void advance() {
    if (pos + 1 < tokens.size()) ++pos;
  }
  void skip_newlines() {
    while (at(lexer::TokenType::Newline)) advance();
  }
  // The expected token, consumed; its text may be moved out (the parser
  // never goes back).
  std::expected<lexer::Token*, XetoError> expect(lexer::TokenType t);
  std::expected<void, XetoError> enter();
  void leave() { --depth_; }
  std::expected<kinds::Kind, XetoError> parse_meta_list();
  std::expected<kinds::Kind, XetoError> parse_meta_dict();
};

}  // namespace quillet::xeto::parser
