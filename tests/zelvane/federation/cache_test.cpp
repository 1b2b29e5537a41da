// The connector cache: replacement with its limits, lookups, filters,
// prefixes and the status snapshot.
#include <gtest/gtest.h>

#include "fake_remote.hpp"
#include "quillet/filter/parser.hpp"

namespace {

using namespace fedtest;
using zelvane::connector::Connector;
using zelvane::connector::ConnectorConfig;

ConnectorConfig config(std::optional<std::string> prefix = std::nullopt) {
  ConnectorConfig c;
  c.name = "remote";
  c.url = "http://r/api";
  c.id_prefix = std::move(prefix);
  return c;
}

// entity() already supplies the "id" tag, so the loop adds n - 1 markers and the dict has n tags
// in all: with_tags("t1000", 1000) holds id plus t1 to t999.
HDict with_tags(std::string id, size_t n) {
  HDict d = entity(std::move(id));
  for (size_t i = 1; i < n; ++i) d.set(fmt::format("t{}", i), Kind(quillet::kinds::Marker{}));
  return d;
}

// A limit of 0 means no limit, as NewConnectorIsEmpty and LookupsAndFilters rely on; the parse
// check is an EXPECT, so a bad filter text is still reported before the dereference.
std::vector<std::string> filter_ids(const Connector& c, std::string_view text, uint64_t limit) {
  auto node = quillet::filter::parse_filter(text);
  EXPECT_TRUE(node.has_value());
  return ids_of(c.filter_cached_with_ast(*node, limit));
}

// Leaves the id prefix unset by default; PrefixesAndStripping shows that strip_id then returns ids
// unchanged.
TEST(ConnectorCache, NewConnectorIsEmpty) {
  Connector c(config());
  EXPECT_FALSE(c.owns("a"));
  EXPECT_EQ(c.get_cached_entity("a"), nullptr);
  std::vector<std::string> ids{"a"};
  auto [found, missing] = c.batch_get_cached(ids);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(missing, ids);
  EXPECT_TRUE(filter_ids(c, "id", 0).empty());
  // Before any sync the sync interval reads its default of 60 seconds, and the status has no last
  // sync, no staleness, version 0 and no connection.
  EXPECT_EQ(c.current_interval_secs.load(), 60u);
  auto s = c.state();
  EXPECT_EQ(s.name, "remote");
  EXPECT_FALSE(s.last_sync.has_value());
  EXPECT_FALSE(s.staleness_secs.has_value());
  EXPECT_EQ(s.cache_version, 0u);
  EXPECT_EQ(s.entity_count, 0u);
  EXPECT_FALSE(s.connected);
}

// Eight dicts go in and two are rejected by the limits: an id of 257 characters (256 passes) and
// 1001 tags (1000 passes).
TEST(ConnectorCache, UpdateAppliesLimitsAndIndexes) {
  Connector c(config());
  HDict no_id;
  no_id.set("site", Kind(quillet::kinds::Marker{}));
  HDict str_id;
  str_id.set("id", Kind(std::string("s")));
  str_id.set("site", Kind(quillet::kinds::Marker{}));
  std::vector<HDict> batch;
  batch.push_back(entity(std::string(256, 'a')));
  batch.push_back(entity(std::string(257, 'b')));  // skipped: id too long
  batch.push_back(with_tags("t1000", 1000));
  batch.push_back(with_tags("t1001", 1001));  // skipped: too many tags
  batch.push_back(no_id);
  batch.push_back(str_id);
  batch.push_back(entity("dup", {{"n", Kind(Number(1))}}));
  batch.push_back(entity("dup", {{"n", Kind(Number(2))}}));
  c.update_cache(std::move(batch));

  // 8 minus the 2 rejected: the 256-character id, t1000, the dict without id, the string id and
  // both "dup" entries.
  EXPECT_EQ(c.entity_count(), 6u);
  EXPECT_EQ(c.cache_version.load(), 1u);
  EXPECT_TRUE(c.owns(std::string(256, 'a')));
  EXPECT_FALSE(c.owns(std::string(257, 'b')));
  EXPECT_TRUE(c.owns("t1000"));
  EXPECT_FALSE(c.owns("t1001"));
  // Only Ref ids count for ownership, so a dict whose id is the string "s" is cached but not
  // owned.
  EXPECT_FALSE(c.owns("s"));
  // Entities without a Ref id are cached and match filters.
  EXPECT_EQ(c.filter_cached_with_ast(*quillet::filter::parse_filter("site"), 0).size(), 2u);
  // The later of two equal ids is the one found; both match.
  EXPECT_EQ(c.get_cached_entity("dup")->get("n")->number()->val, 2.0);
  // Both duplicates stay in the tag index, in batch order, even though the id lookup returns only
  // the later one.
  EXPECT_EQ(filter_ids(c, "n", 0), (std::vector<std::string>{"dup", "dup"}));

  // An empty batch replaces the whole cache rather than being ignored, and still advances the
  // version from 1 to 2.
  c.update_cache({});
  EXPECT_EQ(c.entity_count(), 0u);
  EXPECT_FALSE(c.owns("dup"));
  EXPECT_EQ(c.cache_version.load(), 2u);
}

TEST(ConnectorCache, LookupsAndFilters) {
  Connector c(config());
  c.update_cache({entity("s", {{"site", Kind(quillet::kinds::Marker{})}, {"dis", Kind("S")}}),
                  entity("p1", {{"point", Kind(quillet::kinds::Marker{})},
                                {"siteRef", Kind(HRef("s"))}}),
                  entity("p2", {{"point", Kind(quillet::kinds::Marker{})}})});
  // A repeated id is found once per request, while the unknown "x" appears once in missing.
  std::vector<std::string> ids{"s", "x", "s"};
  auto [found, missing] = c.batch_get_cached(ids);
  EXPECT_EQ(ids_of(found), (std::vector<std::string>{"s", "s"}));
  EXPECT_EQ(missing, (std::vector<std::string>{"x"}));
  EXPECT_EQ(found[0].get(), c.get_cached_entity("s").get());  // shared, not copied

  // With candidates from the tag index, and without (a path, an unknown tag).
  EXPECT_EQ(filter_ids(c, "point", 0), (std::vector<std::string>{"p1", "p2"}));
  // The limit truncates in cache order, so limit 1 keeps only the first match.
  EXPECT_EQ(filter_ids(c, "point", 1), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(filter_ids(c, "not site", 0), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(filter_ids(c, "point or nothing", 1), (std::vector<std::string>{"p1"}));
  // "id" matches every entity, so "or nothing" with limit 1 returns the first one inserted, "s".
  EXPECT_EQ(filter_ids(c, "id or nothing", 1), (std::vector<std::string>{"s"}));
  // The cache does not follow refs.
  EXPECT_TRUE(filter_ids(c, "siteRef->dis == \"S\"", 0).empty());
}

// prefix_refs changes the id and tags whose names end in "Ref", including a tag named exactly
// "Ref", but not lowercase "ref"; a string under such a name and the Ref's display text are
// untouched.
TEST(ConnectorCache, PrefixesAndStripping) {
  HDict d;
  d.set("id", Kind(HRef("a", std::string("Alpha"))));
  d.set("siteRef", Kind(HRef("s")));
  d.set("Ref", Kind(HRef("x")));
  d.set("ref", Kind(HRef("keep")));
  d.set("otherRef", Kind(std::string("text")));
  zelvane::connector::prefix_refs(d, "p");
  EXPECT_EQ(d.get("id")->ref()->val, "pa");
  EXPECT_EQ(d.get("id")->ref()->dis, "Alpha");
  EXPECT_EQ(d.get("siteRef")->ref()->val, "ps");
  EXPECT_EQ(d.get("Ref")->ref()->val, "px");
  EXPECT_EQ(d.get("ref")->ref()->val, "keep");
  EXPECT_EQ(*d.get("otherRef")->str(), "text");

  // "other" does not start with "p", so stripping leaves it as it is.
  d.set("equipRef", Kind(HRef("other")));
  zelvane::connector::strip_prefix_refs(d, "p");
  EXPECT_EQ(d.get("id")->ref()->val, "a");
  EXPECT_EQ(d.get("id")->ref()->dis, "Alpha");
  EXPECT_EQ(d.get("siteRef")->ref()->val, "s");
  EXPECT_EQ(d.get("equipRef")->ref()->val, "other");

  Connector c(config("p"));
  EXPECT_EQ(c.strip_id("pa"), "a");
  EXPECT_EQ(c.strip_id("a"), "a");
  // strip_id removes a leading prefix only when present, and an id equal to the prefix becomes
  // empty.
  EXPECT_EQ(c.strip_id("p"), "");
  EXPECT_EQ(Connector(config()).strip_id("pa"), "pa");
}

// state_at takes the moment to measure against, so staleness is exact here: 1500 ms later gives
// 1.5 seconds, and 900 µs later gives 0.0, so staleness never resolves below a millisecond.
TEST(ConnectorCache, StateReportsStaleness) {
  Connector c(config());
  const auto last = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  c.last_sync.write(last);
  auto s = c.state_at(last + std::chrono::milliseconds(1500));
  EXPECT_EQ(s.last_sync, 1'700'000'000);
  EXPECT_EQ(s.staleness_secs, 1.5);
  EXPECT_EQ(c.state_at(last + std::chrono::microseconds(900)).staleness_secs, 0.0);
}

}  // namespace
