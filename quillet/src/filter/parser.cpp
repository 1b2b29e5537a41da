// Recursive-descent parser of filter text.
#include "quillet/filter/parser.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "quillet/codecs/zinc.hpp"
#include "quillet/util/utf8.hpp"

namespace quillet::filter::parser {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Names are ASCII only: read_name requires a letter first, then letters, digits or '_'.
bool is_name_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }

// Letters and digits in the Unicode sense (alphabetic, or a number).
bool is_unicode_alnum(char32_t cp) {
  // ASCII takes a fast path. Above it, ICU's Alphabetic property or a decimal-digit, letter-number
  // or other-number category counts.
  if (cp < 0x80) return is_ascii_alpha(static_cast<char>(cp)) || is_ascii_digit(static_cast<char>(cp));
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

// Path segments are stored as std::string, so the returned tree does not refer back to text.
FilterResult<FilterNode> parse_filter(std::string_view text) {
  FilterParser p(text);
  return p.parse();
}

// Only spaces and tabs are skipped. Any other whitespace stops a term or is reported as trailing
// input.
void FilterParser::skip_spaces() {
  while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
}

// Advances one UTF-8 code point, or one byte where decoding fails, so each call at a position
// before the end moves forward.
bool FilterParser::consume() {
  if (pos_ >= text_.size()) return false;
  auto cp = util::decode_utf8(text_, pos_);
  pos_ += cp ? cp->len : 1;
  return true;
}

std::optional<std::string_view> FilterParser::read_name() {
  if (pos_ >= text_.size() || !is_ascii_alpha(text_[pos_])) return std::nullopt;
  size_t start = pos_++;
  while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
  return text_.substr(start, pos_ - start);
}

// The keyword must be followed by the end of text or by a character that is not '_', a letter or a
// digit. So "or(" and "or x" match, while "order", "or_x" and "or2" do not.
bool FilterParser::at_keyword(std::string_view kw) const {
  if (!text_.substr(pos_).starts_with(kw)) return false;
  size_t after = pos_ + kw.size();
  if (after >= text_.size()) return true;
  if (text_[after] == '_') return false;
  auto cp = util::decode_utf8(text_, after);
  if (!cp) return true;  // an invalid byte is neither a letter nor a digit
  return !is_unicode_alnum(cp->cp);
}

// Every call raises depth_. Each parenthesised group costs two levels, one in parse_cond_or and
// one in parse_cond_and, so nesting stops well before kMaxDepth parentheses.
bool FilterParser::enter() {
  ++depth_;
  return depth_ <= kMaxDepth;
}

// For "a b", the name "a" parses and "b" is reported as trailing input at its position.
FilterResult<FilterNode> FilterParser::parse() {
  skip_spaces();
  if (pos_ >= text_.size()) return std::unexpected(error("empty filter expression", pos_));
  auto node = parse_cond_or();
  if (!node) return node;
  skip_spaces();
  if (pos_ < text_.size()) {
    return std::unexpected(
        error(fmt::format("unexpected trailing input: '{}'", text_.substr(pos_)), pos_));
  }
  return node;
}

// Operands come from parse_cond_and, so "and" binds tighter. Chains fold to the left: "a or b or
// c" becomes Or(Or(a,b),c).
FilterResult<FilterNode> FilterParser::parse_cond_or() {
  if (!enter()) {
    return std::unexpected(error("filter expression exceeds maximum nesting depth", pos_));
  }
  auto left = parse_cond_and();
  if (!left) return left;
  for (;;) {
    // Spaces are consumed only when "or" follows. Otherwise the position goes back so the caller
    // sees the text unchanged.
    size_t save = pos_;
    skip_spaces();
    if (!at_keyword("or")) {
      pos_ = save;
      break;
    }
    pos_ += 2;
    skip_spaces();
    auto right = parse_cond_and();
    if (!right) return right;
    *left = FilterNode::or_(std::move(*left), std::move(*right));
  }
  leave();
  return left;
}

// Same shape as parse_cond_or one level down: "a and b and c" becomes And(And(a,b),c).
FilterResult<FilterNode> FilterParser::parse_cond_and() {
  if (!enter()) {
    return std::unexpected(error("filter expression exceeds maximum nesting depth", pos_));
  }
  auto left = parse_term();
  if (!left) return left;
  for (;;) {
    size_t save = pos_;
    skip_spaces();
    if (!at_keyword("and")) {
      pos_ = save;
      break;
    }
    pos_ += 3;
    skip_spaces();
    auto right = parse_term();
    if (!right) return right;
    *left = FilterNode::and_(std::move(*left), std::move(*right));
  }
  leave();
  return left;
}

// "->" must follow the name directly with no blanks. "a->b->c" gives three segments, and a
// dangling "a->" is an error at the position after the arrow.
FilterResult<Path> FilterParser::read_path_rest(std::string_view first) {
  Path path;
  path.segments.emplace_back(first);
  while (starts_with("->")) {
    pos_ += 2;
    auto name = read_name();
    if (!name) return std::unexpected(error("expected tag name after '->'", pos_));
    path.segments.emplace_back(*name);
  }
  return path;
}

FilterResult<FilterNode> FilterParser::parse_term() {
  skip_spaces();
  size_t start = pos_;

  // "(" or-level ")"
  if (pos_ < text_.size() && text_[pos_] == '(') {
    consume();
    skip_spaces();
    auto inner = parse_cond_or();
    if (!inner) return inner;
    skip_spaces();
    if (pos_ < text_.size() && text_[pos_] == ')') {
      consume();
      return inner;
    }
    return std::unexpected(error("expected closing ')'", pos_));
  }

  // "not" path
  if (at_keyword("not")) {
    pos_ += 3;
    skip_spaces();
    auto name = read_name();
    if (!name) return std::unexpected(error("expected tag name", pos_));
    auto path = read_path_rest(*name);
    if (!path) return std::unexpected(std::move(path.error()));
    return FilterNode::missing(std::move(*path));
  }

  auto name = read_name();
  if (!name) return std::unexpected(error("expected tag name, 'not', or '('", start));

  // Spec terms: lib::Type or dotted.lib::Type, without blanks inside.
  auto read_spec_type = [&]() -> FilterResult<FilterNode> {
    pos_ += 2;  // "::"
    if (!read_name()) return std::unexpected(error("expected type name after '::'", pos_));
    return FilterNode::spec_match(std::string(text_.substr(start, pos_ - start)));
  };
  if (starts_with("::")) return read_spec_type();
  // A dotted run counts only as a spec prefix. Without a following "::", the position rewinds to
  // just after the first name, so "a.b" reads path "a" and leaves ".b" as trailing input.
  size_t after_first = pos_;
  bool dotted = false;
  while (pos_ < text_.size() && text_[pos_] == '.') {
    size_t dot = pos_;
    ++pos_;
    if (!read_name()) {
      pos_ = dot;
      break;
    }
    dotted = true;
    if (starts_with("::")) return read_spec_type();
  }
  if (dotted) pos_ = after_first;

  auto path = read_path_rest(*name);
  if (!path) return std::unexpected(std::move(path.error()));

  // Restored below when no operator follows, so spaces after a bare path are left for the caller.
  size_t mark = pos_;
  skip_spaces();
  // Two-character operators come first, so "<=" is never read as "<" followed by a value starting
  // with "=".
  static constexpr std::pair<std::string_view, CmpOp> kOps[] = {
      {"==", CmpOp::Eq}, {"!=", CmpOp::Ne}, {"<=", CmpOp::Le},
      {">=", CmpOp::Ge}, {"<", CmpOp::Lt},  {">", CmpOp::Gt},
  };
  for (const auto& [sym, op] : kOps) {
    if (!starts_with(sym)) continue;
    pos_ += sym.size();
    skip_spaces();
    size_t value_start = pos_;
    // The words true and false stand for the booleans too (T and F are the
    // Zinc forms).
    for (const bool b : {true, false}) {
      const std::string_view word = b ? "true" : "false";
      // Thanks to the keyword boundary, "trueish" is not taken as the boolean and goes to the Zinc
      // reader.
      if (at_keyword(word)) {
        pos_ += word.size();
        return FilterNode::cmp(std::move(*path), op, kinds::Kind(b));
      }
    }
    // The Zinc reader sees only the rest of the text, so its position is relative to value_start
    // and is added back below. Its errors are reported at value_start.
    codecs::zinc::ZincParser zp(text_.substr(value_start));
    auto val = zp.read_val();
    if (!val) {
      return std::unexpected(
          error(fmt::format("invalid value: {}", val.error().to_string()), value_start));
    }
    pos_ = value_start + zp.pos;
    return FilterNode::cmp(std::move(*path), op, std::move(*val));
  }
  pos_ = mark;
  return FilterNode::has(std::move(*path));
}

}  // namespace quillet::filter::parser
