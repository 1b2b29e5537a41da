/*
 * Checks filter evaluation: parse_filter turns filter text into a FilterNode, and matches tests it
 * against an HDict built from Zinc text, following ref paths through an optional FilterResolver
 * that maps an HRef to a dict pointer or null. The tests fix how comparisons treat absent tags,
 * units, NaN and mismatched kinds, when the resolver is called, that and and or stop early, that
 * very long chains evaluate, and how spec names match once a def namespace is given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "quillet/codecs/zinc.hpp"
#include "quillet/filter/eval.hpp"
#include "quillet/filter/parser.hpp"
#include "small_stack.hpp"

using namespace quillet::filter;
using quillet::data::HDict;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

namespace {

// An entity from Zinc dict text, e.g. "{id:@a site dis:\"x\"}".
HDict entity(std::string_view zinc) {
  auto v = quillet::codecs::zinc::ZincParser(zinc).parse_scalar();
  EXPECT_TRUE(v.has_value()) << zinc;
  return *v->dict();
}

// r defaults to an empty resolver, under which paths of more than one segment never resolve.
bool m(std::string_view filter, const HDict& e, FilterResolver r = {}) {
  auto f = parse_filter(filter);
  EXPECT_TRUE(f.has_value()) << filter;
  return matches(*f, e, r);
}

}  // namespace

// A comparison on an absent tag is false, != included, so only not matches the empty dict. Numbers
// compare only when units agree, NaN is unordered and unequal even to NaN, strings compare by
// bytes, refs, bools, URIs, symbols and lists only support ==, and differing kinds never compare.
// The DateTime cases order by instant, so 12:00+01:00 is neither before nor after 11:00Z, yet ==
// is false for their different zones.
TEST(FilterEval, Table) {
  struct Case {
    std::string entity;
    std::string filter;
    bool expected;
  } cases[] = {
      {"{}", "curVal != 5", false},
      {"{}", "curVal == 5", false},
      {"{}", "not curVal", true},
      {"{curVal:6kW}", "curVal > 5", false},
      {"{curVal:6}", "curVal > 5", true},
      {"{curVal:6kW}", "curVal > 5kW", true},
      {"{curVal:6kW}", "curVal == 6kW", true},
      {"{curVal:6kW}", "curVal == 6", false},
      {"{curVal:NaN}", "curVal > 5", false},
      {"{curVal:NaN}", "curVal <= 5", false},
      {"{curVal:NaN}", "curVal >= NaN", false},
      {"{curVal:NaN}", "curVal != 5", true},
      {"{curVal:NaN}", "curVal == NaN", false},
      {"{dis:\"a\"}", "dis < \"b\"", true},
      {"{dis:\"\"}", "dis < \"b\"", true},
      {"{dis:\"b\"}", "dis < \"b\"", false},
      {"{dis:\"b\"}", "dis <= \"b\"", true},
      {"{dis:\"ab\"}", "dis > \"a\"", true},
      {"{dis:\"\xC3\xA9\"}", "dis > \"z\"", true},  // byte order: 0xC3 sorts after z
      {"{dis:1}", "dis < \"b\"", false},
      {"{siteRef:@a}", "siteRef < @b", false},
      {"{siteRef:@a}", "siteRef == @a", true},
      {"{siteRef:@a \"Site\"}", "siteRef == @a", true},
      {"{b:T}", "b > F", false},
      {"{b:T}", "b == T", true},
      {"{d:2024-01-02}", "d > 2023-12-31", true},
      {"{d:2024-01-02}", "d >= 2024-01-02", true},
      {"{t:10:00:00.5}", "t > 10:00:00", true},
      {"{t:10:00:00}", "t < 09:59:59.999", false},
      {"{ts:2024-01-01T12:00:00+01:00 Paris}", "ts <= 2024-01-01T11:00:00Z UTC", true},
      {"{ts:2024-01-01T12:00:00+01:00 Paris}", "ts >= 2024-01-01T11:00:00Z UTC", true},
      {"{ts:2024-01-01T12:00:00+01:00 Paris}", "ts == 2024-01-01T11:00:00Z UTC", false},
      {"{ts:2024-01-01T12:00:00+01:00 Paris}", "ts < 2024-01-01T11:00:01Z UTC", true},
      {"{u:`a`}", "u < `b`", false},
      {"{s:^a}", "s < ^b", false},
      {"{l:[1]}", "l == [1]", true},
      {"{l:[1]}", "l < [2]", false},
      {"{n:1}", "n < \"2\"", false},
      {"{site}", "site and not equip", true},
      {"{site}", "equip or site", true},
      {"{site}", "ph::Site", false},
      {"{equipRef:@e}", "equipRef->siteRef", false},
      {"{equipRef:@e}", "not equipRef->siteRef", true},
      {"{equipRef:@e}", "equipRef->siteRef != 1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m(c.filter, entity(c.entity)), c.expected) << c.entity << " / " << c.filter;
  }
}

TEST(FilterEval, ResolverFollowsRefs) {
  std::map<std::string, HDict> db;
  db["s"] = entity("{id:@s site dis:\"Main\"}");
  db["e"] = entity("{id:@e equip siteRef:@s}");
  db["x"] = entity("{id:@x equip siteRef:\"s\"}");
  int calls = 0;
  // Counts each lookup; an unknown id gives null, which the evaluator treats as an absent tag.
  auto resolve = [&](const HRef& r) -> const HDict* {
    ++calls;
    auto it = db.find(r.val);
    return it == db.end() ? nullptr : &it->second;
  };
  HDict point = entity("{id:@p point equipRef:@e}");
  EXPECT_TRUE(m("equipRef->siteRef->dis == \"Main\"", point, resolve));
  EXPECT_TRUE(m("equipRef->siteRef->site", point, resolve));
  EXPECT_FALSE(m("not equipRef->siteRef", point, resolve));
  // A Str in the middle of the path, or a dangling ref: absent.
  HDict p2 = entity("{id:@p2 point equipRef:@x}");
  EXPECT_FALSE(m("equipRef->siteRef->dis", p2, resolve));
  HDict p3 = entity("{id:@p3 point equipRef:@nowhere}");
  EXPECT_TRUE(m("not equipRef->siteRef", p3, resolve));
  // A path that cannot resolve makes != false as well, like any comparison on an absent tag.
  EXPECT_FALSE(m("equipRef->siteRef != 1", p3, resolve));
  // Without a resolver the path never resolves; one-segment paths never call it.
  EXPECT_FALSE(m("equipRef->siteRef->dis == \"Main\"", point));
  calls = 0;
  // One-segment tags are read from the entity itself, so calls stays 0.
  EXPECT_TRUE(m("equipRef and point", point, resolve));
  EXPECT_EQ(calls, 0);

  std::vector<std::string> segs = {"equipRef", "siteRef", "dis"};
  // The result points into the last resolved dict, here the site's dis.
  const Kind* v = resolve_path(segs, point, resolve);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v->str(), "Main");
  EXPECT_EQ(resolve_path({}, point, resolve), nullptr);
}

TEST(FilterEval, ShortCircuit) {
  // Resolver calls show which children were evaluated.
  int calls = 0;
  HDict target = entity("{x}");
  auto resolve = [&](const HRef&) -> const HDict* {
    ++calls;
    return &target;
  };
  HDict e = entity("{a r:@t}");
  // b is absent, so and stops before the path; a present a ends the or below, and only b or r->x
  // follows the path, once.
  EXPECT_FALSE(m("b and r->x", e, resolve));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(m("a or r->x", e, resolve));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(m("b or r->x", e, resolve));
  EXPECT_EQ(calls, 1);
}

TEST(FilterEval, DeepChainsDoNotRecurse) {
  // 300,000 left-nested or-nodes; only the last term matches.
  std::string text = "x0";
  for (int i = 0; i < 300000; ++i) text += " or x0";
  text += " or site";
  auto f = parse_filter(text);
  ASSERT_TRUE(f);
  // {equip} holds none of the terms, and the and chain fails once equip is present.
  EXPECT_TRUE(matches(*f, entity("{site}")));
  EXPECT_FALSE(matches(*f, entity("{equip}")));
  // Right-nested through parentheses and mixed with and.
  std::string and_chain = "site";
  for (int i = 0; i < 100000; ++i) and_chain += " and site";
  auto g = parse_filter(and_chain + " and not equip");
  ASSERT_TRUE(g);
  EXPECT_TRUE(matches(*g, entity("{site}")));
  EXPECT_FALSE(matches(*g, entity("{site equip}")));
}

TEST(FilterEval, SpecMatchWithNamespace) {
  auto ns = quillet::ontology::DefNamespace::load_standard();
  ASSERT_TRUE(ns.has_value());
  auto f = *parse_filter("ph::Site");
  HDict site = entity("{id:@s site}");
  HDict equip = entity("{id:@e equip}");
  EXPECT_TRUE(matches_with_ns(f, site, {}, &*ns));
  EXPECT_FALSE(matches_with_ns(f, equip, {}, &*ns));
  EXPECT_FALSE(matches(f, site));
  // Every character is lowered: AhuEquip -> ahuequip.
  EXPECT_EQ(eval::spec_match_type_name("ph::AhuEquip"), "ahuequip");
  EXPECT_EQ(eval::spec_match_type_name("a::b::Ahu"), "ahu");
  EXPECT_EQ(eval::spec_match_type_name("Site"), "site");
  // Full Unicode lowering (not only ASCII).
  EXPECT_EQ(eval::spec_match_type_name("x::\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(eval::spec_match_type_name("x::\xC4\xB0"), "i\xCC\x87");
  auto ahu = *parse_filter("ph.equips::Ahu");
  EXPECT_TRUE(matches_with_ns(ahu, entity("{id:@a ahu equip}"), {}, &*ns));
  EXPECT_FALSE(matches_with_ns(ahu, entity("{id:@a equip}"), {}, &*ns));
}

TEST(FilterEval, DeepTreesOnASmallStack) {
  // Parse, copy, compare, print, evaluate and release a 100,000-term chain on
  // a thread with a 128 KiB stack.
  bool ok = false;
  ASSERT_TRUE(run_on_small_stack(128 * 1024, [&] {
    std::string text = "a";
    // The 100,001 terms alternate and and or, all the marker a, so a dict holding a matches and an
    // empty one does not; the debug text must exceed 100,000 bytes, and a parse failure leaves ok
    // false.
    for (int i = 0; i < 100000; ++i) text += i % 2 ? " or a" : " and a";
    auto f = parse_filter(text);
    if (!f) return;
    FilterNode copy = *f;
    const bool equal = copy == *f;
    const bool printed = ast::debug(copy).size() > 100000;
    HDict e;
    e.set("a", Kind(Marker{}));
    ok = equal && printed && matches(copy, e) && !matches(copy, HDict());
  }));
  EXPECT_TRUE(ok);
}
