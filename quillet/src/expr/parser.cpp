// Recursive-descent parser of the expression language.
#include "quillet/expr/parser.hpp"

#include <fmt/format.h>

#include <optional>

#include "quillet/util/float_text.hpp"
#include "quillet/util/utf8.hpp"

namespace quillet::expr::parser {

using namespace ast;

// Example: "expr error at 4: expected ')'". The position is a byte offset into the source.
std::string ExprError::to_string() const {
  return fmt::format("expr error at {}: {}", position, message);
}

namespace {

// Matches ASCII letters only, so no byte of a multi-byte UTF-8 character is ever an identifier
// character.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

// Each parse_* method handles one precedence level, from or (loosest) to the primary level
// (tightest), and calls the next tighter level for its operands. All of them share pos_, the byte
// offset of the next unread character, and depth_. Every method returns at the first error, which
// passes up unchanged.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  // The whole input must be consumed: "1 2" parses 1 and then fails at offset 2.
  ExprResult<ExprNode> parse_all() {
    auto node = parse_expr();
    if (!node) return node;
    skip();
    if (pos_ < src_.size()) return fail("unexpected trailing input", pos_);
    return node;
  }

 private:
  std::unexpected<ExprError> fail(std::string msg, size_t at) const {
    return std::unexpected(ExprError{std::move(msg), at});
  }

  // Only space, tab, LF and CR count as blanks.
  void skip() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
      else break;
    }
  }

  bool at_end() const { return pos_ >= src_.size(); }
  // Returns '\0' past the end, so callers that match a character also test at_end to tell a NUL
  // byte in the source apart from the end.
  char peek() const { return pos_ < src_.size() ? src_[pos_] : '\0'; }
  char peek_at(size_t ahead) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }

  // Whether the keyword stands at the position (after blanks were skipped).
  bool keyword(std::string_view kw) const {
    // Only the character after the keyword is checked, so "orange" does not match "or" because 'a'
    // is an identifier character.
    if (!src_.substr(pos_).starts_with(kw)) return false;
    size_t after = pos_ + kw.size();
    return after >= src_.size() || !is_ident_char(src_[after]);
  }

  // Skips blanks, then requires the keyword (then / else).
  std::optional<ExprError> consume_keyword(std::string_view kw) {
    skip();
    if (!keyword(kw)) return ExprError{fmt::format("expected '{}'", kw), pos_};
    pos_ += kw.size();
    return std::nullopt;
  }

  // Skips blanks, then requires the character.
  std::optional<ExprError> consume(char c) {
    skip();
    if (peek() != c || at_end()) return ExprError{fmt::format("expected '{}'", c), pos_};
    ++pos_;
    return std::nullopt;
  }

  // May return an empty view when the next character cannot start an identifier.
  std::string_view read_ident() {
    size_t start = pos_;
    while (pos_ < src_.size() && is_ident_char(src_[pos_])) ++pos_;
    return src_.substr(start, pos_ - start);
  }

  // or-level: the one level that counts nesting.
  ExprResult<ExprNode> parse_expr() {
    // Parentheses, call arguments and if parts re-enter here, so depth_ bounds the recursion,
    // while binary chains and prefix runs loop instead. Error returns skip the decrement, because
    // parsing stops at the first error.
    ++depth_;
    if (depth_ > kMaxDepth) return fail("expression exceeds maximum nesting depth", pos_);
    auto left = parse_logic_and();
    if (!left) return left;
    // The loop makes or left-associative: a or b or c becomes Or(Or(a, b), c).
    for (;;) {
      skip();
      if (!keyword("or")) break;
      pos_ += 2;
      auto right = parse_logic_and();
      if (!right) return right;
      *left = Logic{LogicOp::Or, std::move(*left), std::move(*right)};
    }
    if (depth_ > 0) --depth_;
    return left;
  }

  ExprResult<ExprNode> parse_logic_and() {
    auto left = parse_comparison();
    if (!left) return left;
    for (;;) {
      skip();
      if (!keyword("and")) break;
      pos_ += 3;
      auto right = parse_comparison();
      if (!right) return right;
      *left = Logic{LogicOp::And, std::move(*left), std::move(*right)};
    }
    return left;
  }

  ExprResult<ExprNode> parse_comparison() {
    auto left = parse_additive();
    if (!left) return left;
    skip();
    // Two-character operators come first so that "<=" is not read as "<" followed by "=".
    static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
        {"!=", CompareOp::Ne}, {"==", CompareOp::Eq}, {"<=", CompareOp::Le},
        {">=", CompareOp::Ge}, {"<", CompareOp::Lt},  {">", CompareOp::Gt},
    };
    // Only one comparison is taken per level: "1 < 2 < 3" parses 1 < 2 and leaves "< 3" as
    // trailing input.
    for (const auto& [sym, op] : kOps) {
      if (!src_.substr(pos_).starts_with(sym)) continue;
      pos_ += sym.size();
      auto right = parse_additive();
      if (!right) return right;
      return ExprNode(Compare{op, std::move(*left), std::move(*right)});
    }
    return left;
  }

  ExprResult<ExprNode> parse_additive() {
    auto left = parse_multiplicative();
    if (!left) return left;
    for (;;) {
      skip();
      char c = peek();
      // After a left operand, '-' means subtraction: "1 - -2" becomes Sub(1, Neg(2)).
      if (at_end() || (c != '+' && c != '-')) break;
      ++pos_;
      auto right = parse_multiplicative();
      if (!right) return right;
      *left = Arith{c == '+' ? ArithOp::Add : ArithOp::Sub, std::move(*left), std::move(*right)};
    }
    return left;
  }

  ExprResult<ExprNode> parse_multiplicative() {
    auto left = parse_unary();
    if (!left) return left;
    for (;;) {
      skip();
      char c = peek();
      if (at_end() || (c != '*' && c != '/' && c != '%')) break;
      ++pos_;
      auto right = parse_unary();
      if (!right) return right;
      ArithOp op = c == '*' ? ArithOp::Mul : (c == '/' ? ArithOp::Div : ArithOp::Mod);
      *left = Arith{op, std::move(*left), std::move(*right)};
    }
    return left;
  }

  // Prefix operators are collected in a loop (no recursion per operator) and
  // applied innermost first.
  ExprResult<ExprNode> parse_unary() {
    // Example "!-$x": ops is [Not, Neg], and wrapping from the end gives Not(Neg($x)). Prefix
    // operators bind tighter than binary ones, so "-2 * 3" is Mul(Neg(2), 3). Likewise "-1" is
    // Neg(1), not a negative literal.
    std::vector<UnaryOp> ops;
    for (;;) {
      skip();
      if (at_end()) break;
      if (peek() == '!') {
        ++pos_;
        ops.push_back(UnaryOp::Not);
      } else if (peek() == '-') {
        ++pos_;
        ops.push_back(UnaryOp::Neg);
      } else if (keyword("not")) {
        pos_ += 3;
        ops.push_back(UnaryOp::Not);
      } else {
        break;
      }
    }
    auto node = parse_call();
    if (!node) return node;
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      *node = Unary{*it, std::move(*node)};
    }
    return node;
  }

  // The primary level.
  ExprResult<ExprNode> parse_call() {
    skip();
    if (at_end()) return fail("unexpected end of expression", pos_);
    char c = peek();
    // Reserved words are kept out of call names so that they reach their own branches below.
    if ((is_alpha(c) || c == '_') && !keyword("true") && !keyword("false") && !keyword("null") &&
        !keyword("if") && !keyword("not")) {
      size_t name_start = pos_;
      std::string_view name = read_ident();
      skip();
      // Blanks may separate the name from '('.
      if (peek() == '(' && !at_end()) {
        ++pos_;
        skip();
        Call call{std::string(name), {}};
        if (peek() == ')' && !at_end()) {
          ++pos_;
          return ExprNode(std::move(call));
        }
        auto arg = parse_expr();
        if (!arg) return arg;
        call.args.push_back(std::move(*arg));
        for (;;) {
          skip();
          // A trailing comma is rejected: "f(1,)" fails in parse_expr at ')'.
          if (peek() != ',' || at_end()) break;
          ++pos_;
          auto next = parse_expr();
          if (!next) return next;
          call.args.push_back(std::move(*next));
        }
        if (auto e = consume(')')) return std::unexpected(std::move(*e));
        return ExprNode(std::move(call));
      }
      // A name without '(' is not a call, so rewind for the checks below. A bare identifier
      // matches none of them and fails as an unexpected character, which means variables need '$'.
      pos_ = name_start;
      c = peek();
    }
    if (is_digit(c) || (c == '.' && is_digit(peek_at(1)))) return read_number();
    if (c == '"') return read_string();
    if (keyword("true")) {
      pos_ += 4;
      return ExprNode(Literal{Kind(true)});
    }
    if (keyword("false")) {
      pos_ += 5;
      return ExprNode(Literal{Kind(false)});
    }
    if (keyword("null")) {
      pos_ += 4;
      return ExprNode(Literal{Kind()});
    }
    if (c == '$') {
      ++pos_;
      // Blanks may separate '$' from the name.
      skip();
      std::string_view name = read_ident();
      if (name.empty()) return fail("expected identifier", pos_);
      return ExprNode(Var{std::string(name)});
    }
    if (c == '(') {
      ++pos_;
      auto inner = parse_expr();
      if (!inner) return inner;
      if (auto e = consume(')')) return std::unexpected(std::move(*e));
      return inner;
    }
    // Every if needs both then and else.
    if (keyword("if")) {
      pos_ += 2;
      auto cond = parse_expr();
      if (!cond) return cond;
      if (auto e = consume_keyword("then")) return std::unexpected(std::move(*e));
      auto then_b = parse_expr();
      if (!then_b) return then_b;
      if (auto e = consume_keyword("else")) return std::unexpected(std::move(*e));
      auto else_b = parse_expr();
      if (!else_b) return else_b;
      return ExprNode(If{std::move(*cond), std::move(*then_b), std::move(*else_b)});
    }
    // The whole character, also when it takes several bytes.
    size_t len = 1;
    if (auto cp = util::decode_utf8(src_, pos_)) len = cp->len;
    return fail(fmt::format("unexpected character '{}'", src_.substr(pos_, len)), pos_);
  }

  // Reads digits with an optional fraction and no sign or exponent. text is never empty, because
  // the caller saw a digit or a '.' followed by a digit.
  ExprResult<ExprNode> read_number() {
    size_t start = pos_;
    while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '.') {
      ++pos_;
      while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    }
    std::string_view text = src_.substr(start, pos_ - start);
    // "1." and ".5" are accepted; the float reader gets a complete form.
    std::string buf;
    // Examples: ".5" becomes "0.5", and "1." becomes "1.0".
    if (text.front() == '.') buf.push_back('0');
    buf.append(text);
    if (buf.back() == '.') buf.push_back('0');
    auto v = util::parse_float(buf);
    if (!v) return fail(fmt::format("invalid number '{}'", text), start);
    return ExprNode(Literal{Kind(kinds::Number(*v))});
  }

  // The literal keeps the body exactly as written between the quotes. Escapes are checked but not
  // decoded, so "a\"b" stores the four characters a, \, ", b.
  ExprResult<ExprNode> read_string() {
    ++pos_;  // opening quote
    size_t start = pos_;
    for (;;) {
      // The error is reported at the end offset of the source.
      if (pos_ >= src_.size()) return fail("unterminated string", src_.size());
      char c = src_[pos_];
      if (c == '"') break;
      if (c == '\\') {
        ++pos_;
        if (pos_ >= src_.size()) return fail("unterminated string escape", src_.size());
        char e = src_[pos_];
        // Only \\, \", \n, \r and \t are allowed; the error quotes the whole character after the
        // backslash.
        if (e != '\\' && e != '"' && e != 'n' && e != 'r' && e != 't') {
          size_t len = 1;
          if (auto cp = util::decode_utf8(src_, pos_)) len = cp->len;
          return fail(fmt::format("invalid escape sequence: \\{}", src_.substr(pos_, len)), pos_);
        }
      }
      ++pos_;
    }
    std::string_view body = src_.substr(start, pos_ - start);
    ++pos_;  // closing quote
    return ExprNode(Literal{Kind(std::string(body))});
  }

  // A view into the caller's source, which must outlive the Parser.
  std::string_view src_;
  size_t pos_ = 0;
  // Number of parse_expr calls currently open, compared against kMaxDepth.
  size_t depth_ = 0;
};

}  // namespace

// Oversized source is rejected before any parsing, with position 0.
ExprResult<ExprNode> parse_expr(std::string_view source) {
  if (source.size() > kMaxSourceLen) {
    return std::unexpected(ExprError{
        fmt::format("expression source exceeds maximum length of {} bytes", kMaxSourceLen), 0});
  }
  Parser p(source);
  return p.parse_all();
}

}  // namespace quillet::expr::parser
