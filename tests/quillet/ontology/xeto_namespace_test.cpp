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

const char* kLibB = R"(pragma: Lib <
  version: "2.0.0"
  depends: { { lib: "a" } }
>

Baz: Foo { equip }
)";

}  // namespace

TEST(XetoNamespace, StandardLibraries) {
  const DefNamespace& ns = standard();
  EXPECT_EQ(ns.libs.size(), 6u);
  EXPECT_EQ(ns.specs().size(), 23u);
  auto equips = ns.specs("ph.equips");
  ASSERT_EQ(equips.size(), 17u);
  EXPECT_EQ(equips.front()->qname, "ph.equips::EconomizerDuct");
  for (auto* s : equips) {
    EXPECT_EQ(s->qname, "ph.equips::" + s->name);
    EXPECT_EQ(ns.get_spec(s->qname), s);
  }
  EXPECT_EQ(ns.specs("ph.protocols").size(), 6u);
  for (const char* l : {"ph.equips", "ph.protocols"}) {
    const auto& lib = ns.libs.at(l);
    EXPECT_EQ(lib.version, "0.0.0");
    EXPECT_EQ(lib.doc, "");
    EXPECT_TRUE(lib.depends.empty());
    EXPECT_TRUE(lib.defs.empty());
    EXPECT_TRUE(ns.lib_sources.at(l).is_bundled());
  }
  EXPECT_FALSE(ns.libs.contains("sys"));  // refused by the Xeto reader
  EXPECT_TRUE(ns.specs("sys").empty());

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
  EXPECT_EQ(*a, (V{"a::Foo", "a::Bar"}));
  EXPECT_EQ(qnames(ns.specs("a")), *a);
  EXPECT_EQ(ns.get_spec("a::Bar")->base, std::optional<std::string>("a::Foo"));
  EXPECT_EQ(ns.libs.at("a").version, "1.2.3");
  ASSERT_NE(ns.lib_sources.at("a").xeto_source(), nullptr);
  EXPECT_EQ(*ns.lib_sources.at("a").xeto_source(), kLibA);

  auto b = ns.load_xeto_str(kLibB, "b");
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(ns.get_spec("b::Baz")->base, std::optional<std::string>("a::Foo"));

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
  EXPECT_EQ(ns.specs().size(), 23u);
  EXPECT_EQ(ns.len(), 719u);
}

TEST(XetoNamespace, MissingDependencyIsALoadError) {
  DefNamespace ns;
  auto b = ns.load_xeto_str(kLibB, "b");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "load error: library 'b' depends on 'a' which is not loaded");
  EXPECT_TRUE(ns.libs.empty());
}

TEST(XetoNamespace, ReloadReplacesTheSpecs) {
  DefNamespace ns;
  ASSERT_TRUE(ns.load_xeto_str(kLibA, "a").has_value());
  auto again = ns.load_xeto_str("Foo: Dict { equip }\nQux: Foo\n", "a");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, (V{"a::Foo", "a::Qux"}));
  // Each spec once, and nothing of the earlier source left behind.
  EXPECT_EQ(qnames(ns.specs("a")), (V{"a::Foo", "a::Qux"}));
  EXPECT_EQ(ns.get_spec("a::Bar"), nullptr);
  EXPECT_EQ(ns.specs().size(), 2u);
  EXPECT_EQ(ns.libs.at("a").version, "0.0.0");
  EXPECT_EQ(ns.get_spec("a::Foo")->slots.at(0).name, "equip");
}

TEST(XetoNamespace, BundledNamesAreNotReplaced) {
  DefNamespace ns = standard();
  for (const char* name : {"ph", "phIoT", "ph.equips"}) {
    auto r = ns.load_xeto_str("Foo: Dict\n", name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(),
              fmt::format("load error: cannot replace bundled library '{}'", name));
  }
  EXPECT_EQ(ns.specs("ph.equips").size(), 17u);
  EXPECT_EQ(ns.specs().size(), 23u);
  EXPECT_EQ(ns.libs.at("ph").version, "4.0.0");
}

TEST(XetoNamespace, FailedLoadChangesNothing) {
  DefNamespace ns = standard();
  ASSERT_TRUE(ns.load_xeto_str(kLibA, "a").has_value());
  const char* bad[] = {"Foo: Dict { site }\n`\n", "Foo: {", "\xff\xfe", "pragma: Lib < depends: { { lib: \"ghost\" } } >\n"};
  for (const char* src : bad) {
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
  EXPECT_EQ(r.error().to_string().rfind("parse error at line", 0), 0u) << r.error().to_string();
}

TEST(XetoNamespace, Export) {
  DefNamespace ns = standard();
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
  auto equips = ns.export_lib_xeto("ph.equips");
  ASSERT_TRUE(equips.has_value());
  EXPECT_NE(equips->find("EconomizerDuct"), std::string::npos);
}
