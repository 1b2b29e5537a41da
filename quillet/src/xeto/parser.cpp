// Xeto parser.
#include "quillet/xeto/parser.hpp"

#include <fmt/format.h>

#include <cmath>

#include <utility>

#include "quillet/util/float_text.hpp"

namespace quillet::xeto::parser {

using lexer::Token;
using lexer::TokenType;
using lexer::token_type_name;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Declares var_r and var in the enclosing scope, so a name can be taken only once per block. On
// failure the error is moved out and returned from the calling function.
#define TRY(var, expr)        \
  auto var##_r = (expr);      \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// For calls whose value is not needed; the do-while lets the macro stand as one statement after an
// if.
#define TRY_VOID(expr)                                \
  do {                                                \
    auto tv_r_ = (expr);                              \
    if (!tv_r_) return std::unexpected(std::move(tv_r_.error())); \
  } while (0)

// Enters one more nesting level (failing past the bound) and leaves it when
// the enclosing member function returns.
#define ENTER_LEVEL()          \
  TRY_VOID(enter());           \
  struct Leave {               \
    Parser* p;                 \
    ~Leave() { p->leave(); }   \
  } level_guard_{this}

// Reads the library's dependencies from the pragma's `depends` meta value.
std::vector<std::string> depends_from(const kinds::Kind* v) {
  std::vector<std::string> out;
  if (!v) return out;
  // One dependency: the library name itself, or a dict with its `lib` tag.
  auto add = [&](const kinds::Kind& item) {
    // A string is the name itself. A dict contributes only its lib tag, and only when that tag is
    // a string. Any other kind adds nothing.
    if (const std::string* s = item.str()) {
      out.push_back(*s);
    } else if (const data::HDict* d = item.dict()) {
      const kinds::Kind* lib = d->get("lib");
      if (const std::string* s2 = lib ? lib->str() : nullptr) out.push_back(*s2);
    }
  };
  // A braced meta list of several items arrives as a List, but a list of one item arrives as the
  // item itself, so both shapes are handled. depends: { {lib:"sys"}, {lib:"ph"} } gives sys and
  // ph, while depends: { {lib:"sys"} } gives sys through the dict branch.
  if (const kinds::List* list = v->list()) {
    for (const kinds::Kind& item : *list) add(item);
  } else {
    add(*v);
  }
  return out;
}

std::string str_of(const Meta& m, std::string_view name) {
  const kinds::Kind* v = m.get(name);
  const std::string* s = v ? v->str() : nullptr;
  // A missing tag or a non-string value gives an empty string.
  return s ? *s : std::string();
}

}  // namespace

std::expected<ast::XetoFile, XetoError> parse_xeto(std::string_view source) {
  lexer::XetoLexer lex(source);
  // The lexer runs over the whole source before parsing starts, and a lexer error comes back
  // unchanged.
  auto tokens = lex.tokenize();
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  Parser p(std::move(*tokens));
  return p.parse_file();
}

Parser::Parser(std::vector<Token> toks) : tokens(std::move(toks)) {
  // Every cursor test relies on a final Eof token. One is added when the lexer left none, placed
  // at the last token's position, or at 1:1 for an empty list.
  if (tokens.empty() || tokens.back().token_type != TokenType::Eof) {
    const uint32_t l = tokens.empty() ? 1 : tokens.back().line;
    const uint32_t c = tokens.empty() ? 1 : tokens.back().col;
    tokens.push_back(Token{TokenType::Eof, std::string(), l, c});
  }
}

// On a match the token is consumed and a pointer to it is returned; callers move its text out. On
// a mismatch nothing is consumed and the error points at the current token.
std::expected<Token*, XetoError> Parser::expect(TokenType t) {
  if (at(t)) {
    Token* tok = &tokens[pos];
    advance();
    return tok;
  }
  return std::unexpected(XetoError::parse(
      fmt::format("expected {}, got {} ('{}')", token_type_name(t),
                  token_type_name(cur().token_type), cur().text),
      cur().line, cur().col));
}

std::expected<void, XetoError> Parser::enter() {
  // The bound is checked before the increment, so at most kMaxNestingDepth levels are open at
  // once. The error is placed at the current token.
  if (depth_ >= kMaxNestingDepth)
    return std::unexpected(XetoError::parse(
        fmt::format("nesting too deep: more than {} levels", kMaxNestingDepth), cur().line,
        cur().col));
  ++depth_;
  return {};
}

std::expected<ast::XetoFile, XetoError> Parser::parse_file() {
  ast::XetoFile file;
  skip_newlines();
  if (at(TokenType::Ident) && cur().text == "pragma") {
    advance();
    TRY_VOID(expect(TokenType::Colon));
    // The identifier after the colon is consumed without any check of its text.
    TRY_VOID(expect(TokenType::Ident));
    skip_newlines();
    Meta meta;
    if (at(TokenType::LAngle)) {
      TRY(m, parse_meta());
      meta = std::move(m);
    }
    ast::LibPragma pragma;
    pragma.name = str_of(meta, "name");
    pragma.version = str_of(meta, "version");
    pragma.doc = str_of(meta, "doc");
    pragma.depends = depends_from(meta.get("depends"));
    file.pragma = std::move(pragma);
  }

  for (;;) {
    skip_newlines();
    if (at(TokenType::Eof)) break;
    std::string doc = collect_doc();
    skip_newlines();
    // This second Eof check covers comments at the end of the file with no spec after them.
    if (at(TokenType::Eof)) break;

    ast::SpecDef spec;
    TRY(name, parse_dotted_name());
    spec.name = std::move(name);
    skip_newlines();
    if (at(TokenType::Colon)) {
      advance();
      skip_newlines();
      // A colon followed directly by meta, as in "Foo: <abstract>", leaves type_ref empty.
      if (!at(TokenType::LAngle)) {
        TRY(type, parse_type_ref());
        spec.type_ref = std::move(type);
        skip_newlines();
      }
    }
    if (at(TokenType::LAngle)) {
      TRY(meta, parse_meta());
      spec.meta = std::move(meta);
      skip_newlines();
    }
    // Only a string or number literal can be a default here.
    if (at(TokenType::Str) || at(TokenType::Number)) {
      TRY(val, parse_value());
      spec.default_val = std::move(val);
      skip_newlines();
    }
    if (at(TokenType::LBrace)) {
      TRY(slots, parse_body());
      spec.slots = std::move(slots);
    }
    spec.doc = std::move(doc);
    file.specs.push_back(std::move(spec));
  }
  return file;
}

std::expected<std::vector<ast::SlotDef>, XetoError> Parser::parse_body() {
  ENTER_LEVEL();

  TRY_VOID(expect(TokenType::LBrace));
  skip_newlines();
  // A "?" marks the slot optional: its meta gets `maybe`.
  auto take_maybe = [this](ast::SlotDef& slot) {
    if (!at(TokenType::Question)) return false;
    advance();
    slot.meta.set("maybe", kinds::Marker{});
    return true;
  };
  std::vector<ast::SlotDef> slots;
  for (;;) {
    // Eof inside a body goes through expect(RBrace), so an unclosed brace is reported as expected
    // RBrace, got Eof.
    if (at(TokenType::Eof) || at(TokenType::RBrace)) {
      TRY_VOID(expect(TokenType::RBrace));
      return slots;
    }
    std::string doc = collect_doc();
    skip_newlines();
    // Checked again after the docs, for comments just before the closing brace.
    if (at(TokenType::RBrace)) {
      advance();
      return slots;
    }
    // A leading star is consumed and nothing in the slot records it.
    if (at(TokenType::Star)) {
      advance();
      skip_newlines();
    }
    ast::SlotDef slot;
    TRY(name, parse_dotted_name());
    slot.name = std::move(name);
    slot.doc = std::move(doc);
    skip_newlines();
    // A name with no colon is a marker slot, as in "site" or "site?". A marker takes no type,
    // meta, children or default.
    if (!at(TokenType::Colon)) {
      slot.is_marker = true;
      take_maybe(slot);
    } else {
      advance();
      skip_newlines();
      TRY(type, parse_type_ref());
      // A Query type is not kept as type_ref. Instead the slot is flagged, and a meta written
      // right after Query becomes its meta.
      if (type == "Query") {
        slot.is_query = true;
        if (at(TokenType::LAngle)) {
          TRY(meta, parse_meta());
          slot.meta = std::move(meta);
        }
      } else {
        slot.type_ref = std::move(type);
      }
      skip_newlines();
      const bool took_question = take_maybe(slot);
      skip_newlines();
      if (at(TokenType::LAngle)) {
        TRY(meta, parse_meta());
        // Merged key by key, so meta taken right after Query and a later meta both end up in
        // slot.meta.
        for (const auto& [k, v] : meta) slot.meta.set(k, v);
      }
      skip_newlines();
      // The question mark may come before or after the meta, as in "Str? <x>" or "Str <x>?", and
      // it is taken at most once.
      if (!took_question) take_maybe(slot);
      skip_newlines();
      // Nested bodies recurse, and each one takes a nesting level.
      if (at(TokenType::LBrace)) {
        TRY(children, parse_body());
        slot.children = std::move(children);
      }
      skip_newlines();
      if (at(TokenType::Str) || at(TokenType::Number)) {
        TRY(val, parse_value());
        slot.default_val = std::move(val);
      }
    }
    slots.push_back(std::move(slot));
    skip_newlines();
  }
}

std::expected<Meta, XetoError> Parser::parse_meta() {
  ENTER_LEVEL();

  // Entries are either name or name: value, and a bare name is a marker. Commas are optional, so
  // newlines alone can separate entries.
  TRY_VOID(expect(TokenType::LAngle));
  skip_newlines();
  Meta meta;
  for (;;) {
    if (at(TokenType::Eof) || at(TokenType::RAngle)) {
      TRY_VOID(expect(TokenType::RAngle));
      return meta;
    }
    skip_newlines();
    if (at(TokenType::RAngle)) {
      advance();
      return meta;
    }
    TRY(name, expect(TokenType::Ident));
    skip_newlines();
    kinds::Kind value = kinds::Marker{};
    if (at(TokenType::Colon)) {
      advance();
      skip_newlines();
      TRY(v, parse_meta_value());
      value = std::move(v);
    }
    // The token's text is moved out; the token is not read again.
    meta.set(std::move(name->text), std::move(value));
    skip_newlines();
    if (at(TokenType::Comma)) {
      advance();
      skip_newlines();
    }
  }
}

std::expected<kinds::Kind, XetoError> Parser::parse_meta_value() {
  // Literals become strings or numbers, a dotted name becomes its text as a string, and a brace
  // opens a list.
  switch (cur().token_type) {
    case TokenType::Str:
    case TokenType::Number:
      return parse_value();
    case TokenType::Ident: {
      TRY(name, parse_dotted_name());
      if (!at(TokenType::LAngle)) return kinds::Kind(std::move(name));
      // A name followed by meta is flattened into one string of the form Name<k:v,...>, with
      // commas and no spaces. Each value is written by display_to, in the order the Meta yields
      // its entries.
      TRY(nested, parse_meta());
      std::string out = std::move(name);
      out.push_back('<');
      bool first = true;
      for (const auto& [k, v] : nested) {
        if (!first) out.push_back(',');
        first = false;
        out += k;
        out.push_back(':');
        kinds::display_to(out, v);
      }
      out.push_back('>');
      return kinds::Kind(std::move(out));
    }
    case TokenType::LBrace:
      return parse_meta_list();
    default:
      return std::unexpected(XetoError::parse(
          fmt::format("expected meta value, got {}", token_type_name(cur().token_type)),
          cur().line, cur().col));
  }
}

// A braced list of meta items; exactly one item stands for itself.
std::expected<kinds::Kind, XetoError> Parser::parse_meta_list() {
  ENTER_LEVEL();

  // Only called with the cursor on LBrace, so the brace is skipped without a check.
  advance();  // LBrace
  skip_newlines();
  kinds::List items;
  for (;;) {
    if (at(TokenType::Eof) || at(TokenType::RBrace)) {
      TRY_VOID(expect(TokenType::RBrace));
      break;
    }
    if (at(TokenType::LBrace)) {
      TRY(d, parse_meta_dict());
      items.push_back(std::move(d));
    } else {
      // In name: value items the name is checked and then dropped, and only the value enters the
      // list. So {a: "x", b: "y"} gives the list ["x", "y"].
      TRY_VOID(expect(TokenType::Ident));
      TRY_VOID(expect(TokenType::Colon));
      skip_newlines();
      TRY(v, parse_meta_value());
      items.push_back(std::move(v));
    }
    skip_newlines();
    if (at(TokenType::Comma)) {
      advance();
      skip_newlines();
    }
  }
  // One item gives the item itself, and zero items give an empty List.
  if (items.size() == 1) return std::move(items.front());
  return kinds::Kind(std::move(items));
}

// A braced dict inside a meta list: name: value entries.
std::expected<kinds::Kind, XetoError> Parser::parse_meta_dict() {
  ENTER_LEVEL();

  // Reached only from parse_meta_list, after it saw LBrace.
  advance();  // LBrace
  skip_newlines();
  std::vector<data::HDict::Entry> entries;
  while (!at(TokenType::Eof) && !at(TokenType::RBrace)) {
    TRY(name, expect(TokenType::Ident));
    TRY_VOID(expect(TokenType::Colon));
    skip_newlines();
    TRY(v, parse_meta_value());
    entries.emplace_back(std::move(name->text), std::move(v));
    skip_newlines();
    if (at(TokenType::Comma)) {
      advance();
      skip_newlines();
    }
  }
  // The loop also stops at Eof, which this expect then reports.
  TRY_VOID(expect(TokenType::RBrace));
  return kinds::Kind(data::HDict::from_entries(std::move(entries)));
}

std::expected<kinds::Kind, XetoError> Parser::parse_value() {
  if (at(TokenType::Str)) {
    std::string s = std::move(tokens[pos].text);
    advance();
    return kinds::Kind(std::move(s));
  }
  if (at(TokenType::Number)) {
    // The number text is copied before advancing, because parse_number_val reads it afterwards.
    std::string text = cur().text;
    advance();
    TRY(n, parse_number_val(text));
    return kinds::Kind(std::move(n));
  }
  return std::unexpected(XetoError::parse(
      fmt::format("expected value literal, got {}", token_type_name(cur().token_type)),
      cur().line, cur().col));
}

std::expected<kinds::Number, XetoError> Parser::parse_number_val(std::string_view text) {
  // Scans the longest numeric prefix: an optional minus, digits, an optional fraction and an
  // optional signed exponent. The rest of the text becomes the unit, so "72.5kW" gives 72.5 with
  // unit "kW", and "1.5E+3" is all prefix with no unit.
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  while (digit(i)) ++i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (digit(i)) ++i;
  }
  auto val = util::parse_float(text.substr(0, i));
  // A number too large for a double would come back as infinity, which the
  // exporter could only write as a word that reads back as something else.
  if (!val || !std::isfinite(*val))
    return std::unexpected(XetoError::parse(fmt::format("invalid number: {}", text), 0, 0));
  std::optional<std::string> unit;
  if (i < text.size()) unit = std::string(text.substr(i));
  return kinds::Number(*val, std::move(unit));
}

std::expected<std::string, XetoError> Parser::parse_dotted_name() {
  // Accepts a.b.c and at most one ::name part after it, so "ph::Site" and "ph.points::Temp" each
  // come back as one name.
  TRY(first, expect(TokenType::Ident));
  std::string name = std::move(first->text);
  while (at(TokenType::Dot)) {
    advance();
    TRY(part, expect(TokenType::Ident));
    name.push_back('.');
    name += part->text;
  }
  if (at(TokenType::ColonColon)) {
    advance();
    TRY(part, expect(TokenType::Ident));
    name += "::";
    name += part->text;
  }
  return name;
}

std::string Parser::collect_doc() {
  std::string doc;
  bool any = false;
  // At most one newline is consumed after each comment. A blank line leaves a second newline,
  // which ends the loop.
  while (at(TokenType::Comment)) {
    const std::string& text = cur().text;
    const std::string_view t = trim(text);
    // A separator is a comment whose trimmed text is non-empty and all slashes, such as "////". It
    // is dropped, while an empty comment is kept as an empty line.
    const bool separator = !t.empty() && t.find_first_not_of('/') == std::string_view::npos;
    if (!separator) {
      if (any) doc.push_back('\n');
      // The untrimmed text is kept; trimming only serves the separator test.
      doc += text;
      any = true;
    }
    advance();
    if (at(TokenType::Newline)) advance();
  }
  return doc;
}

}  // namespace quillet::xeto::parser
