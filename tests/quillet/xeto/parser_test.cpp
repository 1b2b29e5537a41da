// Xeto parser: pragma, specs, bodies, meta, defaults, docs and its errors.
#include <gtest/gtest.h>

#include <string>

#include "quillet/xeto/parser.hpp"

using namespace quillet::xeto;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

namespace {

// The failure message is streamed only when the check fails, so error() is read only when there is
// one; on failure an empty XetoFile comes back, letting the calling test go on and report its own
// mismatches.
ast::XetoFile parse_ok(std::string_view src) {
  auto r = parser::parse_xeto(src);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? std::move(*r) : ast::XetoFile{};
}

// The meta value `x` of the single spec of "Foo <x: ...>".
Kind meta_x(std::string_view value) {
  // The value is pasted in as written, so "{a: 1}" parses the text "Foo <x: {a: 1}>".
  auto f = parse_ok("Foo <x: " + std::string(value) + ">");
  EXPECT_EQ(f.specs.size(), 1u);
  // Returning a default Kind makes the caller's comparison fail instead of dereferencing a missing
  // meta entry.
  if (f.specs.empty() || !f.specs[0].meta.has("x")) return Kind();
  return *f.specs[0].meta.get("x");
}

}  // namespace

TEST(XetoParser, EmptyText) {
  auto f = parse_ok("");
  EXPECT_FALSE(f.pragma.has_value());
  EXPECT_TRUE(f.specs.empty());
  EXPECT_TRUE(parse_ok("\n\n// only a comment\n").specs.empty());
}

TEST(XetoParser, Pragma) {
  // Depends given as a list of dicts contributes each dict's lib text.
  auto f = parse_ok("pragma: Lib <version:\"1.2\", depends:{ {lib:\"sys\"} }>");
  ASSERT_TRUE(f.pragma.has_value());
  EXPECT_EQ(f.pragma->version, "1.2");
  EXPECT_EQ(f.pragma->depends, (std::vector<std::string>{"sys"}));
  EXPECT_TRUE(f.specs.empty());

  f = parse_ok(
      "\npragma: Lib <\n  doc: \"d\"\n  version: \"2\"\n  name: \"n\"\n"
      "  depends: {\n    { lib: \"sys\" }\n    { lib: \"ph\" }\n  }\n>\nFoo: Bar\n");
  ASSERT_TRUE(f.pragma.has_value());
  EXPECT_EQ(f.pragma->doc, "d");
  EXPECT_EQ(f.pragma->name, "n");
  EXPECT_EQ(f.pragma->depends, (std::vector<std::string>{"sys", "ph"}));
  ASSERT_EQ(f.specs.size(), 1u);

  // Depends as a plain text, and a list mixing texts, dicts and others.
  EXPECT_EQ(parse_ok("pragma: Lib <depends: \"a\">").pragma->depends,
            (std::vector<std::string>{"a"}));
  // Entries keep their order; y: 3 and {lib: 4} carry no text and are skipped, leaving {"a", "b"}.
  EXPECT_EQ(parse_ok("pragma: Lib <depends: {x: \"a\", y: 3, {lib: \"b\"}, {lib: 4}}>")
                .pragma->depends,
            (std::vector<std::string>{"a", "b"}));
  // No meta at all: an empty pragma.
  f = parse_ok("pragma: Anything");
  ASSERT_TRUE(f.pragma.has_value());
  EXPECT_EQ(f.pragma->version, "");

  // After a comment the pragma is an ordinary spec.
  f = parse_ok("// head\npragma: Lib <version:\"1.2\">");
  EXPECT_FALSE(f.pragma.has_value());
  ASSERT_EQ(f.specs.size(), 1u);
  EXPECT_EQ(f.specs[0].name, "pragma");
  EXPECT_EQ(f.specs[0].type_ref, "Lib");
  EXPECT_EQ(*f.specs[0].meta.get("version"), Kind("1.2"));
  EXPECT_EQ(f.specs[0].doc, "head");
}

TEST(XetoParser, TopLevelSpecForms) {
  // The five forms are a bare name, a name with meta, a colon with meta but no type, a type with a
  // default and a body, and qualified names with a number default carrying a unit.
  auto f = parse_ok("Foo\nFoo <abstract>\nFoo: <abstract>\nFoo: Bar \"x\" { a }\nx.y::Z: p.q::R 5kW");
  ASSERT_EQ(f.specs.size(), 5u);
  EXPECT_FALSE(f.specs[0].type_ref.has_value());
  EXPECT_TRUE(f.specs[0].meta.empty());
  for (int i : {1, 2}) {
    EXPECT_FALSE(f.specs[i].type_ref.has_value());
    EXPECT_EQ(*f.specs[i].meta.get("abstract"), Kind(Marker{}));
  }
  EXPECT_EQ(f.specs[3].type_ref, "Bar");
  EXPECT_EQ(f.specs[3].default_val, Kind("x"));
  ASSERT_EQ(f.specs[3].slots.size(), 1u);
  // A lone name inside a body becomes a marker slot.
  EXPECT_TRUE(f.specs[3].slots[0].is_marker);
  EXPECT_EQ(f.specs[4].name, "x.y::Z");
  EXPECT_EQ(f.specs[4].type_ref, "p.q::R");
  EXPECT_EQ(f.specs[4].default_val, Kind(Number(5, "kW")));
  // Line breaks may stand between the parts of a spec.
  f = parse_ok("Foo:\n  Bar\n  <m>\n  {\n a\n }");
  ASSERT_EQ(f.specs.size(), 1u);
  EXPECT_EQ(f.specs[0].type_ref, "Bar");
  EXPECT_TRUE(f.specs[0].meta.has("m"));
  EXPECT_EQ(f.specs[0].slots.size(), 1u);
}

TEST(XetoParser, Slots) {
  // Inside a slot, "Str?" adds a maybe entry beside the explicit meta, whereas the same "?" on a
  // top-level type is an error in the Messages test.
  auto f = parse_ok("Foo: Dict { a: Str? <y:\"z\"> b }");
  ASSERT_EQ(f.specs.size(), 1u);
  ASSERT_EQ(f.specs[0].slots.size(), 2u);
  const auto& a = f.specs[0].slots[0];
  EXPECT_EQ(a.type_ref, "Str");
  EXPECT_TRUE(a.meta.has("maybe"));
  EXPECT_EQ(*a.meta.get("y"), Kind("z"));
  EXPECT_TRUE(f.specs[0].slots[1].is_marker);

  // A Query with angle meta sets is_query, leaves type_ref empty and keeps of and via as meta;
  // sys::Query written without meta stays a plain type reference.
  f = parse_ok("Foo: Dict { q: Query<of:Ahu, via:\"airRef+\"> r: sys::Query }");
  ASSERT_EQ(f.specs.size(), 1u);
  ASSERT_EQ(f.specs[0].slots.size(), 2u);
  const auto& q = f.specs[0].slots[0];
  EXPECT_TRUE(q.is_query);
  EXPECT_FALSE(q.is_marker);
  EXPECT_FALSE(q.type_ref.has_value());
  EXPECT_EQ(*q.meta.get("of"), Kind("Ahu"));
  EXPECT_EQ(*q.meta.get("via"), Kind("airRef+"));
  EXPECT_FALSE(f.specs[0].slots[1].is_query);
  EXPECT_EQ(f.specs[0].slots[1].type_ref, "sys::Query");

  // Marker with "?", a star, nested body, defaults, "?" after meta.
  f = parse_ok(
      "Foo {\n  m?\n  * n\n  p: Dict {\n    c: Str \"d\"\n  }\n  s: Number <x> ? 1\n}");
  // "m?" is a marker slot with maybe, "* n" gives a slot named n, a nested body fills children,
  // and "?" after the meta still sets maybe before the default 1.
  ASSERT_EQ(f.specs.size(), 1u);
  const auto& slots = f.specs[0].slots;
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_TRUE(slots[0].is_marker);
  EXPECT_TRUE(slots[0].meta.has("maybe"));
  EXPECT_EQ(slots[1].name, "n");
  ASSERT_EQ(slots[2].children.size(), 1u);
  EXPECT_EQ(slots[2].children[0].default_val, Kind("d"));
  EXPECT_TRUE(slots[3].meta.has("maybe"));
  EXPECT_TRUE(slots[3].meta.has("x"));
  EXPECT_EQ(slots[3].default_val, Kind(Number(1)));
}

// Expected messages follow "parse error at line L, col C: expected X, got Token ('text')" with
// 1-based columns; in "Foo: Str?" the "?" sits at col 9.
TEST(XetoParserErrors, Messages) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"Foo: Str?", "parse error at line 1, col 9: expected Ident, got Question ('?')"},
      {"Foo: Dict { a, b }", "parse error at line 1, col 14: expected Ident, got Comma (',')"},
      {"Foo: Dict { a <x> }", "parse error at line 1, col 15: expected Ident, got LAngle ('<')"},
      {"Foo { a", "parse error at line 1, col 8: expected RBrace, got Eof ('')"},
      {"a.b::c::d", "parse error at line 1, col 7: expected Ident, got ColonColon ('::')"},
      {"Foo <a,, b>", "parse error at line 1, col 8: expected Ident, got Comma (',')"},
      {"Foo <, b>", "parse error at line 1, col 6: expected Ident, got Comma (',')"},
      {"Foo <a\n// c\n>", "parse error at line 2, col 1: expected Ident, got Comment ('c')"},
      {"Foo <a: >", "parse error at line 1, col 9: expected meta value, got RAngle"},
      {"Foo <a: \"x\"", "parse error at line 1, col 12: expected RAngle, got Eof ('')"},
      {"Foo <a: {b}>", "parse error at line 1, col 11: expected Colon, got RBrace ('}')"},
      {"Foo <a: {{b 1}}>", "parse error at line 1, col 13: expected Colon, got Number ('1')"},
      {"Foo: 5", "parse error at line 1, col 6: expected Ident, got Number ('5')"},
      {"Foo 5em", "parse error at line 0, col 0: invalid number: 5em"},
      {"Foo <x: 1e>", "parse error at line 0, col 0: invalid number: 1e"},
      {"pragma Lib", "parse error at line 1, col 8: expected Colon, got Ident ('Lib')"},
      {"Foo { a: }", "parse error at line 1, col 10: expected Ident, got RBrace ('}')"},
      {"Foo { // c\n}", "<ok>"},
      // One meta list per slot: a second one starts the next slot.
      {"Foo { t: Str <a> <b: 2> }", "parse error at line 1, col 18: expected Ident, got LAngle ('<')"},
      {"Foo { t: Str ? ? }", "parse error at line 1, col 16: expected Ident, got Question ('?')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    auto r = parser::parse_xeto(c.src);
    // Success maps to "<ok>", so a single table covers inputs that must parse and inputs that must
    // fail.
    EXPECT_EQ(r ? std::string("<ok>") : r.error().to_string(), c.want);
  }
}

TEST(XetoParser, MetaValues) {
  // A dict meta value with several entries becomes a List of its values, names dropped; a single
  // entry becomes that value; {} becomes an empty List.
  EXPECT_EQ(meta_x("{a: 1, b: 2}"), Kind(quillet::kinds::List{Kind(Number(1)), Kind(Number(2))}));
  EXPECT_EQ(meta_x("{a: 1}"), Kind(Number(1)));
  EXPECT_EQ(meta_x("{}"), Kind(quillet::kinds::List{}));
  EXPECT_EQ(meta_x("Site"), Kind("Site"));
  EXPECT_EQ(meta_x("ph::Site"), Kind("ph::Site"));
  EXPECT_EQ(meta_x("72°F"), Kind(Number(72, "°F")));
  EXPECT_EQ(meta_x("-5.5kW"), Kind(Number(-5.5, "kW")));
  EXPECT_EQ(meta_x("1e3"), Kind(Number(1000)));
  EXPECT_EQ(meta_x("\"s\""), Kind("s"));
  // A name with nested meta becomes one text.
  EXPECT_EQ(meta_x("Ref<of:Site>"), Kind("Ref<of:Site>"));
  // Nested meta is rewritten as one text with spaces removed and entries reordered, n before of.
  EXPECT_EQ(meta_x("List<of:Str, n: 2>"), Kind("List<n:2,of:Str>"));
  // Dicts inside a list.
  Kind d = meta_x("{ {a: 1, b: \"t\"}, {c: Foo} }");
  ASSERT_NE(d.list(), nullptr);
  ASSERT_EQ(d.list()->size(), 2u);
  ASSERT_NE((*d.list())[0].dict(), nullptr);
  EXPECT_EQ(*(*d.list())[0].dict()->get("b"), Kind("t"));
  EXPECT_EQ(*(*d.list())[1].dict()->get("c"), Kind("Foo"));
  // Entries separated by line breaks or blanks; a trailing comma; a repeat replaces.
  auto f = parse_ok("Foo <\n a\n b: 1 c, d: 2,\n a: \"x\",\n>");
  const auto& m = f.specs[0].meta;
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(*m.get("a"), Kind("x"));
  EXPECT_EQ(*m.get("c"), Kind(Marker{}));
}

TEST(XetoParser, DocComments) {
  // A slot's doc comes from a comment on the line above or from a comment trailing the previous
  // slot's line, as "second" does for y.
  auto f = parse_ok("Foo: Dict {\n// first\nx: Str // second\ny: Str\n}");
  ASSERT_EQ(f.specs[0].slots.size(), 2u);
  EXPECT_EQ(f.specs[0].slots[0].doc, "first");
  EXPECT_EQ(f.specs[0].slots[1].doc, "second");

  // Separator lines of slashes are dropped; "//" alone gives an empty line;
  // blank lines between comments do not split a doc.
  f = parse_ok("//////\n// a\n//\n\n//   b  \n// ///\nFoo\n// dropped at the end\n");
  ASSERT_EQ(f.specs.size(), 1u);
  EXPECT_EQ(f.specs[0].doc, "a\n\n  b  ");
}

TEST(XetoParser, NumberValues) {
  struct Case {
    const char* text;
    double val;
    const char* unit;
  };
  const Case cases[] = {
      {"72°F", 72, "°F"}, {"-5.5kW", -5.5, "kW"}, {"1e3", 1000, nullptr},
      {"100%", 100, "%"}, {"10m/s", 10, "m/s"},   {"2E-2", 0.02, nullptr},
      {"1.5e+2x", 150, "x"},
  };
  for (const Case& c : cases) {
    // parse_number_val is called without a parser instance; exponents may carry a sign and be
    // followed by a unit, so "1.5e+2x" is 150 with unit "x".
    auto n = parser::Parser::parse_number_val(c.text);
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_EQ(n->val, c.val);
    EXPECT_EQ(n->unit, c.unit ? std::optional<std::string>(c.unit) : std::nullopt);
  }
  // Empty text, a lone "-", a unit with no digits, an incomplete exponent and values past double
  // range (1e400, including with a unit) are all rejected.
  for (const char* bad : {"5em", "1e", "", "-", "kW", "1e400", "-1e400", "1e309kW"})
    EXPECT_EQ(parser::Parser::parse_number_val(bad).error().to_string(),
              std::string("parse error at line 0, col 0: invalid number: ") + bad);
}
