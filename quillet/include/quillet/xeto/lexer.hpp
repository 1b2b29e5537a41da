// Xeto lexer: cuts the source text of one Xeto library into tokens with their
// line and column (columns count Unicode code points, from 1).
//
// Also home of `quillet::xeto::XetoError`, the error of the whole Xeto chain
// (lexer, parser, loader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet::xeto {

// The error of the Xeto lexer, parser and loader.
struct XetoError {
  // A lexer or parser failure at a position ("parse error at line {}, col {}: {}").
  struct Parse {
    std::string message;
    uint32_t line = 0;
    uint32_t col = 0;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  // Never produced: a type name that does not resolve stays as written.
  struct Resolve {
    std::string message;
    friend bool operator==(const Resolve&, const Resolve&) = default;
  };
  // A loader failure ("load error: {}").
  struct Load {
    std::string message;
    friend bool operator==(const Load&, const Load&) = default;
  };

  std::variant<Parse, Resolve, Load> value;

  static XetoError parse(std::string message, uint32_t line, uint32_t col) {
    return XetoError{Parse{std::move(message), line, col}};
  }
  static XetoError load(std::string message) { return XetoError{Load{std::move(message)}}; }

  bool is_parse() const { return value.index() == 0; }
  bool is_load() const { return value.index() == 2; }
  const Parse* as_parse() const { return std::get_if<Parse>(&value); }
  const Load* as_load() const { return std::get_if<Load>(&value); }

  // The display text.
  std::string to_string() const;

  friend bool operator==(const XetoError&, const XetoError&) = default;
};

namespace lexer {

// The token kinds, in their fixed order; `token_type_name` gives the member
// name the parser quotes in its messages.
enum class TokenType : uint8_t {
  Colon,
  ColonColon,
  LBrace,
  RBrace,
  LAngle,
  RAngle,
  Comma,
  Dot,
  Question,
  Star,
  Ident,
  Str,
  Number,
  Comment,
  Newline,
  Eof,
};

std::string_view token_type_name(TokenType t);

struct Token {
  TokenType token_type = TokenType::Eof;
  std::string text;
  uint32_t line = 1;  // line of the first character, from 1
  uint32_t col = 1;   // column of the first character, from 1, in code points

  friend bool operator==(const Token&, const Token&) = default;
};

class XetoLexer {
 public:
  // Decodes the text into code points.  A text that is not well-formed UTF-8
  // is remembered and reported by `tokenize` ("invalid UTF-8 sequence" at the
  // position of the first bad byte).
  explicit XetoLexer(std::string_view source);

  // Runs over the whole text once: the tokens, ending with one `Eof`, or the
  // first error.
  std::expected<std::vector<Token>, XetoError> tokenize();

 private:
  std::vector<char32_t> chars;
  size_t pos = 0;
  uint32_t line = 1;
  uint32_t col = 1;
  // Set when the text is not valid UTF-8: `chars` then holds the prefix
  // before the bad byte and the error is reported when the lexer reaches it.
  bool bad_utf8_ = false;

  char32_t peek(size_t ahead = 0) const {
    return pos + ahead < chars.size() ? chars[pos + ahead] : char32_t{0};
  }
  bool at_end(size_t ahead = 0) const { return pos + ahead >= chars.size(); }
  char32_t advance();
};

// Unicode classes used by the lexer.
bool is_alphabetic(char32_t c);
// Alphabetic, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace lexer
}  // namespace quillet::xeto
