/*
 * Tests the filter-expression parser. Each case passes text to parse_filter and checks either the
 * tree's debug text or the error's message and byte position. The dbg helper folds both outcomes
 * into one string, so success and failure cases can share one table. Further tests cover keyword
 * boundaries next to non-ASCII bytes, the 50-level parenthesis limit, and copying, equality and
 * release of a 200,000-level Or chain. The last test covers the Path, CmpOp and FilterError
 * helpers.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillet/filter/parser.hpp"

using namespace quillet::filter;
using quillet::kinds::Kind;

namespace {

// Returns the tree's debug text, or "ERR " plus the error's to_string. For example, "a.::T" yields
// "ERR filter parse error at position 1: ...".
std::string dbg(std::string_view text) {
  auto r = parse_filter(text);
  if (!r) return "ERR " + r.error().to_string();
  return ast::debug(*r);
}

// The position is a byte offset into text, as the UTF-8 cases show: "\xC3\xA9t\xC3\xA9" fails at
// 0.
struct ErrCase {
  std::string text;
  std::string message;
  size_t position;
};

}  // namespace

// "and" binds tighter than "or", and both fold to the left, so "a or b or c" nests the first Or
// inside the second. Keywords count only as whole words, so "notify" and "order" are tags. "=="
// with nothing after it compares with Null, and a unit written right after a number is kept.
TEST(FilterParser, TreesAndDebugText) {
  struct Case {
    std::string text;
    std::string debug;
  } cases[] = {
      {"site", R"(Has(Path(["site"])))"},
      {"not equip", R"(Missing(Path(["equip"])))"},
      {"notify", R"(Has(Path(["notify"])))"},
      {"and", R"(Has(Path(["and"])))"},
      {"order", R"(Has(Path(["order"])))"},
      {"equipRef->siteRef->dis", R"(Has(Path(["equipRef", "siteRef", "dis"])))"},
      {"not a->b", R"(Missing(Path(["a", "b"])))"},
      {"a or b and c", R"(Or(Has(Path(["a"])), And(Has(Path(["b"])), Has(Path(["c"])))))"},
      {"a and b or c", R"(Or(And(Has(Path(["a"])), Has(Path(["b"]))), Has(Path(["c"]))))"},
      {"a or b or c", R"(Or(Or(Has(Path(["a"])), Has(Path(["b"]))), Has(Path(["c"]))))"},
      {"a or(b)", R"(Or(Has(Path(["a"])), Has(Path(["b"]))))"},
      {"(a or b) and c", R"(And(Or(Has(Path(["a"])), Has(Path(["b"]))), Has(Path(["c"]))))"},
      {"\t site \t", R"(Has(Path(["site"])))"},
      {"curVal>5", R"(Cmp { path: Path(["curVal"]), op: Gt, val: Number(Number { val: 5.0, unit: None }) })"},
      {"curVal > 5", R"(Cmp { path: Path(["curVal"]), op: Gt, val: Number(Number { val: 5.0, unit: None }) })"},
      {"curVal ==", R"(Cmp { path: Path(["curVal"]), op: Eq, val: Null })"},
      {"curVal == T", R"(Cmp { path: Path(["curVal"]), op: Eq, val: Bool(true) })"},
      // The words true and false are the booleans too.
      {"curVal == true", R"(Cmp { path: Path(["curVal"]), op: Eq, val: Bool(true) })"},
      {"a!=false and b", R"(And(Cmp { path: Path(["a"]), op: Ne, val: Bool(false) }, Has(Path(["b"]))))"},
      {"dis != \"a\\\"b\"", R"(Cmp { path: Path(["dis"]), op: Ne, val: Str("a\"b") })"},
      {"x<=1 and y>=2", R"(And(Cmp { path: Path(["x"]), op: Le, val: Number(Number { val: 1.0, unit: None }) }, Cmp { path: Path(["y"]), op: Ge, val: Number(Number { val: 2.0, unit: None }) }))"},
      {"x < 1kW", R"(Cmp { path: Path(["x"]), op: Lt, val: Number(Number { val: 1.0, unit: Some("kW") }) })"},
      {"ph::Site", R"(SpecMatch("ph::Site"))"},
      {"a.b::T", R"(SpecMatch("a.b::T"))"},
      {"ph.equips::Ahu and site", R"(And(SpecMatch("ph.equips::Ahu"), Has(Path(["site"]))))"},
      {"a.::T", "ERR filter parse error at position 1: unexpected trailing input: '.::T'"},
  };
  // The case text is streamed on failure so the failing input is named.
  for (const auto& c : cases) EXPECT_EQ(dbg(c.text), c.debug) << c.text;
}

// Positions are taken after leading blanks are skipped: "   " reports 3 and "a and " reports 6. A
// newline is not skipped as a blank, so "a\nb" stops at 1. "not" accepts only a tag path, so "not
// (a)" fails at 4.
TEST(FilterParser, ErrorsWithPositions) {
  ErrCase cases[] = {
      {"", "empty filter expression", 0},
      {"   ", "empty filter expression", 3},
      {"equipRef -> siteRef", "unexpected trailing input: '-> siteRef'", 9},
      {"curVal = 5", "unexpected trailing input: '= 5'", 7},
      {"a.b", "unexpected trailing input: '.b'", 1},
      {"ph::", "expected type name after '::'", 4},
      {"a.b::", "expected type name after '::'", 5},
      {"a and ", "expected tag name, 'not', or '('", 6},
      {"(a", "expected closing ')'", 2},
      {"( a  ", "expected closing ')'", 5},
      {"not (a)", "expected tag name", 4},
      {"not", "expected tag name", 3},
      {"a->", "expected tag name after '->'", 3},
      {"not a->1", "expected tag name after '->'", 7},
      {"1abc", "expected tag name, 'not', or '('", 0},
      {"a\nb", "unexpected trailing input: '\nb'", 1},
      {"a and\nb", "expected tag name, 'not', or '('", 5},
      {"a b", "unexpected trailing input: 'b'", 2},
      {"\xC3\xA9t\xC3\xA9", "expected tag name, 'not', or '('", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_filter(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
  }
}

// A value that cannot be read fails at its first byte, offset 10 here. Only the "invalid value: "
// prefix is pinned, not the reader's own wording.
TEST(FilterParser, InvalidValueCarriesReaderText) {
  auto r = parse_filter("curVal == trueish");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().position, 10u);
  EXPECT_TRUE(r.error().message.starts_with("invalid value: ")) << r.error().message;
  // The 39 characters cover the fixed "filter parse error at position 10: " prefix plus four
  // letters of the message.
  EXPECT_EQ(r.error().to_string().substr(0, 39), "filter parse error at position 10: inva");
}

TEST(FilterParser, KeywordBoundaryIsUnicodeAware) {
  // "or" followed by a non-ASCII letter is not a keyword, so the term ends
  // and the rest is trailing input.
  auto r = parse_filter("a or\xC3\xA9");
  ASSERT_FALSE(r);
  // Offset 2 is where "or" starts, so the whole "or\xC3\xA9" is reported as trailing input.
  EXPECT_EQ(r.error().position, 2u);
  // "or" followed by a non-letter symbol counts as the keyword.
  auto r2 = parse_filter("a or\xE2\x82\xAC");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "expected tag name, 'not', or '('");
  // Offset 4 is just past "or", where the euro sign's first byte cannot start a tag name.
  EXPECT_EQ(r2.error().position, 4u);
  // The underscore counts as a word character, so "or_b" is not the keyword.
  EXPECT_EQ(dbg("a or_b"), "ERR filter parse error at position 2: unexpected trailing input: 'or_b'");
}

// 49 nested levels parse and 50 fail. The error position is just past the 50th '(': 50 for the
// tight form.
TEST(FilterParser, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  EXPECT_TRUE(parse_filter(nested(49)).has_value());
  auto r = parse_filter(nested(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "filter expression exceeds maximum nesting depth");
  EXPECT_EQ(r.error().position, 50u);
  // With blanks: the position is after the 50th parenthesis and its blanks.
  std::string spaced;
  for (int i = 0; i < 50; ++i) spaced += "( ";
  auto r2 = parse_filter(spaced + "a");
  ASSERT_FALSE(r2);
  // Each "( " is 2 bytes, so 50 of them put the position at 50 × 2 = 100.
  EXPECT_EQ(r2.error().position, 100u);
  // Siblings do not accumulate.
  std::string siblings = "(a)";
  for (int i = 0; i < 200; ++i) siblings += " and (a)";
  // Depth counts parentheses open at the same time, so 201 siblings of depth 1 each stay within
  // the limit.
  EXPECT_TRUE(parse_filter(siblings).has_value());
}

// Equality is structural: operand order, negation, the comparison operator and path length each
// make trees differ.
TEST(FilterTree, CopyEqualityAndLongChains) {
  auto a = *parse_filter("a and b == 1 or not c->d or ph::Site");
  FilterNode b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(ast::debug(a), ast::debug(b));
  EXPECT_NE(*parse_filter("a and b"), *parse_filter("b and a"));
  EXPECT_NE(*parse_filter("a"), *parse_filter("not a"));
  EXPECT_NE(*parse_filter("a == 1"), *parse_filter("a != 1"));
  EXPECT_NE(*parse_filter("a->b"), *parse_filter("a"));
  // A NaN value makes a Cmp unequal to its own copy.
  auto nan = *parse_filter("a == NaN");
  FilterNode nan_copy = nan;
  // Comparing NaN with NaN is false for doubles, so a Cmp holding NaN fails equality with its
  // copy.
  EXPECT_NE(nan, nan_copy);

  // A chain of 200,000 terms builds a tree 200,000 levels deep: copying,
  // comparing, printing and releasing it must not recurse.
  std::string text = "a";
  for (int i = 0; i < 200000; ++i) text += " or a";
  auto deep = parse_filter(text);
  ASSERT_TRUE(deep);
  FilterNode copy = *deep;
  EXPECT_EQ(copy, *deep);
  std::string d = ast::debug(copy);
  EXPECT_TRUE(d.starts_with("Or(Or(Or("));
  FilterNode moved = std::move(copy);
  // The last two lines exercise copy-assignment over a deep tree and self-move-assignment. The
  // test only requires that both return.
  moved = *deep;  // copy-assign over a deep tree
  moved = std::move(moved);
}

// Path::single keeps "->" inside one segment, and first() on an empty Path returns an empty
// string. debug escapes the quote, the backslash and the tab.
TEST(FilterTree, PathAndOpHelpers) {
  auto p = Path::single("equipRef->siteRef");
  EXPECT_EQ(p.segments.size(), 1u);
  EXPECT_EQ(p.first(), "equipRef->siteRef");
  EXPECT_EQ(Path().first(), "");
  EXPECT_EQ(ast::debug(Path({"equip", "siteRef"})), R"(Path(["equip", "siteRef"]))");
  EXPECT_EQ(ast::debug(Path({"a\"b\\c\td"})), R"(Path(["a\"b\\c\td"]))");
  EXPECT_EQ(ast::debug(CmpOp::Ge), "Ge");
  EXPECT_EQ(FilterError({"x", 3}).to_string(), "filter parse error at position 3: x");
}
