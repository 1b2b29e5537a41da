// Xeto specs, resolver and loader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/xeto/ast.hpp"
#include "quillet/xeto/loader.hpp"
#include "quillet/xeto/resolver.hpp"
#include "quillet/xeto/spec.hpp"

using namespace quillet::xeto;
using loader::KnownLib;
using loader::load_xeto_source;
using quillet::kinds::Kind;

namespace {

// Loads and records a test failure on error, returning an empty LoadedLib so later checks fail
// instead of reading an absent value.
loader::LoadedLib load_ok(std::string_view src, std::string_view name,
                          const std::vector<KnownLib>& known = {}) {
  auto r = load_xeto_source(src, name, known);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? std::move(*r) : loader::LoadedLib{};
}

// A namespace with the standard def libraries, reduced to what the loader reads.
std::vector<KnownLib> standard_defs() {
  // Each entry is {name, depends, names}; resolution searches the names, and the depends strings
  // are kept as given.
  return {
      {"ph", {}, {"lib:ph", "marker", "str", "ref"}},
      {"phScience", {"lib:ph"}, {"lib:phScience", "air"}},
      {"phIoT", {"lib:ph", "lib:phScience"}, {"lib:phIoT", "site", "ahu", "equip"}},
      {"phIct", {"lib:ph", "lib:phIoT"}, {"lib:phIct", "device"}},
  };
}

}  // namespace

TEST(XetoSpec, MarkersAndMaybe) {
  auto lib = load_ok("S { site\n dis: Str\n x?\n q: Query\n t: Str?\n n: Dict { inner } }", "a");
  ASSERT_EQ(lib.specs.size(), 1u);
  const spec::Spec& s = lib.specs[0];
  // markers() lists every marker slot in order, maybe ones included, while mandatory_markers()
  // leaves out the maybe ones. The slot indices are 0 site, 1 dis, 2 x, 3 q, 4 t, 5 n.
  EXPECT_EQ(s.markers(), (std::vector<std::string_view>{"site", "x"}));
  EXPECT_EQ(s.mandatory_markers(), (std::vector<std::string_view>{"site"}));
  EXPECT_TRUE(s.slots[4].is_maybe());
  EXPECT_FALSE(s.slots[4].is_marker);
  // A bare Query slot is neither a marker nor typed.
  EXPECT_FALSE(s.slots[3].is_marker);
  EXPECT_FALSE(s.slots[3].type_ref.has_value());
  EXPECT_FALSE(s.slots[0].is_maybe());
  // `maybe` is known by presence, whatever its value.
  spec::Slot slot;
  // Any value counts, even the string "no".
  slot.meta.set("maybe", Kind("no"));
  EXPECT_TRUE(slot.is_maybe());
}

TEST(XetoSpec, FromDef) {
  ast::SpecDef d;
  d.name = "a.b";
  d.type_ref = "Base";
  d.meta.set("abstract", Kind("no"));
  d.doc = "doc";
  d.default_val = Kind("dropped");
  ast::SlotDef child;
  child.name = "c";
  child.doc = "slot doc";
  ast::SlotDef slot;
  slot.name = "s";
  slot.type_ref = "T";
  slot.default_val = Kind("r");
  slot.children = {child};
  d.slots = {slot};
  // spec_from_def copies the base as written; resolution is the loader's job.
  spec::Spec s = spec::spec_from_def(d, "x");
  EXPECT_EQ(s.qname, "x::a.b");
  EXPECT_EQ(s.name, "a.b");
  EXPECT_EQ(s.lib, "x");
  EXPECT_EQ(s.base, "Base");
  EXPECT_EQ(s.doc, "doc");
  // abstract is known by presence of the meta tag, so the value "no" still makes the spec
  // abstract.
  EXPECT_TRUE(s.is_abstract);
  EXPECT_TRUE(s.meta.has("abstract"));
  ASSERT_EQ(s.slots.size(), 1u);
  EXPECT_EQ(s.slots[0].default_val, Kind("r"));
  ASSERT_EQ(s.slots[0].children.size(), 1u);
  EXPECT_EQ(s.slots[0].children[0].name, "c");
  d.name = "p::Q";
  // The qualified name is always lib + "::" + name, even when the name already holds "::".
  EXPECT_EQ(spec::spec_from_def(d, "x").qname, "x::p::Q");
}

// Search order: the asking library itself, then its depends in listed order (the unknown "nolib"
// is skipped), then sys, then any other library. A qualified name is returned unchanged without
// lookup.
TEST(XetoResolver, SearchOrder) {
  resolver::XetoResolver r;
  EXPECT_EQ(r.resolve("Foo", "a"), std::nullopt);
  EXPECT_EQ(r.resolve("sys::Str", "a"), "sys::Str");  // qualified as is, even unknown
  r.add_lib("sys", {"Str", "Dup"}, {});
  r.add_lib("dep", {"Dup", "Mine", "Other"}, {});
  r.add_lib("zzz", {"Other", "Far"}, {});
  r.add_lib("empty", {}, {});
  r.add_lib("a", {"Mine"}, {"nolib", "dep"});
  EXPECT_EQ(r.resolve("Mine", "a"), "a::Mine");      // own library first
  EXPECT_EQ(r.resolve("Dup", "a"), "dep::Dup");      // dependency before sys
  EXPECT_EQ(r.resolve("Str", "a"), "sys::Str");      // then sys
  // Far is only in zzz, which "a" does not depend on, so the last step finds it.
  EXPECT_EQ(r.resolve("Far", "a"), "zzz::Far");      // then any library
  EXPECT_EQ(r.resolve("far", "a"), std::nullopt);    // case matters
  EXPECT_EQ(r.resolve("Nothing", "a"), std::nullopt);
  // add_lib replaces.
  r.add_lib("a", {}, {});
  // With "a" emptied and its depends gone, Mine is found only by the any-library step, in dep.
  EXPECT_EQ(r.resolve("Mine", "a"), "dep::Mine");
}

// Bases and top-level slot types resolve, own library first; types inside children are not
// resolved. Dict and Str stay unqualified because no library defines them.
TEST(XetoLoader, ResolvesBaseAndTopLevelSlotTypes) {
  auto lib = load_ok("Foo: Dict\nBar: Foo { f: Foo\n n: Dict { g: Foo } s: Str }", "a");
  ASSERT_EQ(lib.specs.size(), 2u);
  EXPECT_EQ(lib.specs[0].base, "Dict");
  const spec::Spec& bar = lib.specs[1];
  EXPECT_EQ(bar.qname, "a::Bar");
  EXPECT_EQ(bar.base, "a::Foo");
  EXPECT_EQ(bar.slots[0].type_ref, "a::Foo");
  EXPECT_EQ(bar.slots[1].children[0].type_ref, "Foo");  // nested types stay as written
  EXPECT_EQ(bar.slots[2].type_ref, "Str");
  EXPECT_EQ(lib.name, "a");
  EXPECT_EQ(lib.version, "0.0.0");
  EXPECT_EQ(lib.doc, "");
  EXPECT_TRUE(lib.depends.empty());
}

TEST(XetoLoader, AgainstStandardDefs) {
  auto known = standard_defs();
  // "site" is found only in phIoT, which "x" does not depend on, so it resolves by the any-library
  // step.
  auto lib = load_ok("A: Str { q: sys::Str\n s: site }\nAhu: site", "x", known);
  EXPECT_EQ(lib.specs[0].base, "Str");  // no library defines Str
  EXPECT_EQ(lib.specs[0].slots[0].type_ref, "sys::Str");
  EXPECT_EQ(lib.specs[0].slots[1].type_ref, "phIoT::site");
  EXPECT_EQ(lib.specs[1].base, "phIoT::site");
  // A spec named like one in the known "ph" still gets the load name's qualification.
  EXPECT_EQ(load_ok("Ahu", "ph", known).specs[0].qname, "ph::Ahu");
}

TEST(XetoLoader, Dependencies) {
  auto known = standard_defs();
  const char* src = "pragma: Lib <version: \"1.0\", doc: \"d\", depends: { {lib: \"a\"}, {lib: \"ghost\"} }>\n"
                    "B: Shared";
  auto r = load_xeto_source(src, "b", known);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_load());
  // The first missing one is reported: here a, which comes first.
  EXPECT_EQ(r.error().to_string(), "load error: library 'b' depends on 'a' which is not loaded");

  known.push_back({"a", {}, {"Shared"}});
  r = load_xeto_source(src, "b", known);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "load error: library 'b' depends on 'ghost' which is not loaded");

  known.push_back({"ghost", {}, {}});
  known.push_back({"sys", {}, {"Shared"}});
  known.push_back({"aaa", {}, {"Shared"}});
  auto lib = load_ok(src, "b", known);
  EXPECT_EQ(lib.specs[0].base, "a::Shared");  // the dependency before sys and others
  EXPECT_EQ(lib.version, "1.0");
  EXPECT_EQ(lib.doc, "d");
  EXPECT_EQ(lib.depends, (std::vector<std::string>{"a", "ghost"}));
  // A pragma without a version gives an empty version.
  EXPECT_EQ(load_ok("pragma: Lib <doc: \"x\">", "c").version, "");
}

// Loading "a" again uses the new source's names for "a", not the known entry. Old is no longer in
// "a", so it resolves to b::Old.
TEST(XetoLoader, ReloadResolvesAgainstNewNamesOnly) {
  std::vector<KnownLib> known = {{"a", {}, {"Old"}}, {"b", {}, {"Old"}}};
  auto lib = load_ok("New\nX: Old\nY: New", "a", known);
  EXPECT_EQ(lib.specs[1].base, "b::Old");
  EXPECT_EQ(lib.specs[2].base, "a::New");
}

TEST(XetoLoader, EdgeCases) {
  auto lib = load_ok("", "e");
  EXPECT_TRUE(lib.specs.empty());
  EXPECT_EQ(lib.version, "0.0.0");

  // Spec names may contain dots. abstract is set by the presence of the meta tag even with the
  // value "no", and H has no meta, so it is not abstract.
  lib = load_ok("a.b: X\nF: Dict { r: Str \"r\"\n n: Str }\nG <abstract: \"no\">\nH", "x");
  EXPECT_EQ(lib.specs[0].qname, "x::a.b");
  EXPECT_EQ(lib.specs[1].slots[0].default_val, Kind("r"));
  EXPECT_FALSE(lib.specs[1].slots[1].default_val.has_value());
  EXPECT_TRUE(lib.specs[2].is_abstract);
  EXPECT_FALSE(lib.specs[3].is_abstract);

  // Cycles among bases are just names: they resolve and load.
  lib = load_ok("A: B\nB: A\nC: C", "cyc");
  EXPECT_EQ(lib.specs[0].base, "cyc::B");
  EXPECT_EQ(lib.specs[1].base, "cyc::A");
  EXPECT_EQ(lib.specs[2].base, "cyc::C");

  // A parse error is returned unchanged.
  auto r = load_xeto_source("A & B", "x", {});
  ASSERT_FALSE(r.has_value());
  // XetoError compares by kind, message, line and column.
  EXPECT_EQ(r.error(), XetoError::parse("unexpected character: '&'", 1, 3));
}
