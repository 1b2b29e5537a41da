// pointWrite over HTTP: levels, the writable test, row order without
// rollback, and rows forwarded to a connector's remote.
#include <gtest/gtest.h>

#include "quillet/graph/entity_graph.hpp"
#include "zelvane/federation/fake_remote.hpp"
#include "zelvane/server/support.hpp"

using namespace server_test;
using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using zelvane::app::HaystackServer;

namespace {

// w1, w2 writable (w2's tag is false), ro without `writable`.
SharedGraph points() {
  // Each call builds a fresh graph, so every test starts with no curVal or writeLevel on any
  // point.
  SharedGraph g(quillet::graph::entity_graph::EntityGraph{});
  // A null Kind means the tag is left off: the is_null check below gives ro no writable tag, while
  // w2 carries writable as a Bool false.
  for (auto [id, writable] : {std::pair{"w1", Kind(Marker{})}, std::pair{"w2", Kind(false)},
                              std::pair{"ro", Kind()}}) {
    HDict d;
    d.set("id", Kind(HRef(id)));
    d.set("point", Kind(Marker{}));
    if (!writable.is_null()) d.set("writable", writable);
    EXPECT_TRUE(g.add(std::move(d)).has_value());
  }
  return g;
}

// Builds a Zinc grid from the version header, one column line, then the rows as given. A caller
// passes other cols to send a request with no level column.
std::string body(const std::string& rows, const std::string& cols = "id,level,val") {
  return "ver:\"3.0\"\n" + cols + "\n" + rows;
}

// Returns -1 when the entity, the tag or a Number value is missing, so a test can compare against
// -1 to mean never written or removed.
double num_tag(const SharedGraph& g, const char* id, const char* tag) {
  auto e = g.get(id);
  const Kind* k = e ? e->get(tag) : nullptr;
  return k != nullptr && k->number() != nullptr ? k->number()->val : -1;
}

}  // namespace

TEST(PointWrite, Levels) {
  auto graph = points();
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();
  // written is also the level expected in the error text, formatted through std::uint64_t, so the
  // case 18 expects a message ending in 18.
  struct Case {
    std::string level;
    int status;
    double written;  // the writeLevel afterwards, or the level in the message
  };
  // The 200 rows show fractional levels truncated (17.9 to 17, 2.5 to 2), units dropped (16kW to
  // 16), and any non-Number level (Str, Bool, null) treated as 17. Levels out of range fail with
  // 400.
  const std::vector<Case> cases = {
      {"0", 400, 0},      {"-3", 400, 0},       {"NaN", 400, 0},  {"18", 400, 18},
      {"1e12", 400, 4294967295.0},              {"17.9", 200, 17}, {"2.5", 200, 2},
      {"16kW", 200, 16},  {"\"8\"", 200, 17},   {"T", 200, 17},   {"N", 200, 17},
      {"1", 200, 1},
  };
  // Every case posts to the same point w1, so each success overwrites curVal with 42 and
  // writeLevel with that case's level.
  for (const auto& c : cases) {
    auto r = post(port, "/api/pointWrite", body("@w1," + c.level + ",42\n"), kZincBody);
    ASSERT_EQ(r.status, c.status) << c.level << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.dis(), fmt::format("level must be between 1 and 17, got {}",
                                     static_cast<std::uint64_t>(c.written)));
    } else {
      // A successful write answers an empty grid.
      EXPECT_TRUE(r.grid().rows.empty());
      EXPECT_EQ(num_tag(graph, "w1", "writeLevel"), c.written) << c.level;
      EXPECT_EQ(num_tag(graph, "w1", "curVal"), 42);
    }
  }
  // No level column at all: 17.
  ASSERT_EQ(post(port, "/api/pointWrite", body("@w1,43\n", "id,val"), kZincBody).status, 200);
  // With no level column every row's level is null, which takes the same default as N.
  EXPECT_EQ(num_tag(graph, "w1", "writeLevel"), 17);
}

TEST(PointWrite, RowsInOrder) {
  auto graph = points();
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();

  // Rows without a Ref id are skipped, whatever their level; no rows is fine.
  EXPECT_EQ(post(port, "/api/pointWrite", body("\"w1\",0,1\n,99,2\n"), kZincBody).status, 200);
  EXPECT_EQ(post(port, "/api/pointWrite", body(""), kZincBody).status, 200);
  // -1 shows neither skipped row reached w1, including the row whose level 0 would otherwise be
  // rejected.
  EXPECT_EQ(num_tag(graph, "w1", "curVal"), -1);

  struct Case {
    std::string rows;
    int status;
    std::string dis;
  };
  // Level is checked before the entity lookup: nowhere with level 8 gives 404, with level 0 gives
  // 400. ro fails even with a null val, so the writable check does not depend on having a value.
  const std::vector<Case> cases = {
      {"@ro,8,1\n", 400, "entity 'ro' is not writable"},
      {"@ro,8,\n", 400, "entity 'ro' is not writable"},
      {"@nowhere,8,1\n", 404, "entity not found: nowhere"},
      {"@nowhere,0,1\n", 400, "level must be between 1 and 17, got 0"},
      {"@w1,8,\"open\n", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = post(port, "/api/pointWrite", body(c.rows), kZincBody);
    EXPECT_EQ(r.status, c.status) << c.rows;
    // An empty dis marks the unterminated Str case, whose message carries decoder detail, so only
    // the prefix is compared.
    if (c.dis.empty()) {
      EXPECT_EQ(r.dis().rfind("failed to decode request: ", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.dis(), c.dis) << c.rows;
    }
  }

  // A writable Bool false counts; the first row stays written, the third
  // is never reached.
  auto r = post(port, "/api/pointWrite", body("@w2,8,1\n@ro,8,2\n@w1,8,3\n"), kZincBody);
  // The ro row fails the whole request, yet w2's write from the first row is kept, and w1 still
  // reads -1.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(num_tag(graph, "w2", "curVal"), 1);
  EXPECT_EQ(num_tag(graph, "w1", "curVal"), -1);

  // A later level replaces the value; no val changes nothing; Remove deletes.
  ASSERT_EQ(post(port, "/api/pointWrite", body("@w1,8,10\n@w1,16,20\n"), kZincBody).status, 200);
  // Both rows hit w1 in one request, and the second row's level and value are the ones left.
  EXPECT_EQ(num_tag(graph, "w1", "curVal"), 20);
  EXPECT_EQ(num_tag(graph, "w1", "writeLevel"), 16);
  // The version taken before the null-val write lets the test prove the graph saw no change at
  // all.
  const auto version = graph.version();
  ASSERT_EQ(post(port, "/api/pointWrite", body("@w1,3,\n"), kZincBody).status, 200);
  EXPECT_EQ(graph.version(), version);
  // R is the Zinc Remove value: curVal is deleted while writeLevel still takes the new level 5.
  ASSERT_EQ(post(port, "/api/pointWrite", body("@w1,5,R\n"), kZincBody).status, 200);
  auto e = graph.get("w1");
  EXPECT_FALSE(e->has("curVal"));
  EXPECT_EQ(num_tag(graph, "w1", "writeLevel"), 5);
}

TEST(PointWrite, ForwardedToConnector) {
  using namespace fedtest;
  auto remote = std::make_shared<FakeRemote>();
  // The remote answers reads with p9 and w1, and the cache holds the prefixed ids, so the
  // connector knows both as r1:p9 and r1:w1.
  remote->read_answer = rows_grid({entity("p9"), entity("w1")});
  zelvane::connector::ConnectorConfig cfg;
  cfg.name = "r1";
  cfg.url = "http://remote.invalid";
  cfg.id_prefix = "r1:";
  auto conn = std::make_shared<zelvane::connector::Connector>(cfg,
                                                              std::make_shared<FakeDialer>(remote));
  conn->update_cache({entity("r1:p9"), entity("r1:w1")});
  zelvane::federation::Federation fed;
  fed.connectors.push_back(conn);

  // r1:w1 also exists in the local graph as writable, so its row is written locally. r1:p9 exists
  // only through the connector.
  auto graph = points();
  HDict local;
  local.set("id", Kind(HRef("r1:w1")));
  local.set("writable", Kind(Marker{}));
  ASSERT_TRUE(graph.add(local).has_value());
  RunningServer srv{HaystackServer(graph).with_federation(std::move(fed))};
  const auto port = srv.port();

  // The middle row has a null level and val. It is still forwarded, with level 17.
  auto r = post(port, "/api/pointWrite", body("@r1:p9,4,1\n@r1:p9,,\n@r1:w1,9,7\n"), kZincBody);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.grid().rows.empty());
  EXPECT_EQ(num_tag(graph, "r1:w1", "curVal"), 7);
  {
    // remote->calls is filled from the server's request thread, so it is read under the fake's
    // mutex.
    std::lock_guard l(remote->mu);
    std::vector<std::string> sent;
    for (const auto& c : remote->calls)
      if (c.op == "pointWrite") sent.push_back(c.text);
    // The remote receives ids without the r1: prefix, as one call per forwarded row in row order.
    // No call is made for r1:w1.
    EXPECT_EQ(sent, (std::vector<std::string>{"p9 4", "p9 17"}));
  }

  // From here on, every remote op fails with this message, and the server wraps it and answers
  // 500.
  remote->op_answer = std::unexpected(std::string("server error: boom"));
  r = post(port, "/api/pointWrite", body("@r1:p9,4,1\n"), kZincBody);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.dis(), "federation proxy error: pointWrite failed: server error: boom");
  // After the failed call, the connector no longer holds a client.
  EXPECT_FALSE(conn->client().has_value());
}
