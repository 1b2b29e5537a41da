// The federation: construction, queries over every cache in connector
// order, and the syncs of all or one connector.
#include <gtest/gtest.h>

#include "fake_remote.hpp"
#include "zelvane/federation.hpp"

namespace {

using namespace fedtest;
using zelvane::connector::Connector;
using zelvane::connector::ConnectorConfig;
using zelvane::federation::Federation;

// Each add creates its own FakeRemote, so remotes[i] belongs to fed.connectors[i] as long as only
// add appends. The cache is filled only for a non-empty list, so a connector added without
// entities keeps version 0.
struct FedFixture : ::testing::Test {
  Federation fed;
  std::vector<std::shared_ptr<FakeRemote>> remotes;

  std::shared_ptr<Connector> add(std::string name, std::vector<HDict> cached = {}) {
    auto remote = std::make_shared<FakeRemote>();
    remotes.push_back(remote);
    ConnectorConfig c;
    c.name = std::move(name);
    auto conn = std::make_shared<Connector>(std::move(c), std::make_shared<FakeDialer>(remote));
    if (!cached.empty()) conn->update_cache(std::move(cached));
    fed.connectors.push_back(conn);
    return conn;
  }
};

HDict point(std::string id) { return entity(std::move(id), {{"point", Kind(quillet::kinds::Marker{})}}); }

// On an empty federation every query is empty, missing keeps the request order with its
// duplicates, and a bad filter comes back as an error string rather than an exception.
TEST_F(FedFixture, EmptyFederation) {
  auto empty = Federation::from_toml_str("[connectors]\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->all_cached_entities().empty());
  EXPECT_TRUE(empty->status().empty());
  EXPECT_TRUE(run(empty->sync_all()).empty());
  boost::asio::io_context ctx;
  EXPECT_TRUE(empty->start_background_sync(ctx.get_executor()).empty());
  auto [found, missing] = empty->batch_read_by_id({"b", "a", "b"});
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(missing, (std::vector<std::string>{"b", "a", "b"}));
  auto none = empty->batch_read_by_id({});
  EXPECT_TRUE(none.first.empty() && none.second.empty());
  EXPECT_EQ(run(empty->sync_one("x")).error(), "connector not found: x");
  auto bad = empty->filter_cached_entities("point and", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("filter error: filter parse error at position "))
      << bad.error();
}

// A read failure names the path and the system's reason; two connectors may share a name, but one
// invalid domain fails the whole file.
TEST(FederationBuild, FileErrorsAndValidation) {
  auto missing = Federation::from_toml_file("/nonexistent/federation.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "failed to read /nonexistent/federation.toml: No such file or directory");

  const std::string two = R"(
[connectors.a]
name = "same"
url = "http://a"
username = "u"
password = "p"
[connectors.b]
name = "same"
url = "http://b"
username = "u"
password = "p"
domain = "b.example"
)";
  auto ok = Federation::from_toml_str(two);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->connectors.size(), 2u);
  EXPECT_EQ(ok->connectors[0]->config.name, "same");

  auto bad = Federation::from_toml_str(two + "[connectors.c]\nname = \"c\"\nurl = \"u\"\n"
                                             "username = \"u\"\npassword = \"p\"\n"
                                             "domain = \"bad domain\"\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "domain contains invalid characters: bad domain");

  // add validates before appending, so a rejected config leaves the list unchanged; a default
  // config passes.
  Federation fed;
  ConnectorConfig long_domain;
  long_domain.domain = std::string(300, 'a');
  EXPECT_EQ(fed.add(long_domain).error(), "domain too long: 300 chars (max 256)");
  EXPECT_TRUE(fed.connectors.empty());
  EXPECT_TRUE(fed.add(ConnectorConfig()).has_value());
  EXPECT_EQ(fed.connectors.size(), 1u);
}

// Results follow connector order and then cache order, and the limit counts across the federation:
// with 3 the first connector's two points are taken, then b1.
TEST_F(FedFixture, FilterWalksConnectorsUpToTheLimit) {
  add("one", {point("a1"), point("a2"), entity("a3")});
  add("two", {point("b1"), point("b2"), point("b3"), point("b4"), point("b5")});
  add("three", {point("c1")});
  auto all = fed.filter_cached_entities("point", 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"a1", "a2", "b1", "b2", "b3", "b4", "b5", "c1"}));
  EXPECT_EQ(ids_of(*fed.filter_cached_entities("point", 3)),
            (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(ids_of(*fed.filter_cached_entities("id", 2)), (std::vector<std::string>{"a1", "a2"}));
  // 3 + 5 + 1 = 9, including a3, which has no point tag.
  EXPECT_EQ(fed.all_cached_entities().size(), 9u);
  // Results share the cached dicts.
  EXPECT_EQ(all->front().get(), fed.connectors[0]->get_cached_entity("a1").get());
}

// "shared" is cached by both connectors; only the first owner's dict may be returned.
TEST_F(FedFixture, BatchReadGroupsByFirstOwner) {
  HDict first = entity("shared", {{"from", Kind("one")}});
  HDict second = entity("shared", {{"from", Kind("two")}});
  add("one", {entity("a"), first});
  add("two", {entity("b"), second});
  auto [found, missing] = fed.batch_read_by_id({"b", "nope", "shared", "a", "b", "gone"});
  // Groups may come in any order; within one connector's share request order holds.
  std::vector<std::string> ids = ids_of(found);
  std::vector<std::string> expected = {"shared", "a", "b", "b"};
  // If the first id is "b", the second connector's group came first, and that is the only other
  // order allowed.
  if (ids.front() == "b") expected = {"b", "b", "shared", "a"};
  EXPECT_EQ(ids, expected);
  for (const auto& e : found)
    if (id_of(e) == "shared") {
      EXPECT_EQ(*e->get("from")->str(), "one");  // the first owner
    }
  EXPECT_EQ(missing, (std::vector<std::string>{"nope", "gone"}));
}

// Remote i answers read with i + 1 rows, and the second remote refuses both kinds of dial.
TEST_F(FedFixture, SyncAllSyncOneAndStatus) {
  add("one");
  add("two");
  add("three");
  for (size_t i = 0; i < remotes.size(); ++i) {
    std::vector<HDict> rows;
    for (size_t k = 0; k <= i; ++k) rows.push_back(entity(fmt::format("e{}", k)));
    remotes[i]->read_answer = rows_grid(std::move(rows));
  }
  remotes[1]->ws_ok = remotes[1]->http_ok = false;
  // Before any sync, status lists each name with 0 entities.
  EXPECT_EQ(fed.status()[0], (std::pair<std::string, size_t>{"one", 0}));

  auto results = run(fed.sync_all());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].first, "one");
  EXPECT_EQ(results[0].second, 1u);
  EXPECT_EQ(results[1].first, "two");
  // The failure is reported with the HTTP refusal, and that connector's count stays 0 while the
  // others still sync.
  EXPECT_EQ(results[1].second.error(), "connection failed: connection error: http refused");
  EXPECT_EQ(results[2].second, 3u);
  auto status = fed.status();
  EXPECT_EQ(status[0].second, 1u);
  EXPECT_EQ(status[1].second, 0u);
  EXPECT_EQ(status[2].second, 3u);

  // Names need not be unique: the first one is synced; names match exactly.
  add("one");
  const int reads_first = remotes[0]->count("read");
  EXPECT_EQ(run(fed.sync_one("one")), 1u);
  EXPECT_EQ(remotes[0]->count("read"), reads_first + 1);
  EXPECT_EQ(remotes[3]->count("read"), 0);
  EXPECT_EQ(run(fed.sync_one("ONE")).error(), "connector not found: ONE");
}

}  // namespace
