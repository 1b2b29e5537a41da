// Defs, libraries and the loader of def records.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.hpp"
#include "quillet/ontology/error.hpp"
#include "quillet/ontology/trio_loader.hpp"

using namespace ontology_test;
using quillet::kinds::HRef;
using quillet::kinds::Number;
using quillet::ontology::Def;
using quillet::ontology::DefKind;
using quillet::ontology::Lib;
using quillet::ontology::OntologyError;
using quillet::ontology::trio_loader::libs_from_grid;
using quillet::ontology::trio_loader::symbol_list;

namespace {

// Checks how def records become Def values and libraries. It covers the rule that picks a def's
// kind from its is list, the reading of names out of a record field, the grouping of grid rows
// into libraries by their lib tag, the error texts, and loading from Trio text. The grid tests
// feed rows with missing or wrongly typed values to show which rows are dropped and which fields
// fall back to empty. find_lib searches by name and returns a pointer into the given vector, so
// the pointer is usable only while that vector is unchanged.
const Lib* find_lib(const std::vector<Lib>& libs, std::string_view name) {
  auto it = std::find_if(libs.begin(), libs.end(), [&](const Lib& l) { return l.name == name; });
  return it == libs.end() ? nullptr : &*it;
}

}  // namespace

TEST(DefKind, FirstMatchingRuleOverWholeIsList) {
  struct Case {
    const char* symbol;
    std::vector<std::string> is;
    DefKind want;
  };
  // Rules are tried in a fixed order over the whole is list, not entry by entry. Lib wins over an
  // earlier choice, choice wins over an earlier entity, scalar (giving Val) wins over feature, and
  // entity or feature wins over a dash in the symbol. If no listed name matches, a dash in the
  // symbol makes a conjunct; otherwise the def is a marker.
  const Case cases[] = {
      {"x", {"choice", "lib"}, DefKind::Lib},
      {"x", {"entity", "choice"}, DefKind::Choice},
      {"hot-water", {"entity"}, DefKind::Entity},
      {"x", {"feature", "scalar"}, DefKind::Val},
      {"x", {"val"}, DefKind::Val},
      {"x-y", {"feature"}, DefKind::Feature},
      {"hot-water", {"water"}, DefKind::Conjunct},
      {"a--b", {}, DefKind::Conjunct},
      {"ahu", {"airHandlingEquip"}, DefKind::Marker},
      {"marker", {}, DefKind::Marker},
      // Only the direct list counts: a subtype of entity is a marker.
      {"ahu", {"equip"}, DefKind::Marker},
  };
  for (const auto& c : cases) {
    Def d;
    d.symbol = c.symbol;
    d.is_ = c.is;
    EXPECT_EQ(d.kind(), c.want) << c.symbol;
  }
}

TEST(SymbolList, KindsOfValue) {
  // A list keeps its symbol, text and ref entries in order, and a ref gives its id without its
  // display text. Numbers and markers are dropped. A lone symbol, text or ref becomes a one-name
  // list, and any other value or a missing tag gives no names.
  HDict rec = dict({{"a", syms({"x", "y"})},
                    {"b", List{Symbol("marker"), Number(3), Kind("equip"), HRef("r", "dis"),
                               Marker{}}},
                    {"c", sym("one")},
                    {"d", Kind("str")},
                    {"e", HRef("ref")},
                    {"f", Number(1)},
                    {"g", Marker{}}});
  EXPECT_EQ(symbol_list(rec, "a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(symbol_list(rec, "b"), (std::vector<std::string>{"marker", "equip", "r"}));
  EXPECT_EQ(symbol_list(rec, "c"), (std::vector<std::string>{"one"}));
  EXPECT_EQ(symbol_list(rec, "d"), (std::vector<std::string>{"str"}));
  EXPECT_EQ(symbol_list(rec, "e"), (std::vector<std::string>{"ref"}));
  EXPECT_TRUE(symbol_list(rec, "f").empty());
  EXPECT_TRUE(symbol_list(rec, "g").empty());
  EXPECT_TRUE(symbol_list(rec, "missing").empty());
}

TEST(LibsFromGrid, FieldsAndFallbacks) {
  // The def value may be a symbol, text or ref; a number def or no def drops the row. The lib
  // value loses its lib: prefix, so lib:phIoT and plain phIoT land in the same library. A bare
  // lib:, a number or no lib at all puts the def in the unnamed library.
  auto libs = libs_from_grid(grid_of({
      HDict{},                                                  // empty row: skipped
      dict({{"def", Number(5)}, {"lib", sym("lib:x")}}),        // unusable def: skipped
      dict({{"doc", Kind("no def")}}),                          // no def: skipped
      dict({{"def", Kind("site")}, {"lib", sym("lib:phIoT")}, {"is", syms({"entity"})},
            {"mandatory", Marker{}}, {"doc", Kind("A site")}, {"tagOn", syms({"a", "b"})},
            {"of", sym("thing")}}),
      dict({{"def", sym("ahu")}, {"lib", Kind("phIoT")}, {"is", sym("marker")},
            {"mandatory", true}, {"doc", sym("not a str")}, {"of", Number(1)}}),
      dict({{"def", HRef("r")}, {"lib", sym("lib:")}}),
      dict({{"def", sym("orphan")}}),
      dict({{"def", sym("weird")}, {"lib", Number(2)}}),
  }));
  ASSERT_EQ(libs.size(), 2u);  // phIoT and ""
  const Lib* iot = find_lib(libs, "phIoT");
  ASSERT_NE(iot, nullptr);
  ASSERT_EQ(iot->defs.size(), 2u);
  const Def& site = iot->defs.at("site");
  EXPECT_EQ(site.lib, "phIoT");
  EXPECT_EQ(site.is_, (std::vector<std::string>{"entity"}));
  EXPECT_EQ(site.tag_on, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(site.of, std::optional<std::string>("thing"));
  EXPECT_TRUE(site.mandatory);
  EXPECT_EQ(site.doc, "A site");
  EXPECT_EQ(site.kind(), DefKind::Entity);
  // tags keeps every entry of the row, all seven here, def and lib included.
  EXPECT_EQ(site.tags.size(), 7u);
  const Def& ahu = iot->defs.at("ahu");
  EXPECT_EQ(ahu.is_, (std::vector<std::string>{"marker"}));
  EXPECT_FALSE(ahu.mandatory);  // Bool true is not the marker
  // doc is read only from text and of only from a symbol; other types give empty values.
  EXPECT_EQ(ahu.doc, "");
  EXPECT_EQ(ahu.of, std::nullopt);
  // No library record: empty header fields.
  EXPECT_EQ(iot->version, "");
  EXPECT_EQ(iot->doc, "");
  EXPECT_TRUE(iot->depends.empty());

  const Lib* unnamed = find_lib(libs, "");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->defs.size(), 3u);  // r ("lib:" alone), orphan, weird
  EXPECT_TRUE(unnamed->defs.contains("r"));
  EXPECT_TRUE(unnamed->defs.contains("orphan"));
  EXPECT_TRUE(unnamed->defs.contains("weird"));
}

TEST(LibsFromGrid, LibraryRecordsAndDuplicates) {
  auto libs = libs_from_grid(grid_of({
      def_rec("lib:a", "a", {"lib"}, {{"version", Kind("1.0")}, {"doc", Kind("first")}}),
      def_rec("x", "a", {"marker"}, {{"doc", Kind("old")}}),
      def_rec("x", "a", {"marker"}, {{"doc", Kind("new")}}),
      def_rec("lib:a2", "a", {"lib"},
              {{"version", Kind("2.0")}, {"depends", syms({"lib:ph", "lib:b"})},
               {"doc", Number(1)}}),
      def_rec("lib:b", "b", {"lib"}, {{"version", Number(3)}}),
  }));
  ASSERT_EQ(libs.size(), 2u);
  const Lib* a = find_lib(libs, "a");
  ASSERT_NE(a, nullptr);
  // The later library record of the same library wins.
  EXPECT_EQ(a->version, "2.0");
  // The later record replaces doc as well: its number doc becomes empty text instead of keeping
  // "first".
  EXPECT_EQ(a->doc, "");
  EXPECT_EQ(a->depends, (std::vector<std::string>{"lib:ph", "lib:b"}));
  EXPECT_EQ(a->defs.size(), 3u);  // both library records are defs too
  EXPECT_EQ(a->defs.at("x").doc, "new");
  EXPECT_EQ(a->defs.at("lib:a").kind(), DefKind::Lib);
  const Lib* b = find_lib(libs, "b");
  ASSERT_NE(b, nullptr);
  // A version that is not text gives empty text.
  EXPECT_EQ(b->version, "");
}

TEST(OntologyErrorText, Forms) {
  EXPECT_EQ(OntologyError::from_codec(quillet::codecs::CodecError::parse("bad", 3)).to_string(),
            "codec error: parse error at position 3: bad");
  EXPECT_EQ(OntologyError::invalid_def("x").to_string(), "invalid def: x");
  EXPECT_EQ(OntologyError::load("y").to_string(), "load error: y");
}

TEST(LoadTrio, TextWithOddRecords) {
  const char* text =
      "def: ^lib:demo\nis: [^lib]\nlib: ^lib:demo\nversion: \"1.0\"\ndepends: [^lib:ph]\n"
      "---\n"
      "def: ^hot-water\nis: [^water]\nlib: ^lib:demo\ndoc:\n  Hot\n  water\n"
      "---\n"
      "---\n"
      "no colon here at all\n"
      "---\n"
      "def: 12\nlib: ^lib:demo\n"
      "---\n"
      "def: \"site\"\nis: [^entity, 3, \"geoPlace\"]\nlib: ^lib:demo\nmandatory\n"
      "---\n"
      "def: ^bad\nis: [[[[[[[[[[\nlib: ^lib:demo\n";
  // Malformed records do not fail the load. The empty record, the one with no colon and the number
  // def give no defs. A text def is accepted, entries of an is list that are not names are
  // dropped, and the indented doc lines join with a newline.
  auto r = quillet::ontology::trio_loader::load_trio(text);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  const Lib& demo = r->front();
  EXPECT_EQ(demo.name, "demo");
  EXPECT_EQ(demo.version, "1.0");
  EXPECT_EQ(demo.depends, (std::vector<std::string>{"lib:ph"}));
  EXPECT_EQ(demo.defs.size(), 4u);
  EXPECT_EQ(demo.defs.at("hot-water").doc, "Hot\nwater");
  EXPECT_EQ(demo.defs.at("hot-water").kind(), DefKind::Conjunct);
  EXPECT_TRUE(demo.defs.at("site").mandatory);
  EXPECT_EQ(demo.defs.at("site").is_, (std::vector<std::string>{"entity", "geoPlace"}));
  EXPECT_TRUE(demo.defs.at("bad").is_.empty());  // unreadable value: a Str, no names

  // Empty text loads successfully and gives no libraries.
  auto empty = quillet::ontology::trio_loader::load_trio("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}
