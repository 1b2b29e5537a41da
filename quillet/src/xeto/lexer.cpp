// Xeto lexer.
#include "quillet/xeto/lexer.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "quillet/util/utf8.hpp"

namespace quillet::xeto {

std::string XetoError::to_string() const {
  // Depends on the variant listing Parse, then Resolve, then Load. Any index of 2 or more is
  // reported as a load error.
  switch (value.index()) {
    case 0: {
      const auto& p = std::get<Parse>(value);
      return fmt::format("parse error at line {}, col {}: {}", p.line, p.col, p.message);
    }
    case 1:
      return fmt::format("resolve error: {}", std::get<Resolve>(value).message);
    default:
      return fmt::format("load error: {}", std::get<Load>(value).message);
  }
}

namespace lexer {

using util::append_utf8;

std::string_view token_type_name(TokenType t) {
  switch (t) {
    case TokenType::Colon: return "Colon";
    case TokenType::ColonColon: return "ColonColon";
    case TokenType::LBrace: return "LBrace";
    case TokenType::RBrace: return "RBrace";
    case TokenType::LAngle: return "LAngle";
    case TokenType::RAngle: return "RAngle";
    case TokenType::Comma: return "Comma";
    case TokenType::Dot: return "Dot";
    case TokenType::Question: return "Question";
    case TokenType::Star: return "Star";
    case TokenType::Ident: return "Ident";
    case TokenType::Str: return "Str";
    case TokenType::Number: return "Number";
    case TokenType::Comment: return "Comment";
    case TokenType::Newline: return "Newline";
    case TokenType::Eof: return "Eof";
  }
  // Reached only for a value outside the enumerators.
  return "Eof";
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Non-ASCII letters are judged by ICU's Alphabetic property.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (is_alphabetic(c)) return true;
  // Unicode digits, letter numbers and other numbers count too, so U+00B2 (superscript two) can
  // continue an identifier.
  const int8_t cat = u_charType(static_cast<UChar32>(c));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

namespace {

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Lets a number carry a unit such as "10%", "72°F" or "5kW".
bool is_unit_char(char32_t c) {
  return c == '%' || c == '/' || c == 0xB0 || is_alphabetic(c);
}

}  // namespace

// Stores code points, not bytes, so columns count characters. At the first bad sequence `chars`
// keeps only the valid prefix and tokenize reports the error.
XetoLexer::XetoLexer(std::string_view source) {
  chars.reserve(source.size());
  size_t i = 0;
  while (i < source.size()) {
    // Malformed sequences (overlong forms, surrogates and values past
    // U+10FFFF included) end the decoding.
    auto d = util::decode_utf8(source, i);
    if (!d) {
      bad_utf8_ = true;
      break;
    }
    chars.push_back(d->cp);
    i += d->len;
  }
}

// Callers must check at_end first. Only '\n' starts a new line, so '\r' advances the column.
char32_t XetoLexer::advance() {
  const char32_t c = chars[pos++];
  if (c == '\n') {
    ++line;
    col = 1;
  } else {
    ++col;
  }
  return c;
}

std::expected<std::vector<Token>, XetoError> XetoLexer::tokenize() {
  if (bad_utf8_) {
    // Report at the first malformed byte: the position after the valid prefix.
    uint32_t l = 1, c = 1;
    for (char32_t ch : chars) {
      if (ch == '\n') {
        ++l;
        c = 1;
      } else {
        ++c;
      }
    }
    return std::unexpected(XetoError::parse("invalid UTF-8 sequence", l, c));
  }

  std::vector<Token> tokens;
  // A token takes at least one character and a blank or break between two
  // usually; this guess only saves regrowth.
  tokens.reserve(chars.size() / 4 + 1);
  // A Newline token is emitted only when the previous token is not one, so a run of blank lines
  // gives one Newline. A Comment token in between resets the flag.
  bool after_newline = false;
  auto push = [&](TokenType t, std::string&& text, uint32_t l, uint32_t c) {
    Token& tok = tokens.emplace_back();
    tok.token_type = t;
    tok.text = std::move(text);
    tok.line = l;
    tok.col = c;
    after_newline = (t == TokenType::Newline);
  };
  auto unexpected_char = [](char32_t ch, uint32_t l, uint32_t c) {
    std::string s;
    append_utf8(s, ch);
    return std::unexpected(XetoError::parse(fmt::format("unexpected character: '{}'", s), l, c));
  };

  for (;;) {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) advance();
    if (at_end()) {
      push(TokenType::Eof, std::string(), line, col);
      return tokens;
    }
    const char32_t c = peek();
    const uint32_t L = line, C = col;

    if (c == '\n') {
      advance();
      if (!after_newline) push(TokenType::Newline, std::string(1, '\n'), L, 1);
      continue;
    }

    if (c == '"') {
      advance();
      std::string content;
      for (;;) {
        // Errors inside a string report the position of the opening quote.
        if (at_end()) return std::unexpected(XetoError::parse("unterminated string literal", L, C));
        const char32_t d = advance();
        if (d == '\\') {
          if (at_end())
            return std::unexpected(XetoError::parse("unterminated escape sequence", L, C));
          const char32_t e = advance();
          switch (e) {
            case '"': content.push_back('"'); break;
            case '\\': content.push_back('\\'); break;
            case 'n': content.push_back('\n'); break;
            case 't': content.push_back('\t'); break;
            default:
              content.push_back('\\');
              append_utf8(content, e);
          }
        } else if (d == '"') {
          break;
        } else {
          append_utf8(content, d);
        }
      }
      push(TokenType::Str, std::move(content), L, C);
      continue;
    }

    if (c == '/') {
      // A single '/' is an error.
      if (peek(1) != '/' || at_end(1)) return unexpected_char(c, L, C);
      advance();
      advance();
      // The text starts after "//" and at most one space, and stops before '\r' or '\n'. The line
      // break is left for the next pass, which emits the Newline.
      if (!at_end() && peek() == ' ') advance();
      std::string text;
      while (!at_end() && peek() != '\n' && peek() != '\r') append_utf8(text, advance());
      push(TokenType::Comment, std::move(text), L, C);
      continue;
    }

    // A '-' starts a number only when a digit follows. The number is then read as digits, an
    // optional fraction, an optional exponent and a unit tail, so "-12.5e3kW" is one Number token.
    if (is_digit(c) || (c == '-' && !at_end(1) && is_digit(peek(1)))) {
      std::string text;
      if (c == '-') text.push_back(static_cast<char>(advance()));
      while (!at_end() && is_digit(peek())) text.push_back(static_cast<char>(advance()));
      // A dot joins the number only with a digit after it, so "1.x" gives Number "1", Dot, Ident
      // "x".
      if (!at_end(1) && peek() == '.' && is_digit(peek(1))) {
        text.push_back(static_cast<char>(advance()));
        while (!at_end() && is_digit(peek())) text.push_back(static_cast<char>(advance()));
      }
      // The 'e' is taken even when no digits follow it.
      if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        text.push_back(static_cast<char>(advance()));
        if (!at_end() && (peek() == '+' || peek() == '-'))
          text.push_back(static_cast<char>(advance()));
        while (!at_end() && is_digit(peek())) text.push_back(static_cast<char>(advance()));
      }
      while (!at_end() && is_unit_char(peek())) append_utf8(text, advance());
      push(TokenType::Number, std::move(text), L, C);
      continue;
    }
    // A '-' with no digit after it belongs to no token.
    if (c == '-') return unexpected_char(c, L, C);

    // "ph::Site" gives Ident, ColonColon, Ident. ":::" gives ColonColon, then Colon.
    if (c == ':') {
      advance();
      if (!at_end() && peek() == ':') {
        advance();
        push(TokenType::ColonColon, std::string("::"), L, C);
      } else {
        push(TokenType::Colon, std::string(1, ':'), L, C);
      }
      continue;
    }

    TokenType punct;
    bool is_punct = true;
    switch (c) {
      case '*': punct = TokenType::Star; break;
      case ',': punct = TokenType::Comma; break;
      case '.': punct = TokenType::Dot; break;
      case '<': punct = TokenType::LAngle; break;
      case '>': punct = TokenType::RAngle; break;
      case '?': punct = TokenType::Question; break;
      case '{': punct = TokenType::LBrace; break;
      case '}': punct = TokenType::RBrace; break;
      // Eof only gives `punct` a value. is_punct decides.
      default: is_punct = false; punct = TokenType::Eof;
    }
    if (is_punct) {
      advance();
      push(punct, std::string(1, static_cast<char>(c)), L, C);
      continue;
    }

    // A leading digit was already taken as a number, so an identifier starts with '_' or a letter.
    // The dot is not part of it, so "ph.points" is Ident, Dot, Ident.
    if (c == '_' || is_alphabetic(c)) {
      std::string text;
      while (!at_end() && (peek() == '_' || is_alphanumeric(peek()))) append_utf8(text, advance());
      push(TokenType::Ident, std::move(text), L, C);
      continue;
    }

    // Covers any other character, such as '@'.
    return unexpected_char(c, L, C);
  }
}

}  // namespace lexer
}  // namespace quillet::xeto
