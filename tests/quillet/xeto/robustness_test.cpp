// Outside input of any shape gives a result or an error, never a crash: deep
// nesting, truncated and random texts, binary junk.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quillet/embedded.hpp"
#include "quillet/xeto/export.hpp"
#include "quillet/xeto/loader.hpp"
#include "quillet/xeto/parser.hpp"

using namespace quillet::xeto;

namespace {

// nested_bodies(2) is "Foo { a: X { a: X } }"; each level adds the 7 characters " { a: X".
std::string nested_bodies(size_t levels) {
  std::string s = "Foo";
  for (size_t i = 0; i < levels; ++i) s += " { a: X";
  for (size_t i = 0; i < levels; ++i) s += " }";
  return s;
}

// nested_lists(2) is "Foo <x: {a: {a: 1}}>".
std::string nested_lists(size_t levels) {
  std::string s = "Foo <x: ";
  for (size_t i = 0; i < levels; ++i) s += "{a: ";
  s += "1";
  for (size_t i = 0; i < levels; ++i) s += "}";
  return s + ">";
}

}  // namespace

TEST(XetoRobustness, NestingDepthIsBounded) {
  // Bodies: 100 levels read, the 101st brace fails.
  EXPECT_TRUE(parser::parse_xeto(nested_bodies(100)).has_value());
  auto r = parser::parse_xeto(nested_bodies(101));
  ASSERT_FALSE(r.has_value());
  // "Foo" fills cols 1 to 3 and 100 levels fill the next 700, so the 101st " { a: X" starts at col
  // 704 and its brace sits at col 705.
  EXPECT_EQ(r.error(), XetoError::parse("nesting too deep: more than 100 levels", 1,
                                        static_cast<uint32_t>(4 + 100 * 7 + 1)));
  // The meta list counts as one level.
  EXPECT_TRUE(parser::parse_xeto(nested_lists(99)).has_value());
  EXPECT_FALSE(parser::parse_xeto(nested_lists(100)).has_value());

  // Far deeper than any stack would allow: still an error.
  for (const std::string& deep :
       {nested_bodies(200000), nested_lists(200000), std::string(300000, '{'),
        "Foo <x: " + std::string(300000, '{'), "F { a: X " + std::string(300000, '<'),
        [] {
          std::string s = "Foo <x: ";
          for (int i = 0; i < 100000; ++i) s += "A<b: ";
          return s;
        }(),
        [] {
          std::string s = "Foo <x: {";
          for (int i = 0; i < 100000; ++i) s += "{a: {";
          return s;
        }()}) {
    auto d = parser::parse_xeto(deep);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().is_parse());
  }
  // Even at 200000 levels the depth message is reported, so the limit trips before any other
  // failure.
  auto d = parser::parse_xeto(nested_lists(200000));
  EXPECT_EQ(d.error().as_parse()->message, "nesting too deep: more than 100 levels");
}

TEST(XetoRobustness, UnterminatedConstructs) {
  const char* cases[] = {"\"abc",  "Foo \"abc\\", "Foo <a: \"x",   "// only a comment",
                         "Foo {",  "Foo <",       "Foo <a: {",     "Foo <a: {{",
                         "Foo:",   "Foo: A.",     "Foo: A::",      "Foo { a: Query<",
                         "pragma", "pragma:",     "pragma: Lib <", "Foo { a: X { b"};
  for (const char* src : cases) {
    auto r = loader::load_xeto_source(src, "x", {});
    // Only the comment-only text must load; every other truncated construct must fail.
    if (std::string_view(src) == "// only a comment") {
      EXPECT_TRUE(r.has_value());
    } else {
      EXPECT_FALSE(r.has_value()) << src;
    }
  }
}

// Every prefix of a standard source loads or fails cleanly.
TEST(XetoRobustness, TruncatedStandardSource) {
  const std::string_view src = quillet::embedded::xeto_source("ph.protocols");
  size_t ok = 0;
  // The bound n <= size includes the full source, and each prefix only has to return without
  // crashing.
  for (size_t n = 0; n <= src.size(); ++n) {
    auto r = loader::load_xeto_source(src.substr(0, n), "p", {});
    if (r) ++ok;
  }
  EXPECT_GT(ok, 0u);
}

// Random token soup and random bytes: no crash, no hang, and whatever loads
// exports to text that loads again.
TEST(XetoRobustness, RandomInput) {
  const char* pieces[] = {"Foo", "a",     ":",  "::", "{", "}",   "<",   ">",    ",",
                          ".",   "?",     "*",  "\"s\"", "\"", "\\", "1",  "5em", "-2kW",
                          "//c", "\n",    " ",  "Query", "pragma", "Lib", "\"a\\\"b\"",
                          "\t",  "\r\n", "ö", "@",  "//",  "{}",  "of",  "via"};
  // A fixed seed makes any failing input reproducible.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 4000; ++iter) {
    std::string src;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) {
      if (rng() % 10 == 0)
        src.push_back(static_cast<char>(rng() % 256));
      else
        src += pieces[rng() % std::size(pieces)];
    }
    auto r = loader::load_xeto_source(src, "x", {});
    if (r) {
      // Any library that loads must export to text that loads again; the failure message prints
      // source, export and error together.
      const std::string text = export_::export_lib(r->name, r->version, r->doc, r->depends, r->specs);
      auto back = loader::load_xeto_source(text, "x", {});
      EXPECT_TRUE(back.has_value()) << src << "\n---\n" << text << "\n---\n"
                                    << (back ? "" : back.error().to_string());
    } else {
      // A failed load must still carry a non-empty message.
      EXPECT_FALSE(r.error().to_string().empty());
    }
  }
  // Pure binary junk.
  for (int iter = 0; iter < 500; ++iter) {
    // Up to 511 random bytes; the result is discarded, since the only requirement is not to crash.
    std::string junk(rng() % 512, '\0');
    for (char& c : junk) c = static_cast<char>(rng() % 256);
    (void)loader::load_xeto_source(junk, "x", {});
  }
}

// Generated libraries with awkward texts (quotes, backslashes, tabs, line
// breaks, non-ASCII) in meta, defaults and query texts: load, export, load
// again gives the same specs.  (Types are written without their library
// and a missing base as Obj, so the generator writes unqualified types and
// always a base.)
TEST(XetoRobustness, GeneratedLibrariesRoundTrip) {
  // Its own fixed seed keeps the generated libraries the same on every run.
  std::mt19937 rng(777);
  auto pick = [&](std::initializer_list<const char*> xs) {
    return std::string(*(xs.begin() + rng() % xs.size()));
  };
  auto text = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i)
      s += pick({"a", "Z", " ", "\"", "\\", "\t", "\n", "\r", "é", "日", "{", "<", ",", "//", "$"});
    return s;
  };
  // Texts go through escape_xeto_str so that quotes, backslashes and line breaks survive inside
  // literals.
  auto quoted = [&](const std::string& s) { return "\"" + export_::escape_xeto_str(s) + "\""; };
  auto number = [&] {
    // An integer from -1000 to 999, sometimes a fraction from .1 to .100, then an optional unit;
    // e.g. "-12.7kW".
    std::string n = std::to_string(static_cast<int>(rng() % 2000) - 1000);
    if (rng() % 2) n += "." + std::to_string(rng() % 100 + 1);
    return n + pick({"", "kW", "°F", "%", "m/s", "ångström"});
  };
  auto meta_value = [&] {
    switch (rng() % 3) {
      case 0: return quoted(text());
      case 1: return number();
      default: return pick({"Site", "ph::Site", "a.b.C"});
    }
  };
  // One to three entries with varied separators; flag and abstract are written as markers, and
  // abstract is only drawn when allowed, which is at spec level.
  auto meta = [&](bool allow_abstract) {
    std::string m = " <";
    const int n = static_cast<int>(rng() % 3) + 1;
    for (int i = 0; i < n; ++i) {
      if (i) m += pick({", ", " ", "\n  ", ",\n"});
      std::string name = pick({"label", "pattern", "minVal", "x", "flag"});
      if (allow_abstract && rng() % 4 == 0) name = "abstract";
      m += name;
      if (name != "flag" && name != "abstract") m += ": " + meta_value();
    }
    return m + ">";
  };
  for (int iter = 0; iter < 300; ++iter) {
    std::string src = "pragma: Lib <version: " + quoted(text()) + ", doc: " + quoted(text()) + ">\n";
    const int nspecs = static_cast<int>(rng() % 5) + 1;
    for (int s = 0; s < nspecs; ++s) {
      // Doc comments hold a quote, a backslash and a following empty "//" line, exercising doc
      // escaping on export.
      if (rng() % 2) src += "// doc of spec " + std::to_string(s) + " \"q\" \\\n//\n";
      src += "S" + std::to_string(s);
      src += ": " + pick({"Dict", "S0", "Str", "Other"});
      if (rng() % 2) src += meta(true);
      src += " {\n";
      const int nslots = static_cast<int>(rng() % 5);
      for (int k = 0; k < nslots; ++k) {
        const std::string name = "s" + std::to_string(k);
        switch (rng() % 4) {
          case 0:
            // A marker slot, maybe-marked half the time.
            src += "  " + name + (rng() % 2 ? "?" : "") + "\n";
            break;
          case 1:
            // A Query slot whose via and inverse texts are random escaped strings.
            src += "  " + name + ": Query<of:" + pick({"Ahu", "ph::Ahu"}) + ", via:" +
                   quoted(text()) + ", inverse:" + quoted(text()) + ">\n";
            break;
          case 2:
            src += "  " + name + ": " + pick({"Str", "Number", "S0", "Y"}) +
                   (rng() % 2 ? "?" : "") + (rng() % 2 ? meta(false) : "") +
                   (rng() % 2 ? " " + quoted(text()) : rng() % 2 ? " " + number() : "") + "\n";
            break;
          default:
            // A nested Dict body holding a marker slot and a typed slot with meta.
            src += "  " + name + ": Dict {\n    inner\n    deep: Str" + meta(false) + "\n  }\n";
        }
      }
      src += "}\n";
    }
    auto first = loader::load_xeto_source(src, "gen", {});
    // The generator writes only valid forms, so the first load must succeed; a failure prints the
    // generated source.
    ASSERT_TRUE(first.has_value()) << first.error().to_string() << "\n" << src;
    const std::string out =
        export_::export_lib("gen", first->version, first->doc, first->depends, first->specs);
    auto second = loader::load_xeto_source(out, "gen", {});
    ASSERT_TRUE(second.has_value()) << second.error().to_string() << "\n" << out;
    EXPECT_EQ(second->version, first->version);
    EXPECT_EQ(second->doc, first->doc);
    ASSERT_EQ(second->specs.size(), first->specs.size());
    // Specs are compared pairwise in order, so export must keep their order as well as their
    // content.
    for (size_t i = 0; i < first->specs.size(); ++i)
      EXPECT_EQ(second->specs[i], first->specs[i]) << src << "\n---\n" << out;
  }
}
