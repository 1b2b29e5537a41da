// Xeto libraries in the def namespace: the standard load, run-time loads,
// export and unload.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "fixtures.hpp"
#include "quillet/ontology/namespace.hpp"

using ontology_test::standard;
using quillet::ontology::DefNamespace;
using V = std::vector<std::string>;

namespace {

// The qnames are kept in the order specs() returns them, so comparisons against V check that order
// too.
V qnames(const std::vector<const DefNamespace::Spec*>& specs) {
  V out;
  for (auto* s : specs) out.push_back(s->qname);
  return out;
}

const char* kLibA = R"(pragma: Lib <
  version: "1.2.3"
  doc: "Library a"
>

// A foo
Foo: Dict { site }

Bar: Foo { child: Foo }
)";

// Library b depends on a; its unqualified base Foo resolves to a::Foo (checked after loading b).
const char* kLibB = R"(pragma: Lib <
  version: "2.0.0"
  depends: { { lib: "a" } }
>

Baz: Foo { equip }
)";

}  // namespace

TEST(XetoNamespace, StandardLibraries) {
  const DefNamespace& ns = standard();
  // 23 specs in total, with 17 from ph.equips and 6 from ph.protocols, means the other standard
  // libraries add no specs.
  EXPECT_EQ(ns.libs.size(), 6u);
  EXPECT_EQ(ns.specs().size(), 23u);
  auto equips = ns.specs("ph.equips");
  ASSERT_EQ(equips.size(), 17u);
  EXPECT_EQ(equips.front()->qname, "ph.equips::EconomizerDuct");
  for (auto* s : equips) {
    // Each spec's qname is its library name, "::", then its own name, and get_spec returns the
    // same object that specs() lists.
    EXPECT_EQ(s->qname, "ph.equips::" + s->name);
    EXPECT_EQ(ns.get_spec(s->qname), s);
  }
  EXPECT_EQ(ns.specs("ph.protocols").size(), 6u);
  for (const char* l : {"ph.equips", "ph.protocols"}) {
    const auto& lib = ns.libs.at(l);
    // These bundled Xeto libraries carry version "0.0.0", an empty doc, no depends and no defs.
    EXPECT_EQ(lib.version, "0.0.0");
    EXPECT_EQ(lib.doc, "");
    EXPECT_TRUE(lib.depends.empty());
    EXPECT_TRUE(lib.defs.empty());
    EXPECT_TRUE(ns.lib_sources.at(l).is_bundled());
  }
  EXPECT_FALSE(ns.libs.contains("sys"));  // refused by the Xeto reader
  EXPECT_TRUE(ns.specs("sys").empty());

  // A copy, so the namespace shared through standard() is not changed. The refusal must leave the
  // spec count as it was.
  DefNamespace copy = ns;
  auto r = copy.unload_lib("ph.equips");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot unload bundled library 'ph.equips'");
  EXPECT_EQ(copy.specs().size(), 23u);
}

TEST(XetoNamespace, LoadDependUnload) {
  DefNamespace ns = standard();
  auto a = ns.load_xeto_str(kLibA, "a");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  // load_xeto_str returns the qnames of the new specs in source order; specs("a") lists the same.
  EXPECT_EQ(*a, (V{"a::Foo", "a::Bar"}));
  EXPECT_EQ(qnames(ns.specs("a")), *a);
  EXPECT_EQ(ns.get_spec("a::Bar")->base, std::optional<std::string>("a::Foo"));
  EXPECT_EQ(ns.libs.at("a").version, "1.2.3");
  // A run-time load keeps the exact source text it was given, which later checks compare with
  // kLibA.
  ASSERT_NE(ns.lib_sources.at("a").xeto_source(), nullptr);
  EXPECT_EQ(*ns.lib_sources.at("a").xeto_source(), kLibA);

  auto b = ns.load_xeto_str(kLibB, "b");
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(ns.get_spec("b::Baz")->base, std::optional<std::string>("a::Foo"));

  // a cannot go while b depends on it; unloading b first and then a succeeds.
  auto r = ns.unload_lib("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot unload 'a': library 'b' depends on it");
  ASSERT_TRUE(ns.unload_lib("b").has_value());
  ASSERT_TRUE(ns.unload_lib("a").has_value());
  EXPECT_EQ(ns.get_spec("a::Foo"), nullptr);
  EXPECT_EQ(ns.get_spec("a::Bar"), nullptr);
  EXPECT_TRUE(ns.specs("a").empty());
  EXPECT_FALSE(ns.libs.contains("a"));
  EXPECT_FALSE(ns.lib_sources.contains("a"));
  // After both unloads the spec count and len() are back to the standard values, so loading and
  // unloading these Xeto libraries leaves the def count as before.
  EXPECT_EQ(ns.specs().size(), 23u);
  EXPECT_EQ(ns.len(), 719u);
}

TEST(XetoNamespace, MissingDependencyIsALoadError) {
  // An empty namespace: b's dependency on a cannot be met, and the failed load registers no
  // library.
  DefNamespace ns;
  auto b = ns.load_xeto_str(kLibB, "b");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "load error: library 'b' depends on 'a' which is not loaded");
  EXPECT_TRUE(ns.libs.empty());
}

TEST(XetoNamespace, ReloadReplacesTheSpecs) {
  DefNamespace ns;
  // The namespace starts empty here, so after the reload the whole namespace holds only the two
  // new specs.
  ASSERT_TRUE(ns.load_xeto_str(kLibA, "a").has_value());
  auto again = ns.load_xeto_str("Foo: Dict { equip }\nQux: Foo\n", "a");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, (V{"a::Foo", "a::Qux"}));
  // Each spec once, and nothing of the earlier source left behind.
  EXPECT_EQ(qnames(ns.specs("a")), (V{"a::Foo", "a::Qux"}));
  EXPECT_EQ(ns.get_spec("a::Bar"), nullptr);
  EXPECT_EQ(ns.specs().size(), 2u);
  EXPECT_EQ(ns.libs.at("a").version, "0.0.0");
  // Foo now has the slots of the new source: its first slot is equip, not site.
  EXPECT_EQ(ns.get_spec("a::Foo")->slots.at(0).name, "equip");
}

TEST(XetoNamespace, BundledNamesAreNotReplaced) {
  DefNamespace ns = standard();
  // ph and phIoT are bundled def libraries, and ph.equips is a bundled Xeto library; no name of
  // either kind may be reused.
  for (const char* name : {"ph", "phIoT", "ph.equips"}) {
    auto r = ns.load_xeto_str("Foo: Dict\n", name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(),
              fmt::format("load error: cannot replace bundled library '{}'", name));
  }
  EXPECT_EQ(ns.specs("ph.equips").size(), 17u);
  EXPECT_EQ(ns.specs().size(), 23u);
  // ph keeps its own version after the refused loads.
  EXPECT_EQ(ns.libs.at("ph").version, "4.0.0");
}

TEST(XetoNamespace, FailedLoadChangesNothing) {
  DefNamespace ns = standard();
  // Baseline: the 6 standard libraries plus a give 7 libraries, and the 23 standard specs plus Foo
  // and Bar give 25.
  ASSERT_TRUE(ns.load_xeto_str(kLibA, "a").has_value());
  const char* bad[] = {"Foo: Dict { site }\n`\n", "Foo: {", "\xff\xfe", "pragma: Lib < depends: { { lib: \"ghost\" } } >\n"};
  for (const char* src : bad) {
    // Each bad source is tried both as a replacement of a and under an unused name; neither may
    // change any count, a's specs or a's stored source.
    for (const char* name : {"a", "fresh"}) {
      auto r = ns.load_xeto_str(src, name);
      ASSERT_FALSE(r.has_value()) << src;
      EXPECT_EQ(ns.libs.size(), 7u);
      EXPECT_EQ(ns.specs().size(), 25u);
      EXPECT_EQ(ns.lib_sources.size(), 7u);
      EXPECT_EQ(qnames(ns.specs("a")), (V{"a::Foo", "a::Bar"}));
      EXPECT_EQ(*ns.lib_sources.at("a").xeto_source(), kLibA);
    }
  }
  auto r = ns.load_xeto_str("Foo: Dict { site }\n`\n", "x");
  ASSERT_FALSE(r.has_value());
  // rfind(..., 0) == 0 checks that the message starts with "parse error at line".
  EXPECT_EQ(r.error().to_string().rfind("parse error at line", 0), 0u) << r.error().to_string();
}

TEST(XetoNamespace, Export) {
  DefNamespace ns = standard();
  // Exporting an unknown library fails with an error text and does not throw.
  auto missing = ns.export_lib_xeto("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "library 'x' not found");

  ASSERT_TRUE(ns.load_xeto_str(kLibA, "a").has_value());
  auto text = ns.export_lib_xeto("a");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Foo"), std::string::npos);
  EXPECT_NE(text->find("Bar"), std::string::npos);
  // The export reads back as the same specs.
  DefNamespace other;
  auto again = other.load_xeto_str(*text, "a");
  ASSERT_TRUE(again.has_value()) << again.error().to_string() << "\n" << *text;
  EXPECT_EQ(*again, (V{"a::Foo", "a::Bar"}));
  EXPECT_EQ(other.libs.at("a").version, "1.2.3");

  // A def library without specs gives its pragma alone.
  auto ph = ns.export_lib_xeto("phIoT");
  ASSERT_TRUE(ph.has_value());
  EXPECT_NE(ph->find("pragma"), std::string::npos);
  // A bundled Xeto library exports its specs as well, EconomizerDuct among them.
  auto equips = ns.export_lib_xeto("ph.equips");
  ASSERT_TRUE(equips.has_value());
  EXPECT_NE(equips->find("EconomizerDuct"), std::string::npos);
}

// Names that cannot stand in a pragma, a qualified name or a log line are
// refused before anything is parsed or registered.
TEST(XetoNamespace, LibraryNamesAreChecked) {
  DefNamespace ns = standard();
  // Count before the bad names, so the check after the loop shows that a refused name registers
  // nothing.
  const size_t libs = ns.libs.size();
  struct Case {
    std::string name;
    std::string error;
  } bad[] = {
      {"", "load error: invalid library name: \"\""},
      {"my lib", "load error: invalid library name: \"my lib\""},
      {"a\nb", "load error: invalid library name: \"a\\nb\""},
      {"tab\there", "load error: invalid library name: \"tab\\there\""},
      {"end\r", "load error: invalid library name: \"end\\r\""},
  };
  for (const auto& c : bad) {
    auto r = ns.load_xeto_str("Foo: Dict", c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(ns.libs.size(), libs);
  // Dots, "::" and underscores are accepted. Each good name loads its own Foo, so the four loads
  // do not clash.
  for (const char* good : {"x", "acme.hvac", "x::p", "v2_lib"})
    EXPECT_TRUE(ns.load_xeto_str("Foo: Dict", good).has_value()) << good;
}

// `p::Q` of library x and `Q` of library x::p share the qualified name
// x::p::Q: the second load is refused, whichever comes first, and the first
// library keeps its spec.
TEST(XetoNamespace, ClashingQualifiedNamesAreRefused) {
  struct Order {
    const char* first_lib;
    const char* first_src;
    const char* second_lib;
    const char* second_src;
  } orders[] = {
      {"x", "p::Q: Dict { site }", "x::p", "Q: Dict { equip }"},
      {"x::p", "Q: Dict { equip }", "x", "p::Q: Dict { site }"},
  };
  for (const auto& o : orders) {
    // A fresh namespace for each order, so libraries from the first order cannot affect the
    // second.
    DefNamespace ns = standard();
    ASSERT_TRUE(ns.load_xeto_str(o.first_src, o.first_lib).has_value());
    auto r = ns.load_xeto_str(o.second_src, o.second_lib);
    ASSERT_FALSE(r.has_value());
    // The error names the clashing qualified name, the refused library and the library that
    // already owns the name.
    EXPECT_EQ(r.error().to_string(),
              fmt::format("load error: spec 'x::p::Q' of library '{}' is already defined by "
                          "library '{}'",
                          o.second_lib, o.first_lib));
    ASSERT_NE(ns.get_spec("x::p::Q"), nullptr);
    EXPECT_EQ(ns.get_spec("x::p::Q")->lib, o.first_lib);
    // The refused library is not registered under its name.
    EXPECT_EQ(ns.libs.count(o.second_lib), 0u);
    // Reloading the owner itself is still a plain replacement.
    EXPECT_TRUE(ns.load_xeto_str(o.first_src, o.first_lib).has_value());
  }
}

// Two specs of one name in one source, and numbers beyond a double's range,
// are load errors rather than a silent loss or a value that exports as a
// word and reads back as something else.
TEST(XetoNamespace, SourcesThatCannotRoundTripAreRefused) {
  DefNamespace ns = standard();
  struct Case {
    const char* src;
    const char* error;
  } cases[] = {
      {"Foo: Dict { site }\nFoo: Dict { equip }",
       "load error: duplicate spec 'Foo' in library 'd'"},
      {"Foo: Dict { scale: Number 1e400 }",
       "parse error at line 0, col 0: invalid number: 1e400"},
      {"Foo: Dict <limit: -1e999kW>", "parse error at line 0, col 0: invalid number: -1e999kW"},
  };
  for (const auto& c : cases) {
    auto r = ns.load_xeto_str(c.src, "d");
    ASSERT_FALSE(r.has_value()) << c.src;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(ns.libs.count("d"), 0u);
  }
  // The largest finite numbers still load and export as numbers that read back.
  auto ok = ns.load_xeto_str("Foo: Dict { big: Number 1.7e308\n tiny: Number 1e-400 }", "d");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  // value() throws if the export fails, which fails the test.
  auto text = ns.export_lib_xeto("d").value();
  // The export is read into another standard namespace, to check that it loads again there.
  DefNamespace other = standard();
  auto again = other.load_xeto_str(text, "d");
  ASSERT_TRUE(again.has_value()) << again.error().to_string() << "\n" << text;
  const auto* spec = other.get_spec("d::Foo");
  ASSERT_NE(spec, nullptr);
  ASSERT_EQ(spec->slots.size(), 2u);
  // The big slot's default value survives export and re-read, and a slot with a Number default is
  // not a marker slot.
  EXPECT_EQ(spec->slots[0].default_val, ns.get_spec("d::Foo")->slots[0].default_val);
  EXPECT_FALSE(spec->slots[0].is_marker);
}

// A def library exports its dependencies by library name, so the text loads
// again (here under another name, next to the original).
TEST(XetoNamespace, ExportedDefLibraryLoadsAgain) {
  DefNamespace ns = standard();
  for (const char* lib : {"phScience", "phIoT", "phIct"}) {
    auto text = ns.export_lib_xeto(lib);
    ASSERT_TRUE(text.has_value());
    // Dependencies are not written as quoted "lib:" text in the export.
    EXPECT_EQ(text->find("\"lib:"), std::string::npos) << *text;
    // The "Copy" suffix lets the text load next to the original, without the bundled-name refusal.
    const std::string copy = std::string(lib) + "Copy";
    auto r = ns.load_xeto_str(*text, copy);
    ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << *text;
    V want;
    // substr(4) drops a four-character prefix from each of the original's depends entries. The
    // copy must list the remainders in the same order.
    for (const auto& d : ns.libs.at(lib).depends) want.push_back(d.substr(4));
    EXPECT_EQ(ns.libs.at(copy).depends, want);
    EXPECT_EQ(ns.libs.at(copy).version, ns.libs.at(lib).version);
  }
}
