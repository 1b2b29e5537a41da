// Fit checks and entity validation against the standard defs.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "quillet/ontology/namespace.hpp"

using namespace ontology_test;
using quillet::kinds::HRef;
using quillet::kinds::Number;
using quillet::ontology::DefNamespace;
using quillet::ontology::FitIssue;
using quillet::ontology::ValidationIssue;

namespace {

// Each issue is turned into its to_string() text, in the order it was returned, so a whole list
// can be compared with EXPECT_EQ against a V. The expected vectors therefore also pin the order in
// which fits_explain and validate_entity report issues.
std::vector<std::string> texts(const auto& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.to_string());
  return out;
}

using V = std::vector<std::string>;

}  // namespace

// The brace fields are issue type, detail text and entity id. A ValidationIssue prints as "[type]
// id: detail", and "?" stands in the id place when entity_id is nullopt.
TEST(IssueText, Display) {
  EXPECT_EQ(FitIssue::missing_marker("equip", "ahu").to_string(),
            "missing mandatory marker 'equip' for spec 'ahu'");
  EXPECT_EQ((ValidationIssue{"dangling_ref", "d", std::nullopt}).to_string(), "[dangling_ref] ?: d");
  EXPECT_EQ((ValidationIssue{"missing_marker", "d", "a"}).to_string(), "[missing_marker] a: d");
}

TEST(Fits, Table) {
  const DefNamespace& ns = standard();
  // The table below runs against this exact standard set, and LoadDependUnload expects the same
  // count again after its libraries are unloaded.
  ASSERT_EQ(ns.len(), 719u);
  struct Case {
    HDict entity;
    const char* type;
    bool fits;
    // Expected issue texts, in order; empty exactly when fits is true, in every case below.
    V explain;
  };
  // Example: the empty dict against "ahu" gives two issues, 'ahu' before 'equip', while
  // markers({"ahu"}) against "ahu" lacks only 'equip'. For fits, a tag counts as present whatever
  // its value, so site: "yes" fits "site".
  const Case cases[] = {
      // No such def, or a qualified name: nothing is mandatory.
      {HDict{}, "foo", true, {}},
      {markers({"site"}), "foo", true, {}},
      {HDict{}, "ph::Ahu", true, {}},
      {HDict{}, "", true, {}},
      // A type without a mandatory tag anywhere above it.
      {HDict{}, "marker", true, {}},
      {HDict{}, "site", false, {"missing mandatory marker 'site' for spec 'site'"}},
      // Presence is enough, whatever the value.
      {dict({{"site", Kind("yes")}}), "site", true, {}},
      {dict({{"site", Number(0)}}), "site", true, {}},
      {markers({"equip"}), "meter", true, {}},
      {markers({"equip"}), "equip", true, {}},
      {markers({"meter"}), "meter", false, {"missing mandatory marker 'equip' for spec 'meter'"}},
      {markers({"ahu"}), "ahu", false, {"missing mandatory marker 'equip' for spec 'ahu'"}},
      {markers({"equip"}), "ahu", false, {"missing mandatory marker 'ahu' for spec 'ahu'"}},
      {markers({"ahu", "equip"}), "ahu", true, {}},
      {HDict{}, "ahu", false,
       {"missing mandatory marker 'ahu' for spec 'ahu'",
        "missing mandatory marker 'equip' for spec 'ahu'"}},
  };
  for (const auto& c : cases) {
    // Twice: the second answer comes from the cache.
    for (int pass = 0; pass < 2; ++pass) {
      // fits and fits_explain are checked on the same input, so the boolean answer and the
      // explanation must agree on both passes.
      EXPECT_EQ(ns.fits(c.entity, c.type), c.fits) << c.type;
      EXPECT_EQ(texts(ns.fits_explain(c.entity, c.type)), c.explain) << c.type;
    }
  }
  // Even the unknown type "foo", which has no def, leaves a taxonomy cache entry after the loop.
  EXPECT_TRUE(ns.taxonomy.is_cached("foo"));
}

TEST(Validate, Issues) {
  const DefNamespace& ns = standard();
  HDict a = markers({"ahu"});
  // The id comes from the Ref's id text "a", not from its display text "AHU-1" (see the
  // "[missing_marker] a:" text below).
  a.set("id", HRef("a", "AHU-1"));
  EXPECT_EQ(texts(ns.validate_entity(a)),
            (V{"[missing_marker] a: Entity claims 'ahu' but is missing mandatory marker 'equip'"}));
  // Called a second time to check the structured fields behind the text: issue_type and entity_id.
  auto issues = ns.validate_entity(a);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].issue_type, "missing_marker");
  EXPECT_EQ(issues[0].entity_id, std::optional<std::string>("a"));

  HDict s = markers({"ahu"});
  // A string id is not taken as an entity id, so the text shows "?" in place of the id.
  s.set("id", Kind("a"));  // not a Ref: no id
  EXPECT_EQ(texts(ns.validate_entity(s)),
            (V{"[missing_marker] ?: Entity claims 'ahu' but is missing mandatory marker 'equip'"}));

  // One issue per claim sharing the missing tag.
  EXPECT_EQ(texts(ns.validate_entity(markers({"ahu", "vav"}))),
            (V{"[missing_marker] ?: Entity claims 'ahu' but is missing mandatory marker 'equip'",
               "[missing_marker] ?: Entity claims 'vav' but is missing mandatory marker 'equip'"}));

  // Entities that must give no issues at all; why is printed only when a case fails.
  struct Clean {
    HDict entity;
    const char* why;
  };
  // Unlike fits, validate_entity takes a tag as a claim only when its value is a Marker. So ahu:
  // "str", ahu: List{} and meter: HDict{} claim nothing, and no missing 'equip' is reported for
  // them.
  const Clean clean[] = {
      {dict({{"ahu", Kind("str")}}), "non-marker value"},
      {markers({"notADef", "alsoNot"}), "no defs"},
      {markers({"ahu", "equip"}), "complete"},
      {HDict{}, "empty"},
      {dict({{"id", HRef("x")}, {"site", Marker{}}, {"area", Number(3, "m²")}}), "site"},
      {dict({{"equip", Marker{}}, {"ahu", List{}}, {"meter", HDict{}}}), "odd values"},
  };
  for (const auto& c : clean) EXPECT_TRUE(ns.validate_entity(c.entity).empty()) << c.why;
}
