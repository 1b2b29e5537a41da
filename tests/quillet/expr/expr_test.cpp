/*
 * Checks the expression language end to end. parse_expr builds a tree whose ast::to_text form the
 * tree cases compare, and reports a failure as an ExprError holding a message and a byte position.
 * Expr::parse wraps the same parser into an Expr holding the root, its variable names and eval
 * methods that read named values from an ExprContext. The tests fix precedence, error texts and
 * offsets, the 4096-byte and nesting limits, which inputs give NA instead of a number, and that
 * the longest chains the limits allow still run on a 64 KiB stack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quillet/expr/eval.hpp"
#include "quillet/expr/parser.hpp"
#include "quillet/filter/small_stack.hpp"

using namespace quillet::expr;
using quillet::kinds::Kind;
using quillet::kinds::NA;
using quillet::kinds::Number;

namespace {

// Returns the printed tree, or "ERR " plus the error text, so a failing case shows what the parser
// reported.
std::string tree(std::string_view src) {
  auto r = parse_expr(src);
  if (!r) return "ERR " + r.error().to_string();
  return ast::to_text(*r);
}

// A parse failure is recorded as a test failure and yields a default Kind, so the caller's own
// check fails too without using an empty result.
Kind ev(std::string_view src, const ExprContext& ctx = {}) {
  auto e = Expr::parse(src);
  EXPECT_TRUE(e.has_value()) << src;
  if (!e) return Kind();
  return e->eval(ctx);
}

bool is_na(const Kind& k) { return k.is<NA>(); }
// Gives a fixed sentinel when k holds no number, so a check against an expected value fails
// instead of reading a null number.
double nval(const Kind& k) { return k.number() ? k.number()->val : -12345.0; }

}  // namespace

// The cases pin precedence and grouping: * binds tighter than +, - / and % group left to right,
// and binds tighter than or, and prefix not binds tighter than ==. Space may follow $ or precede a
// call's parenthesis, a keyword such as and can name a function, and a number may lack digits on
// one side of its point.
TEST(ExprParser, Trees) {
  struct Case {
    std::string src;
    std::string text;
  } cases[] = {
      {"1 + 2 * 3", "Add(1, Mul(2, 3))"},
      {"(1 + 2) * 3", "Mul(Add(1, 2), 3)"},
      {"10 - 4 - 3", "Sub(Sub(10, 4), 3)"},
      {"true and false or true", "Or(And(true, false), true)"},
      {"--2", "Neg(Neg(2))"},
      {"!!true", "Not(Not(true))"},
      {"not not true", "Not(Not(true))"},
      {"-2 * 3", "Mul(Neg(2), 3)"},
      {"not $a == $b", "Eq(Not($a), $b)"},
      {"$x + 1", "Add($x, 1)"},
      {"$ x", "$x"},
      {"$1", "$1"},
      {"max(1,2)", "max(1, 2)"},
      {"max( 1 , 2 )", "max(1, 2)"},
      {"f()", "f()"},
      {"abs (-3)", "abs(Neg(3))"},
      {"and(1)", "and(1)"},
      {"_f(1)", "_f(1)"},
      {"if $c then 1 else 2 + 3", "If($c, 1, Add(2, 3))"},
      {"1.", "1"},
      {".5", "0.5"},
      {"\"a\\nb\"", "\"a\\\\nb\""},  // escapes kept verbatim: backslash and n
      {"null", "null"},
      {"\n\t1\r\n", "1"},
      {"1 % 2 / 3", "Div(Mod(1, 2), 3)"},
      {"a1 (2)", "a1(2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.src), c.text) << c.src;
}

// Each position is the byte offset where parsing stopped: 3 in "\"a\\x\"" is the character after
// the backslash, an unterminated string stops at its length, "1e3" stops at 1 because no exponent
// is read, and "1 < 2 < 3" stops at 6 because comparisons do not chain.
TEST(ExprParser, Errors) {
  struct Case {
    std::string src;
    std::string message;
    size_t position;
  } cases[] = {
      {"", "unexpected end of expression", 0},
      {"   ", "unexpected end of expression", 3},
      {"1 +", "unexpected end of expression", 3},
      {"nothing", "unexpected character 'n'", 0},
      {"x + 1", "unexpected character 'x'", 0},
      {"truex", "unexpected character 't'", 0},
      {"$", "expected identifier", 1},
      {"$ ", "expected identifier", 2},
      {"f(1,)", "unexpected character ')'", 4},
      {"f(1", "expected ')'", 3},
      {"(1 ", "expected ')'", 3},
      {"if $a then 1", "expected 'else'", 12},
      {"if $a 1", "expected 'then'", 6},
      {"1 = 1", "unexpected trailing input", 2},
      {"1 < 2 < 3", "unexpected trailing input", 6},
      {"1e3", "unexpected trailing input", 1},
      {"\"abc", "unterminated string", 4},
      {"\"ab\\", "unterminated string escape", 4},
      {"\"a\\x\"", "invalid escape sequence: \\x", 3},
      {"\"a\\\xC3\xA9\"", "invalid escape sequence: \\\xC3\xA9", 3},
      {"\xC3\xA9", "unexpected character '\xC3\xA9'", 0},
      {"1 + #", "unexpected character '#'", 4},
  };
  for (const auto& c : cases) {
    auto r = parse_expr(c.src);
    ASSERT_FALSE(r.has_value()) << c.src;
    EXPECT_EQ(r.error().message, c.message) << c.src;
    EXPECT_EQ(r.error().position, c.position) << c.src;
  }
  EXPECT_EQ(ExprError({"x", 7}).to_string(), "expr error at 7: x");
}

TEST(ExprParser, Limits) {
  // One digit plus 4095 spaces is exactly 4096 bytes and parses; one byte more is refused at
  // position 0 before any token is read.
  std::string exact = "1" + std::string(4095, ' ');
  EXPECT_TRUE(parse_expr(exact).has_value());
  auto over = parse_expr(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "expression source exceeds maximum length of 4096 bytes");
  EXPECT_EQ(over.error().position, 0u);
  // Even garbage that long is refused before parsing, at position 0.
  auto over2 = parse_expr(std::string(5000, '#'));
  ASSERT_FALSE(over2);
  EXPECT_EQ(over2.error().position, 0u);

  auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  // Sixty-three nested parentheses parse; at 64 the error is given at position 64, the offset of
  // the digit after the last opening parenthesis.
  EXPECT_TRUE(parse_expr(nested(63)).has_value());
  auto deep = parse_expr(nested(64));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "expression exceeds maximum nesting depth");
  EXPECT_EQ(deep.error().position, 64u);
  // Calls nest too.
  std::string calls;
  for (int i = 0; i < 64; ++i) calls += "f(";
  calls += "1" + std::string(64, ')');
  EXPECT_FALSE(parse_expr(calls).has_value());

  // Long prefix and infix chains stay within the length limit and evaluate.
  std::string negs = std::string(4094, '-') + "1";
  auto n = Expr::parse(negs);
  ASSERT_TRUE(n);
  EXPECT_EQ(nval(n->eval({})), 1.0);
  std::string sum = "1";
  while (sum.size() + 2 <= 4096) sum += "+1";
  auto s = Expr::parse(sum);
  ASSERT_TRUE(s);
  EXPECT_EQ(nval(s->eval({})), 2048.0);
}

// Numeric results drop the unit, as the check in the loop requires: ($t2 - 32) * 5 / 9 is (212 -
// 32) * 5 / 9 = 100 without the unit of $t2. % keeps the sign of the left operand (-7 % 3 is -1),
// min and max skip a NaN argument, and an untaken branch may name an unset variable.
TEST(ExprEval, Values) {
  ExprContext ctx;
  ctx.set("kw", Kind(Number(5, "kW")));
  ctx.set("f", Kind(Number(6, "°F")));
  ctx.set("s", Kind("text"));
  ctx.set("t", Kind(true));
  ctx.set("t2", Kind(Number(212, "°F")));
  ctx.set("nan", Kind(Number(std::numeric_limits<double>::quiet_NaN())));
  struct NumCase {
    std::string src;
    double expected;
  } nums[] = {
      {"7 / 2", 3.5},     {"-7 % 3", -1.0},      {"7 % -3", 1.0},      {"$kw + 1", 6.0},
      {"abs(-3)", 3.0},   {"min(2, $nan)", 2.0}, {"max($nan, 2)", 2.0}, {"min(3, 2)", 2.0},
      {"avg(1, 2, 3)", 2.0}, {"sqrt(4)", 2.0},   {"sqrt(0)", 0.0},     {"clamp(5, 0, 3)", 3.0},
      {"clamp(-1, 0, 3)", 0.0}, {"clamp(2, 0, 3)", 2.0}, {"if $t then 1 else $x", 1.0},
      {"if false then $x else 4", 4.0}, {"($t2 - 32) * 5 / 9", 100.0},
  };
  for (const auto& c : nums) {
    Kind v = ev(c.src, ctx);
    ASSERT_TRUE(v.number()) << c.src;
    EXPECT_DOUBLE_EQ(v.number()->val, c.expected) << c.src;
    EXPECT_FALSE(v.number()->unit.has_value()) << c.src;
  }
  // NA results come from division or remainder by zero, unset variables, operands of the wrong
  // kind, comparing non-numbers, logic or conditions on non-booleans, wrong argument counts,
  // negative square roots, clamp with min above max, and unknown or differently cased function
  // names.
  const char* nas[] = {
      "7 / 0", "7 % 0", "0 / 0", "7 / -0", "$x + 1", "$s + 1", "\"a\" == \"a\"", "true == true",
      "false and $x", "true or 1", "if 1 then 2 else 3", "max(1)", "avg()", "avg(1, true)",
      "sqrt(-1)", "sqrt(1 / 0 + 0)", "clamp(5, 3, 0)", "clamp(1, $nan, 3)", "foo(1)", "ABS(1)",
      "-true", "!1", "not $s", "between(1, 2)", "abs(1, 2)", "$t < 1",
  };
  for (const char* src : nas) EXPECT_TRUE(is_na(ev(src, ctx))) << src;

  // Comparisons ignore units, and NaN is unequal to everything, itself included, and unordered.
  EXPECT_EQ(ev("$f > 5", ctx), Kind(true));
  EXPECT_EQ(ev("$kw == 5", ctx), Kind(true));
  EXPECT_EQ(ev("$nan != 1", ctx), Kind(true));
  EXPECT_EQ(ev("$nan == $nan", ctx), Kind(false));
  EXPECT_EQ(ev("$nan <= 1", ctx), Kind(false));
  EXPECT_EQ(ev("between(1, 1, 1)", ctx), Kind(true));
  EXPECT_EQ(ev("between(4, 1, 3)", ctx), Kind(false));
  EXPECT_EQ(ev("between($nan, 1, 3)", ctx), Kind(false));
  EXPECT_TRUE(ev("null", ctx).is_null());
  EXPECT_EQ(ev("$s", ctx), Kind("text"));
  EXPECT_EQ(ev("\"a\\tb\"", ctx), Kind("a\\tb"));
  EXPECT_TRUE(std::isnan(nval(ev("clamp($nan, 0, 1)", ctx))));
  EXPECT_TRUE(std::isnan(nval(ev("abs($nan)", ctx))));
  // Overflow and inf - inf are numbers, not NA.
  EXPECT_TRUE(std::isinf(nval(ev("99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999 * 99999999999999999999", ctx))));
}

TEST(ExprEval, ExprHelpers) {
  auto e = Expr::parse("$b + $a * $b");
  ASSERT_TRUE(e);
  // variables holds each name once in name order, while collect_variables appends names in source
  // order with repeats.
  EXPECT_EQ(e->variables, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> order;
  quillet::expr::eval::collect_variables(e->root, order);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "b"}));
  auto f = Expr::parse("if $c then f($y, $x) else -$w");
  ASSERT_TRUE(f);
  order.clear();
  quillet::expr::eval::collect_variables(f->root, order);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "y", "x", "w"}));

  auto cmp = Expr::parse("1 < 2");
  ASSERT_TRUE(cmp);
  // eval_number gives NaN for a non-number result and eval_bool gives false for a non-boolean one;
  // eval_number reads a Number's value without its unit.
  EXPECT_TRUE(std::isnan(cmp->eval_number({})));
  EXPECT_TRUE(cmp->eval_bool({}));
  auto one = Expr::parse("1");
  EXPECT_FALSE(one->eval_bool({}));
  EXPECT_EQ(one->eval_number({}), 1.0);
  ExprContext ctx;
  ctx.set("x", Kind(Number(2, "m")));
  EXPECT_EQ(Expr::parse("$x")->eval_number(ctx), 2.0);
  // Copies of a parsed expression are deep and equal; equality looks at
  // every node.
  Expr copy = *f;
  EXPECT_EQ(copy.root, f->root);
  EXPECT_EQ(ast::to_text(copy.root), "If($c, f($y, $x), Neg($w))");
  // Equality compares structure, not spelling: spacing does not matter, while a different
  // variable, argument count, operator or branch value does.
  EXPECT_EQ(*parse_expr("max(1, 2 + $a)"), *parse_expr("max(1,2+$a)"));
  EXPECT_NE(*parse_expr("max(1, 2 + $a)"), *parse_expr("max(1, 2 + $b)"));
  EXPECT_NE(*parse_expr("max(1, 2)"), *parse_expr("max(1, 2, 3)"));
  EXPECT_NE(*parse_expr("1 + 2"), *parse_expr("1 - 2"));
  EXPECT_NE(*parse_expr("if $a then 1 else 2"), *parse_expr("if $a then 1 else 3"));
  ExprContext w;
  w.set("c", Kind(false));
  w.set("w", Kind(Number(4)));
  EXPECT_EQ(nval(copy.eval(w)), -4.0);
  auto bad = Expr::parse("1 +");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("expr error at "));
}

TEST(ExprEval, LongestChainsOnASmallStack) {
  // The longest prefix and infix chains that the length limit allows: parse,
  // copy, compare, evaluate and release on a thread with a 64 KiB stack.
  std::vector<double> results;
  ASSERT_TRUE(run_on_small_stack(64 * 1024, [&] {
    // 4095 minus signs, an odd count, plus one digit fill the limit exactly and evaluate to -1.
    std::string negs = std::string(4095, '-') + "1";
    std::string sum = "1";
    while (sum.size() + 2 <= 4096) sum += "+1";
    // Each "+-$a" adds -1; the loop stops at 4094 bytes after 1023 repeats, so with $a = 1 the
    // value is 1 - 1023 = -1022.
    std::string mixed = "$a";
    while (mixed.size() + 4 <= 4096) mixed += "+-$a";
    ExprContext ctx;
    ctx.set("a", Kind(Number(1)));
    for (const std::string* src : {&negs, &sum, &mixed}) {
      auto e = Expr::parse(*src);
      if (!e) return;
      Expr copy = *e;
      if (!(copy.root == e->root)) return;
      results.push_back(copy.eval_number(ctx));
    }
  }));
  EXPECT_EQ(results, (std::vector<double>{-1.0, 2048.0, -1022.0}));
}
