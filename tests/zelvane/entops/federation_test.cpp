// The federation routes over HTTP (status, sync of all, sync by name), and
// rows forwarded to a second server on 127.0.0.1 through a real connector.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "quillet/auth.hpp"
#include "zelvane/auth/manager.hpp"

using namespace server_test;
using namespace entops_test;
using quillet::kinds::HDateTime;
using zelvane::app::HaystackServer;

namespace {

// A missing tag and a Null value count alike, so the check holds however the grid encodes
// "nothing".
bool is_null(const HDict& row, const char* tag) {
  const Kind* k = row.get(tag);
  return k == nullptr || k->is_null();
}

// These are compared with the whole col_names vector, so both the count and the order of the
// columns matter.
const std::vector<std::string> kStatusCols = {"name",     "entityCount",  "transport", "connected",
                                              "lastSync", "cacheVersion", "stalenessSecs"};
const std::vector<std::string> kSyncCols = {"name", "result", "ok"};

std::string result_of(const HDict& row) { return *row.get("result")->str(); }
// This is false unless the ok tag holds boolean true; a non-boolean value counts as false.
bool ok_of(const HDict& row) { return row.get("ok")->get_if<bool>() && *row.get("ok")->get_if<bool>(); }

}  // namespace

// With no connectors, status and sync-all still answer 200 with their columns and no rows, and
// sync-all ignores even a malformed body. Sync by an unknown name also answers 200, with a single
// failing row that names it.
TEST(FederationOps, NoConnectors) {
  RunningServer srv{HaystackServer(empty_graph())};
  const auto port = srv.port();
  auto status = get(port, "/api/federation/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(col_names(status.grid()), kStatusCols);
  EXPECT_TRUE(status.grid().rows.empty());

  auto all = post(port, "/api/federation/sync", "{garbage", {{"Content-Type", "application/json"}});
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(col_names(all.grid()), kSyncCols);
  EXPECT_TRUE(all.grid().rows.empty());

  auto one = post(port, "/api/federation/sync/ghost", "");
  ASSERT_EQ(one.status, 200);
  auto g = one.grid();
  EXPECT_EQ(col_names(g), kSyncCols);
  ASSERT_EQ(g.rows.size(), 1u);
  EXPECT_EQ(*g.rows[0].get("name")->str(), "ghost");
  EXPECT_EQ(result_of(g.rows[0]), "connector not found: ghost");
  EXPECT_FALSE(ok_of(g.rows[0]));
}

// Sync-all returns one row per connector in the order of fed.connectors, including both connectors
// named "twin". Only the unreachable one reports ok false.
TEST(FederationOps, StatusAndSync) {
  // "down" never connects; "my conn" (a blank in its name) syncs one entity;
  // "twin" twice, of which a sync by name reaches only the first.
  auto down_remote = std::make_shared<fedtest::FakeRemote>();
  // Both transports refuse, so every connect fails; the error text reported is the HTTP one.
  down_remote->ws_ok = down_remote->http_ok = false;
  zelvane::connector::ConnectorConfig cfg;
  cfg.name = "down";
  cfg.url = "http://remote.invalid";
  cfg.sync_interval_secs = 3600;
  auto down = std::make_shared<zelvane::connector::Connector>(
      cfg, std::make_shared<fedtest::FakeDialer>(down_remote));
  ScriptedConnector up({"a1"}, "my conn");
  ScriptedConnector twin1({"t1", "t2"}, "twin");
  ScriptedConnector twin2({"t3"}, "twin");
  zelvane::federation::Federation fed;
  fed.connectors = {down, up.conn, twin1.conn, twin2.conn};
  RunningServer srv{HaystackServer(empty_graph()).with_federation(std::move(fed))};
  const auto port = srv.port();

  auto all = post(port, "/api/federation/sync", "");
  ASSERT_EQ(all.status, 200) << all.body;
  auto g = all.grid();
  ASSERT_EQ(g.rows.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"down", "connection failed: connection error: http refused"},
      {"my conn", "1 entities"},
      {"twin", "2 entities"},
      {"twin", "1 entities"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(*g.rows[i].get("name")->str(), want[i].first);
    EXPECT_EQ(result_of(g.rows[i]), want[i].second);
    EXPECT_EQ(ok_of(g.rows[i]), i != 0);
  }

  // This snapshots twin2's read and changes calls before the by-name syncs. The equal count
  // afterwards shows that syncing "twin" reached only the first connector with that name.
  const int twin2_reads = twin2.remote->count("read") + twin2.remote->count("changes");
  struct Case {
    std::string path;
    std::string name;
    std::string result;
  };
  // The path segment is percent-decoded before lookup, and lookup neither folds case nor trims
  // blanks. A byte that is not UTF-8 becomes U+FFFD in both the name and the message. "down" by
  // name still answers 200, with its connection error in the row.
  const std::vector<Case> cases = {
      {"my%20conn", "my conn", "1 entities"},
      {"twin", "twin", "2 entities"},
      {"TWIN", "TWIN", "connector not found: TWIN"},
      {"%20twin", " twin", "connector not found:  twin"},
      {"down", "down", "connection failed: connection error: http refused"},
      // A segment that is not UTF-8 is echoed readably.
      {"a%FFb", "a\uFFFDb", "connector not found: a\uFFFDb"},
  };
  for (const auto& c : cases) {
    auto r = post(port, "/api/federation/sync/" + c.path, "", {{"Accept", "application/json"}});
    ASSERT_EQ(r.status, 200) << c.path;
    auto rows = r.grid().rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0].get("name")->str(), c.name);
    EXPECT_EQ(result_of(rows[0]), c.result);
  }
  EXPECT_EQ(twin2.remote->count("read") + twin2.remote->count("changes"), twin2_reads);
  // An empty name after the slash matches no route at all, rather than giving a not-found row.
  EXPECT_EQ(post(port, "/api/federation/sync/", "").status, 404);

  // Every row holds all seven tags, Null where there is nothing to say.
  auto json = get(port, "/api/federation/status", {{"Accept", "application/json"}});
  ASSERT_EQ(json.status, 200);
  // A connector that never connected writes lastSync and stalenessSecs as explicit JSON nulls. In
  // this body those keys sit next to name in the order shown.
  EXPECT_NE(json.body.find("\"lastSync\":null,\"name\":\"down\",\"stalenessSecs\":null"),
            std::string::npos)
      << json.body;

  auto status = get(port, "/api/federation/status");
  ASSERT_EQ(status.status, 200);
  // The Zinc row for "down" reads: entityCount 0, transport http, connected false, lastSync Null,
  // cacheVersion 0, stalenessSecs Null.
  EXPECT_NE(status.body.find("\"down\",0,\"http\",F,N,0,N\n"), std::string::npos) << status.body;
  g = status.grid();
  EXPECT_EQ(col_names(g), kStatusCols);
  ASSERT_EQ(g.rows.size(), 4u);
  // The order of rows in status matches the order of connectors, so row 1 is "my conn", which
  // synced over WebSocket.
  const HDict& row = g.rows[1];
  EXPECT_EQ(*row.get("name")->str(), "my conn");
  EXPECT_EQ(row.get("entityCount")->number()->val, 1);
  EXPECT_EQ(*row.get("transport")->str(), "ws");
  EXPECT_TRUE(*row.get("connected")->get_if<bool>());
  const auto* last = row.get("lastSync")->get_if<HDateTime>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->tz_name, "UTC");
  EXPECT_EQ(last->dt.offset, 0);
  const auto synced = up.conn->last_sync.read();
  ASSERT_TRUE(synced.has_value());
  // lastSync is the connector's last_sync cut down to whole seconds, given in UTC with zero
  // offset.
  EXPECT_EQ(last->dt.utc_secs,
            std::chrono::floor<std::chrono::seconds>(synced->time_since_epoch()).count());
  EXPECT_GE(row.get("cacheVersion")->number()->val, 2);  // primed, then synced
  const auto* stale = row.get("stalenessSecs")->number();
  ASSERT_NE(stale, nullptr);
  EXPECT_GE(stale->val, 0);
  // stalenessSecs counts seconds since the last sync; the upper bound of 60 relies on the test
  // running quickly.
  EXPECT_LT(stale->val, 60);
  EXPECT_TRUE(is_null(g.rows[0], "stalenessSecs"));
}

// A second server as the remote: the connector logs in over HTTP, mirrors
// it, and import rows and actions reach it with the prefix removed.
TEST(FederationOps, SecondServerAsRemote) {
  namespace qa = quillet::auth;
  // The remote requires login; "fed" is brace-initialised as credentials derived with 64
  // iterations, followed by the admin permission.
  zelvane::auth::users::UserTable users;
  users["fed"] = {qa::derive_credentials("fed-pass", qa::as_bytes("salt-f"), 64), {"admin"}};
  auto remote_graph = site_and_equip();
  RunningServer remote{HaystackServer(remote_graph).with_auth(
      zelvane::auth::AuthManager(std::move(users), std::chrono::seconds(3600)))};

  zelvane::connector::ConnectorConfig cfg;
  cfg.name = "far";
  cfg.url = fmt::format("http://127.0.0.1:{}/api", remote.port());
  cfg.ws_url = "ws://127.0.0.1:1/api/ws";  // refused at once: HTTP is used
  cfg.username = "fed";
  cfg.password = "fed-pass";
  // The prefix is added to remote ids in the local view and removed on forwarding. Reading @far:e1
  // shows the remote siteRef rewritten as @far:s1.
  cfg.id_prefix = "far:";
  cfg.sync_interval_secs = 3600;
  zelvane::federation::Federation fed;
  // fed.add builds the connector from the config and can fail. It is the only connector, so
  // front() is that one.
  ASSERT_TRUE(fed.add(cfg).has_value());
  auto conn = fed.connectors.front();
  auto local = empty_graph();
  RunningServer srv{HaystackServer(local).with_federation(std::move(fed))};
  const auto port = srv.port();

  // Syncing by name logs in over HTTP, because the WebSocket URL is refused, and mirrors the
  // remote's two entities.
  auto s = post(port, "/api/federation/sync/far", "");
  ASSERT_EQ(s.status, 200);
  ASSERT_EQ(result_of(s.grid().rows.at(0)), "2 entities") << s.body;
  auto read = post(port, "/api/read", kVer + "id\n@far:e1\n", kZinc);
  EXPECT_EQ(str_tag(std::optional<HDict>(read.grid().rows.at(0)), "siteRef"), "@far:s1");

  auto body = json4(rows_of({
      dict({{"id", Kind(HRef("far:e1"))}, {"dis", Kind("Moved")}, {"siteRef", Kind(HRef("far:s1"))}}),
      dict({{"id", Kind(HRef("mine"))}}),
  }));
  // The prefixed row reaches the remote with "far:" stripped from both id and siteRef, so e1
  // changes there and no far:e1 appears. The unprefixed row is added locally.
  auto r = post(port, "/api/import", body, {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count_of(r), 2);
  EXPECT_EQ(str_tag(remote_graph.get("e1"), "dis"), "Moved");
  EXPECT_EQ(str_tag(remote_graph.get("e1"), "siteRef"), "@s1");
  EXPECT_FALSE(remote_graph.contains("far:e1"));
  EXPECT_TRUE(local.contains("mine"));
  EXPECT_FALSE(local.contains("far:e1"));

  // The remote refuses the action (it has none): 500 with its message, and
  // the connector is disconnected until its next use.
  r = post(port, "/api/invokeAction", kVer + "id,action\n@far:s1,\"reboot\"\n", kZinc);
  // The remote's own refusal text is carried inside the 500 message, and the failed call drops the
  // connection.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.dis().find("invokeAction failed: "), std::string::npos) << r.dis();
  EXPECT_NE(r.dis().find("unknown action: reboot"), std::string::npos) << r.dis();
  EXPECT_FALSE(conn->connected.load());
  auto status = get(port, "/api/federation/status").grid();
  EXPECT_FALSE(*status.rows.at(0).get("connected")->get_if<bool>());
  // After the disconnect, the transport still reads http.
  EXPECT_EQ(*status.rows.at(0).get("transport")->str(), "http");

  // The next import reconnects.
  r = post(port, "/api/import", json4(rows_of({dict({{"id", Kind(HRef("far:s1"))},
                                                      {"tz", Kind("UTC")}})})),
           {{"Content-Type", "application/json"}});
  // The import connects again before forwarding, and the forwarded tag lands on the remote's s1.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str_tag(remote_graph.get("s1"), "tz"), "UTC");
  EXPECT_TRUE(conn->connected.load());
}
