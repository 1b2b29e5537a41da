// Xeto exporter: exact layout and round trips through the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/embedded.hpp"
#include "quillet/xeto/export.hpp"
#include "quillet/xeto/loader.hpp"

using namespace quillet::xeto;
using export_::export_lib;
using export_::export_slot;
using export_::export_spec;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

namespace {

// Renders a single slot at the given indent (two spaces by default) into a new string.
std::string slot_text(const spec::Slot& s, size_t indent = 2) {
  std::string out;
  export_slot(out, s, indent);
  return out;
}

// Builds a slot that is a marker exactly when it has no type, matching how the loader reports bare
// names.
spec::Slot slot(std::string name, std::optional<std::string> type = std::nullopt) {
  spec::Slot s;
  s.name = std::move(name);
  s.type_ref = std::move(type);
  s.is_marker = !s.type_ref.has_value();
  return s;
}

}  // namespace

// version is always written, even when empty. doc and depends appear only when non-empty, and the
// block ends with an empty line.
TEST(XetoExport, Pragma) {
  EXPECT_EQ(export_lib("x", "1.0", "", {}, std::span<const spec::Spec>{}),
            "pragma: Lib <\n  version: \"1.0\"\n>\n\n");
  const std::vector<std::string> deps = {"sys", "ph"};
  // The doc's quotes and newline are written as escapes inside one quoted string; each dependency
  // is one "{ lib: ... }" line, in the given order.
  EXPECT_EQ(export_lib("x", "", "a \"doc\"\nline", deps, std::span<const spec::Spec>{}),
            "pragma: Lib <\n  doc: \"a \\\"doc\\\"\\nline\"\n  version: \"\"\n  depends: {\n"
            "    { lib: \"sys\" }\n    { lib: \"ph\" }\n  }\n>\n\n");
}

// The spec's base "a::Bar" is written as "Bar" because it lies in the spec's own library "a".
TEST(XetoExport, Specs) {
  spec::Spec s;
  s.name = "Foo";
  s.lib = "a";
  s.base = "a::Bar";
  s.is_abstract = true;
  s.meta.set("abstract", Marker{});
  // abstract appears once, from the meta tag, even though is_abstract is also set.
  EXPECT_EQ(export_spec(s), "Foo: Bar <abstract>\n");
  s.meta.set("n", Number(2, "kW"));
  s.meta.set("t", Kind("x\"y"));
  s.meta.set("b", true);
  s.meta.set("m", Marker{});
  // Tags come out sorted by name (abstract, b, m, n, t), not in the order they were set. Markers
  // are bare, numbers carry their unit, and strings are quoted and escaped.
  EXPECT_EQ(export_spec(s), "Foo: Bar <abstract, b: true, m, n: 2kW, t: \"x\\\"y\">\n");

  spec::Spec plain;
  plain.name = "Foo";
  // A spec without a base is written with base Obj; with no slots there are no braces.
  EXPECT_EQ(export_spec(plain), "Foo: Obj\n");
  plain.doc = "one \"q\"\ntwo\n";
  plain.slots = {slot("site")};
  // Each doc line gets "// " with no escaping; the doc's trailing newline yields a last empty line
  // "// ".
  EXPECT_EQ(export_spec(plain), "// one \"q\"\n// two\n// \nFoo: Obj {\n  site\n}\n");

  // Specs follow the pragma, each with an empty line after it.
  const std::vector<spec::Spec> specs = {s, plain};
  // Pointers into specs, to check the pointer overload of export_lib against the span one.
  std::vector<const spec::Spec*> ptrs = {&specs[0], &specs[1]};
  const std::string whole = export_lib("a", "1", "", {}, specs);
  EXPECT_EQ(whole, "pragma: Lib <\n  version: \"1\"\n>\n\n" + export_spec(s) + "\n" +
                       export_spec(plain) + "\n");
  EXPECT_EQ(export_lib("a", "1", "", {}, ptrs), whole);
}

// The "sys::" prefix is dropped from a slot type, and maybe is written as a "?" suffix, both on
// typed slots and on markers.
TEST(XetoExport, Slots) {
  EXPECT_EQ(slot_text(slot("site")), "  site\n");
  auto dis = slot("dis", "sys::Str");
  dis.meta.set("maybe", Marker{});
  EXPECT_EQ(slot_text(dis), "  dis: Str?\n");
  auto m = slot("m");
  m.meta.set("maybe", Marker{});
  EXPECT_EQ(slot_text(m), "  m?\n");

  spec::Slot q;
  q.name = "vavs";
  q.is_query = true;
  q.meta.set("of", Kind("Vav"));
  q.meta.set("inverse", Kind("ph.equips::AhuVav.ahu"));
  q.meta.set("maybe", Marker{});
  q.meta.set("other", Marker{});
  // A query slot writes only of and inverse inside Query<...>. Here of is a bare name, inverse is
  // quoted, and maybe and other are dropped.
  EXPECT_EQ(slot_text(q), "  vavs: Query<of:Vav, inverse:\"ph.equips::AhuVav.ahu\">\n");
  q.meta = {};
  // With no meta, the query is written as a bare Query.
  EXPECT_EQ(slot_text(q), "  vavs: Query\n");

  auto scale = slot("scale", "Number");
  scale.default_val = Kind(Number(1));
  // A default follows the type: a number bare, a string quoted.
  EXPECT_EQ(slot_text(scale), "  scale: Number 1\n");
  auto access = slot("access", "ModbusAccess");
  access.default_val = Kind("r");
  EXPECT_EQ(slot_text(access), "  access: ModbusAccess \"r\"\n");
  // Not a marker and without a type, so the type is written as Obj. The "of" meta of a non-query
  // slot is not written, and "p" gets an escaped tab.
  auto typed_meta = slot("t");
  typed_meta.is_marker = false;
  typed_meta.meta.set("of", Kind("X"));
  typed_meta.meta.set("p", Kind("a\tb"));
  EXPECT_EQ(slot_text(typed_meta), "  t: Obj <p: \"a\\tb\">\n");

  auto parent = slot("p", "Dict");
  parent.children = {slot("c"), slot("d", "Str")};
  // Nested slots open a brace on their own line two spaces deeper than the slot, with children two
  // spaces further in.
  EXPECT_EQ(slot_text(parent), "  p: Dict\n    {\n      c\n      d: Str\n    }\n");
}

TEST(XetoExport, EscapeAndMetaTags) {
  // Backslash, quote, newline and tab are escaped; the carriage return is left as a raw byte.
  EXPECT_EQ(export_::escape_xeto_str("a\\b\"c\nd\te\rf"), "a\\\\b\\\"c\\nd\\te\rf");
  EXPECT_EQ(export_::format_meta_tag("m", Marker{}), "m");
  EXPECT_EQ(export_::format_meta_tag("b", false), "b: false");
  // The unit follows the number with no space, even a multi-byte unit.
  EXPECT_EQ(export_::format_meta_tag("n", Number(72, "°F")), "n: 72°F");
  EXPECT_EQ(export_::format_meta_tag("s", Kind("\"")), "s: \"\\\"\"");
  // Other kinds by their display text, which does not read back.
  const std::string list = export_::format_meta_tag("l", Kind(quillet::kinds::List{Kind(Number(1))}));
  EXPECT_EQ(list.substr(0, 4), "l: [");
}

// Text written into query slots is escaped, so that the export reads back.
TEST(XetoExport, QueryTextsReadBack) {
  spec::Spec s;
  s.name = "S";
  spec::Slot q;
  q.name = "q";
  q.is_query = true;
  q.meta.set("of", Kind("Ahu"));
  q.meta.set("via", Kind("air\"Ref\\+\n"));
  q.meta.set("inverse", Kind("x\ty"));
  spec::Slot q2 = q;
  q2.name = "q2";
  // Quotes, commas and spaces make this "of" no plain name, so it is written quoted.
  q2.meta.set("of", Kind("a \"b\", c: d"));  // not a plain name: quoted
  spec::Slot q3 = q;
  q3.name = "q3";
  q3.meta.set("of", Kind("ph.x::Site"));
  s.slots = {q, q2, q3};
  const std::vector<spec::Spec> specs = {s};
  const std::string text = export_lib("l", "1", "", {}, specs);
  auto back = loader::load_xeto_source(text, "l", {});
  // The exported text is appended to the failure message so a layout problem can be seen.
  ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << text;
  ASSERT_EQ(back->specs.size(), 1u);
  EXPECT_EQ(back->specs[0].slots, s.slots);
  // A qualified name still counts as plain and is written bare.
  EXPECT_NE(text.find("q3: Query<of:ph.x::Site, "), std::string::npos);
}

// Loading, exporting and loading again keeps the specs (for what the
// exporter writes: docs, bases, meta of the writable kinds, slots).
TEST(XetoExport, RoundTrip) {
  const char* src =
      "pragma: Lib <version: \"2.1\", doc: \"a \\\"lib\\\"\", depends: { {lib: \"dep\"} }>\n"
      "// Doc line one\n//\n// line \"three\"\n"
      "Base: Dict <abstract, label: \"x\\ny\\t\\\\\", n: -5.5kW> {\n"
      "  site\n  opt?\n  dis: Str? <pattern: \"[a-z]+\">\n"
      "  q: Query<of:Ahu, via:\"airRef+\">\n"
      "  nested: Dict { inner\n deeper: Dict { leaf } }\n"
      "  scale: Number 1.5\n  access: Str \"r\\\"w\"\n}\n"
      "Child: Base\n";
  std::vector<loader::KnownLib> known = {{"dep", {}, {"Ahu"}}};
  auto first = loader::load_xeto_source(src, "lib", known);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const std::string text =
      export_lib("lib", first->version, first->doc, first->depends, first->specs);
  auto second = loader::load_xeto_source(text, "lib", known);
  ASSERT_TRUE(second.has_value()) << second.error().to_string() << "\n" << text;
  EXPECT_EQ(second->version, "2.1");
  EXPECT_EQ(second->doc, first->doc);
  EXPECT_EQ(second->depends, first->depends);
  ASSERT_EQ(second->specs.size(), 2u);
  // Whole-spec equality, so docs, bases, meta and slots all survive one export.
  EXPECT_EQ(second->specs[0], first->specs[0]);
  // The base of Child is written without its library and resolves again.
  EXPECT_EQ(second->specs[1], first->specs[1]);
  // A second export gives the same text, so the layout is stable after one round.
  EXPECT_EQ(export_lib("lib", second->version, second->doc, second->depends, second->specs),
            text);
}

TEST(XetoExport, StandardProtocolsReadBack) {
  auto lib = loader::load_xeto_source(quillet::embedded::xeto_source("ph.protocols"),
                                      "ph.protocols", {});
  ASSERT_TRUE(lib.has_value());
  const std::string text = export_lib(lib->name, lib->version, lib->doc, lib->depends, lib->specs);
  EXPECT_EQ(text.substr(0, 38), "pragma: Lib <\n  version: \"0.0.0\"\n>\n\n//");
  auto back = loader::load_xeto_source(text, "ph.protocols", {});
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  ASSERT_EQ(back->specs.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(back->specs[i].qname, lib->specs[i].qname);
    EXPECT_EQ(back->specs[i].base, lib->specs[i].base);
    // Only qname, base and slots are compared after the round trip.
    EXPECT_EQ(back->specs[i].slots, lib->specs[i].slots);
  }
}
