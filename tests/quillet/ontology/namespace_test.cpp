// The def namespace over small fixtures and over the standard defs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <fmt/core.h>

#include "fixtures.hpp"
#include "quillet/ontology/namespace.hpp"
#include "quillet/ontology/trio_loader.hpp"

using namespace ontology_test;
using quillet::ontology::Def;
using quillet::ontology::DefKind;
using quillet::ontology::DefNamespace;
using quillet::ontology::Lib;
using quillet::ontology::LibSource;
using quillet::ontology::TagSet;
using quillet::ontology::trio_loader::libs_from_grid;
using V = std::vector<std::string>;

namespace {

// Checks DefNamespace, the merged view over registered libraries, first on small hand-built
// libraries and then on the standard defs. make_lib turns def rows into one library through the
// grid loader, then forces its name and depends. fixture builds a single bundled library whose
// defs feed every index: mandatory defs, a conjunct, choices with and without of, and tagOn. The
// tests cover queries, the later-wins merge of defs, the checks unload runs, cached answers that
// must follow changes, copies and assignment, and fit checks from several threads.
V sorted(V v) {
  std::sort(v.begin(), v.end());
  return v;
}

Lib make_lib(std::string name, std::vector<HDict> rows, V depends = {}) {
  auto libs = libs_from_grid(grid_of(std::move(rows)));
  // Only the front library from the loader is kept, and no rows at all gives an empty Lib.
  Lib l = libs.empty() ? Lib{} : std::move(libs.front());
  // The name and depends are set afterwards, so the lib tags in the rows need not match the name
  // given.
  l.name = std::move(name);
  l.depends = std::move(depends);
  return l;
}

// One library with a choice, its options, a conjunct, tagOn and a mandatory def.
DefNamespace fixture() {
  DefNamespace ns;
  // Of these defs, equip and ahu are mandatory, hot-water is the only dashed symbol, and pipeFluid
  // and section are choices. dis, area and ahuMode attach to types through tagOn; area also names
  // site, which has no def.
  ns.register_lib(make_lib(
      "core", {def_rec("marker", "core", {}), def_rec("entity", "core", {"marker"}),
               def_rec("equip", "core", {"entity"}, {{"mandatory", Marker{}}}),
               def_rec("ahu", "core", {"equip"}, {{"mandatory", Marker{}}}),
               def_rec("meter", "core", {"equip"}),
               def_rec("choice", "core", {"marker"}),
               def_rec("fluid", "core", {"marker"}), def_rec("water", "core", {"fluid"}),
               def_rec("hot-water", "core", {"water"}),
               def_rec("pipeFluid", "core", {"choice"}, {{"of", sym("fluid")}}),
               def_rec("section", "core", {"choice"}),
               def_rec("inlet", "core", {"section"}), def_rec("outlet", "core", {"section"}),
               def_rec("dis", "core", {"marker"}, {{"tagOn", syms({"entity"})}}),
               def_rec("area", "core", {"marker"}, {{"tagOn", syms({"equip", "site"})}}),
               def_rec("ahuMode", "core", {"marker"}, {{"tagOn", syms({"ahu"})}})}));
  // Marking core as bundled is what makes unload_lib refuse it later.
  ns.set_lib_source("core", LibSource::Bundled{});
  return ns;
}

}  // namespace

TEST(Namespace, EmptyAnswersNothing) {
  DefNamespace ns;
  for (const char* n : {"site", "ahu", "", "lib:ph"}) {
    EXPECT_FALSE(ns.contains(n));
    EXPECT_EQ(ns.get_def(n), nullptr);
    EXPECT_TRUE(ns.mandatory_tags(n).empty());
    EXPECT_TRUE(ns.tags_for(n).empty());
    EXPECT_TRUE(ns.choices(n).empty());
    EXPECT_TRUE(ns.subtypes(n).empty());
    EXPECT_TRUE(ns.supertypes(n).empty());
    // is_a holds for any name against itself, even an unknown or empty one.
    EXPECT_TRUE(ns.is_a(n, n));
  }
  EXPECT_FALSE(ns.is_a("site", "entity"));
  EXPECT_TRUE(ns.specs().empty());
  EXPECT_TRUE(ns.specs("ph").empty());
  EXPECT_EQ(ns.get_spec("ph::Ahu"), nullptr);
  // With nothing mandatory known, an empty record fits any type and the explanation of the fit is
  // empty.
  EXPECT_TRUE(ns.fits(HDict{}, "site"));
  EXPECT_TRUE(ns.fits_explain(HDict{}, "site").empty());
  EXPECT_EQ(ns.len(), 0u);
}

TEST(Namespace, IndexesOfOneLibrary) {
  DefNamespace ns = fixture();
  // len counts defs, here the sixteen rows of the fixture.
  EXPECT_EQ(ns.len(), 16u);
  EXPECT_EQ(ns.mandatory_set.size(), 2u);
  EXPECT_EQ(ns.conjuncts.parts.at("hot-water"), (V{"hot", "water"}));
  EXPECT_EQ(ns.conjuncts.parts.size(), 1u);
  // Options found in the second pass, whatever the map order.
  EXPECT_EQ(sorted(ns.choices("section")), (V{"inlet", "outlet"}));
  // A choice with `of` lists every subtype of the target.
  EXPECT_EQ(sorted(ns.choices("pipeFluid")), (V{"hot-water", "water"}));
  EXPECT_TRUE(ns.choices("inlet").empty());
  // tagOn reaches a def through its supertypes. ahu gets ahuMode directly, area through equip and
  // dis through entity. site gets only area, because it has no def placing it under entity.
  EXPECT_EQ(ns.tags_for("ahu"), (TagSet{"ahuMode", "area", "dis"}));
  EXPECT_EQ(ns.tags_for("meter"), (TagSet{"area", "dis"}));
  EXPECT_EQ(ns.tags_for("site"), (TagSet{"area"}));  // no def needed
  // The result is the mandatory defs among the type and its supertypes, so meter, which is not
  // mandatory itself, gets only equip.
  EXPECT_EQ(ns.mandatory_tags("ahu"), (TagSet{"ahu", "equip"}));
  EXPECT_EQ(ns.mandatory_tags("meter"), (TagSet{"equip"}));
  // Supertypes come nearest first and exclude the type itself.
  EXPECT_EQ(ns.supertypes("ahu"), (V{"equip", "entity", "marker"}));
  EXPECT_TRUE(ns.is_a("hot-water", "fluid"));
}

TEST(Namespace, LaterLibraryWinsDefsButLibsKeepTheirOwn) {
  DefNamespace ns;
  ns.register_lib(make_lib("a", {def_rec("x", "a", {"marker"}, {{"doc", Kind("from a")}})}));
  ns.register_lib(make_lib("b", {def_rec("x", "b", {"marker"}, {{"doc", Kind("from b")}})}));
  EXPECT_EQ(ns.get_def("x")->doc, "from b");
  EXPECT_EQ(ns.libs.at("a").defs.at("x").doc, "from a");
  EXPECT_EQ(ns.libs.at("b").defs.at("x").doc, "from b");
}

TEST(Namespace, OptionOfChoiceInLaterLibraryIsNotIndexed) {
  DefNamespace ns;
  ns.register_lib(make_lib("a", {def_rec("opt", "a", {"ch"})}));
  ns.register_lib(make_lib("b", {def_rec("ch", "b", {"choice"})}));
  // Registering ch as a choice afterwards does not add the earlier opt to its options, though the
  // taxonomy still places opt under ch.
  EXPECT_TRUE(ns.choices("ch").empty());
  EXPECT_TRUE(ns.is_a("opt", "ch"));
}

TEST(Namespace, UnloadChecksAndEffects) {
  DefNamespace ns = fixture();
  ns.register_lib(make_lib("ext", {def_rec("site", "ext", {"entity"}, {{"mandatory", Marker{}}})},
                           {"core"}));
  ns.set_lib_source("ext", LibSource::Xeto{"// src"});
  ns.register_lib(make_lib("leaf", {def_rec("leafTag", "leaf", {"marker"})}, {"ext"}));

  // The dependent check comes before the bundled check: core is bundled, yet the error names ext.
  // ext lists core without the lib: prefix, which is what lets the names match.
  auto r = ns.unload_lib("core");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot unload 'core': library 'ext' depends on it");
  r = ns.unload_lib("ext");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot unload 'ext': library 'leaf' depends on it");

  EXPECT_TRUE(ns.unload_lib("leaf").has_value());
  // Filling the cache here lets the checks below show that unloading drops the cached answer for
  // site, along with its def, library and source.
  EXPECT_EQ(ns.mandatory_tags("site"), (TagSet{"site"}));  // fills the cache
  EXPECT_TRUE(ns.unload_lib("ext").has_value());
  EXPECT_FALSE(ns.contains("site"));
  EXPECT_FALSE(ns.libs.contains("ext"));
  EXPECT_FALSE(ns.lib_sources.contains("ext"));
  EXPECT_FALSE(ns.taxonomy.is_cached("site"));

  // Once no library depends on core, the bundled check refuses it and its defs stay.
  r = ns.unload_lib("core");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot unload bundled library 'core'");
  EXPECT_TRUE(ns.contains("ahu"));

  size_t before = ns.len();
  // Unloading an unknown library succeeds and changes nothing.
  EXPECT_TRUE(ns.unload_lib("never-loaded").has_value());
  EXPECT_EQ(ns.len(), before);
}

TEST(Namespace, DefCopiesOutliveUnload) {
  DefNamespace ns;
  ns.register_lib(make_lib("a", {def_rec("x", "a", {"marker"})}));
  // get_def returns a pointer into the namespace, so a value copy is taken before the unload
  // removes the def.
  Def copy = *ns.get_def("x");
  ASSERT_TRUE(ns.unload_lib("a").has_value());
  EXPECT_EQ(ns.get_def("x"), nullptr);
  EXPECT_EQ(copy.symbol, "x");
  EXPECT_EQ(copy.lib, "a");
}

TEST(Namespace, CopiesAndMovesKeepTheContent) {
  DefNamespace ns = fixture();
  // A query is answered first, so the copy and the move are taken from a namespace that has
  // already been used.
  EXPECT_TRUE(ns.fits(markers({"ahu", "equip"}), "ahu"));
  DefNamespace copy = ns;
  DefNamespace moved = std::move(ns);
  EXPECT_FALSE(copy.fits(markers({"ahu"}), "ahu"));
  EXPECT_FALSE(moved.fits(markers({"ahu"}), "ahu"));
  // The moved-from namespace can be given a new empty value and used again.
  ns = DefNamespace{};
  EXPECT_EQ(ns.len(), 0u);
}

// ---------------------------------------------------------------------------
// The standard defs

class StandardNs : public ::testing::Test {
 protected:
  // The standard defs are loaded once for the suite and freed in TearDownTestSuite; each test
  // reads this shared instance.
  static void SetUpTestSuite() {
    auto r = DefNamespace::load_standard();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ns_ = new DefNamespace(std::move(*r));
  }
  static void TearDownTestSuite() {
    delete ns_;
    ns_ = nullptr;
  }
  static DefNamespace* ns_;
};
DefNamespace* StandardNs::ns_ = nullptr;

TEST_F(StandardNs, Counts) {
  const DefNamespace& ns = *ns_;
  // 719 is the sum of the four library counts below, and also of the seven kind counts further
  // down.
  EXPECT_EQ(ns.len(), 719u);
  std::map<std::string, size_t> per_lib;
  for (const char* l : {"ph", "phScience", "phIoT", "phIct"}) {
    ASSERT_TRUE(ns.libs.contains(l)) << l;
    per_lib[l] = ns.libs.at(l).defs.size();
    EXPECT_TRUE(ns.lib_sources.at(l).is_bundled());
    EXPECT_EQ(ns.libs.at(l).version, "4.0.0");
  }
  EXPECT_EQ(per_lib["ph"], 104u);
  EXPECT_EQ(per_lib["phScience"], 107u);
  EXPECT_EQ(per_lib["phIoT"], 466u);
  EXPECT_EQ(per_lib["phIct"], 42u);
  EXPECT_TRUE(ns.libs.at("ph").depends.empty());
  // Standard depends entries keep their lib: prefix.
  EXPECT_EQ(ns.libs.at("phScience").depends, (V{"lib:ph"}));
  EXPECT_EQ(ns.libs.at("phIoT").depends, (V{"lib:ph", "lib:phScience"}));
  EXPECT_EQ(ns.libs.at("phIct").depends, (V{"lib:ph", "lib:phIoT"}));

  V mandatory(ns.mandatory_set.begin(), ns.mandatory_set.end());
  EXPECT_EQ(sorted(mandatory),
            (V{"ahu", "device", "equip", "evseSession", "fcu", "mlVar", "point", "site", "space",
               "synthetic", "syntheticModel", "system", "weatherStation"}));
  EXPECT_EQ(ns.get_def("device")->lib, "phIct");

  std::map<DefKind, size_t> kinds;
  V features;
  for (const auto& [sym, d] : ns.defs) {
    ++kinds[d.kind()];
    if (d.kind() == DefKind::Feature) features.push_back(sym);
  }
  EXPECT_EQ(kinds[DefKind::Marker], 494u);
  EXPECT_EQ(kinds[DefKind::Conjunct], 162u);
  EXPECT_EQ(kinds[DefKind::Choice], 24u);
  EXPECT_EQ(kinds[DefKind::Val], 20u);
  EXPECT_EQ(kinds[DefKind::Entity], 12u);
  EXPECT_EQ(kinds[DefKind::Lib], 4u);
  EXPECT_EQ(kinds[DefKind::Feature], 3u);
  EXPECT_EQ(sorted(features), (V{"filetype", "lib", "op"}));
}

TEST_F(StandardNs, SpecExamples) {
  const DefNamespace& ns = *ns_;
  struct Case {
    const char* symbol;
    DefKind kind;
    V is;
  };
  const Case cases[] = {
      {"ahu", DefKind::Marker, {"airHandlingEquip"}},
      {"site", DefKind::Entity, {"entity", "geoPlace"}},
      {"hot-water", DefKind::Conjunct, {"water"}},
      {"pipeFluid", DefKind::Choice, {"choice"}},
      {"lib", DefKind::Feature, {"feature"}},
      {"lib:ph", DefKind::Lib, {"lib"}},
      {"marker", DefKind::Marker, {}},
  };
  for (const auto& c : cases) {
    const Def* d = ns.get_def(c.symbol);
    ASSERT_NE(d, nullptr) << c.symbol;
    EXPECT_EQ(d->kind(), c.kind) << c.symbol;
    EXPECT_EQ(d->is_, c.is) << c.symbol;
  }
  EXPECT_TRUE(ns.get_def("ahu")->mandatory);
  EXPECT_EQ(ns.get_def("pipeFluid")->of, std::optional<std::string>("fluid"));
  EXPECT_FALSE(ns.get_def("marker")->doc.empty());
  EXPECT_EQ(ns.conjuncts.parts.at("hot-water"), (V{"hot", "water"}));
}

TEST_F(StandardNs, Taxonomy) {
  const DefNamespace& ns = *ns_;
  EXPECT_TRUE(ns.contains("site"));
  EXPECT_FALSE(ns.contains("ph::Ahu"));
  EXPECT_TRUE(ns.is_a("ahu", "ahu"));
  EXPECT_TRUE(ns.is_a("ahu", "equip"));
  EXPECT_FALSE(ns.is_a("equip", "ahu"));
  EXPECT_FALSE(ns.is_a("nope", "equip"));
  V direct = ns.subtypes("airHandlingEquip");
  EXPECT_NE(std::find(direct.begin(), direct.end(), "ahu"), direct.end());
  EXPECT_TRUE(ns.subtypes("ahu").empty() || ns.is_a(ns.subtypes("ahu").front(), "ahu"));
  // Each supertype appears once, nearer ones before farther ones, ending with marker.
  EXPECT_EQ(ns.supertypes("ahu"), (V{"airHandlingEquip", "equip", "air-output", "elec-input",
                                     "entity", "output", "input", "marker"}));
  EXPECT_EQ(ns.mandatory_tags("ahu"), (TagSet{"ahu", "equip"}));
  EXPECT_EQ(ns.mandatory_tags("meter"), (TagSet{"equip"}));
  EXPECT_EQ(ns.mandatory_tags("site"), (TagSet{"site"}));
  EXPECT_TRUE(ns.mandatory_tags("foo").empty());

  V all_fluid = ns.taxonomy.all_subtypes("fluid");
  EXPECT_FALSE(all_fluid.empty());
  // A choice with of yields every subtype of its target, in the same order that all_subtypes
  // gives.
  EXPECT_EQ(ns.choices("pipeFluid"), all_fluid);

  V duct_opts;
  // Without of, the options are the defs whose own is list names the choice. This loop gathers
  // them separately so the two can be compared as sets.
  for (const auto& [sym, d] : ns.defs)
    if (std::find(d.is_.begin(), d.is_.end(), "ductSection") != d.is_.end())
      duct_opts.push_back(sym);
  EXPECT_EQ(duct_opts.size(), 9u);
  EXPECT_EQ(sorted(ns.choices("ductSection")), sorted(duct_opts));

  EXPECT_EQ(ns.tags_for("site"),
            (TagSet{"area", "dis", "geoAddr", "geoCity", "geoCoord", "geoCountry", "geoCounty",
                    "geoElevation", "geoPostalCode", "geoState", "geoStreet", "id",
                    "primaryFunction", "tz", "weatherStationRef", "yearBuilt"}));
}

TEST_F(StandardNs, UnloadOfStandardLibrariesIsRefused) {
  // The test works on a copy, so the refused unloads cannot change the suite's shared namespace.
  DefNamespace ns = *ns_;
  // The standard depends entries carry "lib:", so only the bundled test fires.
  for (const char* l : {"ph", "phScience", "phIoT", "phIct"}) {
    auto r = ns.unload_lib(l);
    ASSERT_FALSE(r.has_value()) << l;
    EXPECT_EQ(r.error(), fmt::format("cannot unload bundled library '{}'", l));
  }
  EXPECT_TRUE(ns.unload_lib("never").has_value());
  // The count is unchanged after the refusals and the unload of an unknown library.
  EXPECT_EQ(ns.len(), 719u);
}

TEST(Namespace, CachedAnswersFollowChanges) {
  DefNamespace ns;
  // y has no def yet, so x is the only mandatory tag for x.
  ns.register_lib(make_lib("a", {def_rec("x", "a", {"y"}, {{"mandatory", Marker{}}})}));
  EXPECT_EQ(ns.mandatory_tags("x"), (TagSet{"x"}));
  EXPECT_TRUE(ns.fits(markers({"x"}), "x"));
  // A later library makes a supertype mandatory: cached answers are dropped.
  ns.register_lib(make_lib("b", {def_rec("y", "b", {}, {{"mandatory", Marker{}}})}));
  EXPECT_EQ(ns.mandatory_tags("x"), (TagSet{"x", "y"}));
  EXPECT_FALSE(ns.fits(markers({"x"}), "x"));

  // Assigning another namespace's content over this one.
  DefNamespace other;
  other.register_lib(make_lib("c", {def_rec("x", "c", {})}));
  EXPECT_TRUE(other.fits(HDict{}, "x"));
  DefNamespace keep = ns;
  // Assignment replaces the whole content, cached answers included. After ns = other, x has
  // nothing mandatory. After keep is moved back, y is mandatory again.
  ns = other;
  EXPECT_TRUE(ns.fits(HDict{}, "x"));
  ns = std::move(keep);
  EXPECT_FALSE(ns.fits(markers({"x"}), "x"));
  EXPECT_TRUE(ns.fits(markers({"x", "y"}), "x"));
}

TEST(Namespace, ConcurrentFitChecksOverTwoNamespaces) {
  DefNamespace a = fixture();
  DefNamespace b;
  // b's ahu is not mandatory, so a record with only the ahu marker fits b but lacks equip in a.
  // The threads mix the two namespaces to check that each answer matches its own namespace.
  b.register_lib(make_lib("z", {def_rec("ahu", "z", {"marker"})}));  // nothing mandatory
  const HDict ahu_only = markers({"ahu"});
  const HDict complete = markers({"ahu", "equip"});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // (i + t) % 3 picks b on one iteration in three; for example, t = 1 picks b at i = 2, 5,
        // 8.
        const DefNamespace& ns = ((i + t) % 3 == 0) ? b : a;
        bool want = &ns == &b;
        if (ns.fits(ahu_only, "ahu") != want) ++wrong;
        if (!ns.fits(complete, "ahu")) ++wrong;
        // validate_entity reports one entry for the incomplete record under a and none under b.
        if (ns.validate_entity(ahu_only).size() != (want ? 0u : 1u)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
