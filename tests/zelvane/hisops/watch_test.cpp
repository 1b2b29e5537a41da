// watchSub, watchPoll and watchUnsub over HTTP: rows, polls after changes,
// errors, the registry's limits as statuses, owners, and connector ids.
#include <regex>

#include <gtest/gtest.h>

#include "quillet/auth.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "zelvane/auth/manager.hpp"
#include "zelvane/federation/fake_remote.hpp"
#include "zelvane/server/support.hpp"

using namespace server_test;
namespace qa = quillet::auth;
namespace za = zelvane::auth;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;
using zelvane::app::HaystackServer;

namespace {

// A watchSub body: optional meta text, one Ref row per id.
std::string sub_body(const std::vector<std::string>& ids, const std::string& meta = "") {
  // The meta text goes on the version line after a space, and each id becomes a Ref row under a
  // single id column. An empty ids list gives the column with no rows.
  std::string s = "ver:\"3.0\"" + (meta.empty() ? "" : " " + meta) + "\nid\n";
  for (const auto& id : ids) s += "@" + id + "\n";
  return s;
}
// watchId is sent as a Str. Tests that need a Ref watchId write the meta by hand.
std::string watch_meta(const std::string& watch_id) { return "watchId:\"" + watch_id + "\""; }
// A column named empty with no rows gives a grid whose only content is its meta. It is used to
// poll, and with watchUnsub to close a whole watch.
std::string poll_body(const std::string& watch_id) {
  return "ver:\"3.0\" " + watch_meta(watch_id) + "\nempty\n";
}

// Returns an empty string when watchId is missing or not a Str, so a failed subscribe shows up as
// a mismatch.
std::string watch_id_of(const Reply& r) {
  auto g = r.grid();
  const Kind* w = g.meta.get("watchId");
  return w != nullptr && w->str() != nullptr ? *w->str() : std::string();
}

std::vector<std::string> row_ids(const HGrid& g) {
  std::vector<std::string> out;
  // Reads each row's id as a Ref. Callers pass only grids whose rows are watched entities.
  for (const auto& row : g.rows) out.push_back(row.get("id")->ref()->val);
  return out;
}

// Ids such as i0 to i999 that exist in no graph, used only to count against the registry's limits.
std::vector<std::string> many_ids(std::size_t n, const std::string& prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

}  // namespace

TEST(WatchOps, SubscribePollUnsubscribe) {
  // The column check below expects point_graph's entities to carry dis, id and point.
  auto graph = point_graph({"a", "b"});
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();

  // a, an id found nowhere, a again: two rows, sorted columns, the watchId.
  auto sub = post(port, "/api/watchSub", sub_body({"a", "missing", "a"}, "watchDis:\"x\""), kZincBody);
  ASSERT_EQ(sub.status, 200) << sub.body;
  auto g = sub.grid();
  const std::string wid = watch_id_of(sub);
  // The watchId must be a lowercase version-4 UUID string.
  EXPECT_TRUE(std::regex_match(wid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << wid;
  // The meta holds only watchId, so the watchDis sent with the request is not echoed back.
  EXPECT_EQ(g.meta.size(), 1u);
  EXPECT_EQ(row_ids(g), (std::vector<std::string>{"a", "a"}));
  ASSERT_EQ(g.cols.size(), 3u);
  EXPECT_EQ(g.cols[0].name, "dis");
  EXPECT_EQ(g.cols[1].name, "id");
  EXPECT_EQ(g.cols[2].name, "point");

  // Nothing changed yet.
  auto poll = post(port, "/api/watchPoll", poll_body(wid), kZincBody);
  // A poll with no changes answers a grid with no columns, rows or meta.
  ASSERT_EQ(poll.status, 200) << poll.body;
  EXPECT_TRUE(poll.grid().rows.empty());
  EXPECT_TRUE(poll.grid().cols.empty());
  EXPECT_TRUE(poll.grid().meta.size() == 0);

  // Extend by b, then change a and b, remove b: one row (a), then nothing.
  auto ext = post(port, "/api/watchSub", sub_body({"b"}, watch_meta(wid)), kZincBody);
  // Extending answers rows only for the newly added ids, under the same watchId.
  ASSERT_EQ(ext.status, 200) << ext.body;
  EXPECT_EQ(watch_id_of(ext), wid);
  EXPECT_EQ(row_ids(ext.grid()), (std::vector<std::string>{"b"}));
  HDict change;
  change.set("curVal", Kind(Number(5)));
  ASSERT_TRUE(graph.update("a", change).has_value());
  // b is changed and then removed before the poll, so only a's change is reported. The removed
  // entity yields no row.
  ASSERT_TRUE(graph.update("b", change).has_value());
  ASSERT_TRUE(graph.remove("b").has_value());
  poll = post(port, "/api/watchPoll", poll_body(wid), kZincBody);
  ASSERT_EQ(poll.status, 200);
  g = poll.grid();
  // Poll results do not repeat the watchId in their meta.
  EXPECT_FALSE(g.meta.has("watchId"));
  EXPECT_EQ(row_ids(g), (std::vector<std::string>{"a"}));
  EXPECT_EQ(g.rows[0].get("curVal")->number()->val, 5);
  // A poll reports each change once, so the next poll with nothing new is empty.
  EXPECT_TRUE(post(port, "/api/watchPoll", poll_body(wid), kZincBody).grid().rows.empty());

  // Removing an id keeps the watch: a no longer reports.
  auto un = post(port, "/api/watchUnsub", "ver:\"3.0\" " + watch_meta(wid) + "\nid\n@a\n", kZincBody);
  ASSERT_EQ(un.status, 200) << un.body;
  EXPECT_TRUE(un.grid().rows.empty());
  // a changes again after being unsubscribed, and the poll must not report it.
  ASSERT_TRUE(graph.update("a", change).has_value());
  poll = post(port, "/api/watchPoll", poll_body(wid), kZincBody);
  ASSERT_EQ(poll.status, 200);
  EXPECT_TRUE(poll.grid().rows.empty());

  // Rows without a Ref id close the whole watch.
  un = post(port, "/api/watchUnsub", "ver:\"3.0\" " + watch_meta(wid) + "\nid\n\"a\"\n", kZincBody);
  // The row holds a Str, not a Ref, so the request drops the watch rather than one id, and the
  // next poll finds nothing.
  ASSERT_EQ(un.status, 200);
  poll = post(port, "/api/watchPoll", poll_body(wid), kZincBody);
  EXPECT_EQ(poll.status, 404);
  EXPECT_EQ(poll.dis(), "watch not found: " + wid);

  // Ids found nowhere: the meta alone, and the watch exists.
  sub = post(port, "/api/watchSub", sub_body({"x", "y"}), kZincBody);
  ASSERT_EQ(sub.status, 200);
  g = sub.grid();
  EXPECT_TRUE(g.cols.empty());
  EXPECT_TRUE(g.rows.empty());
  // A watch on only unknown ids still registers, so polling it succeeds.
  EXPECT_EQ(post(port, "/api/watchPoll", poll_body(watch_id_of(sub)), kZincBody).status, 200);
}

TEST(WatchOps, RequestErrors) {
  RunningServer srv{HaystackServer(point_graph({"a"}))};
  const auto port = srv.port();
  // wid names a live watch, so the cases can show that a Str id row fails even when extending a
  // real watch.
  auto sub = post(port, "/api/watchSub", sub_body({"a"}), kZincBody);
  ASSERT_EQ(sub.status, 200);
  const std::string wid = watch_id_of(sub);

  struct Case {
    const char* op;
    std::string body;
    int status;
    std::string dis;
  };
  // watchSub needs Ref ids whether new or extending. watchPoll needs watchId as a Str, and a Ref
  // watchId counts as missing. watchUnsub answers 404 for an unknown watchId with or without id
  // rows. The last body is cut off mid-string and fails to decode.
  const std::vector<Case> cases = {
      {"watchSub", "ver:\"3.0\"\nid\n\"a\"\n", 400, "request must have 'id' column with Ref values"},
      {"watchSub", "ver:\"3.0\" " + watch_meta(wid) + "\nid\n\"a\"\n", 400,
       "request must have 'id' column with Ref values"},
      {"watchSub", "ver:\"3.0\"\nempty\n", 400, "request must have 'id' column with Ref values"},
      {"watchSub", sub_body({"a"}, watch_meta("nope")), 404, "watch not found: nope"},
      {"watchPoll", "ver:\"3.0\"\nempty\n", 400, "request meta must have 'watchId'"},
      {"watchPoll", "ver:\"3.0\" watchId:@" + wid + "\nempty\n", 400,
       "request meta must have 'watchId'"},
      {"watchPoll", poll_body("nope"), 404, "watch not found: nope"},
      {"watchUnsub", "ver:\"3.0\"\nid\n@a\n", 400, "request meta must have 'watchId'"},
      {"watchUnsub", poll_body("nope"), 404, "watch not found: nope"},
      {"watchUnsub", "ver:\"3.0\" watchId:\"nope\"\nid\n@a\n", 404, "watch not found: nope"},
      {"watchPoll", "ver:\"3.0\" watchId:\"", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = post(port, std::string("/api/") + c.op, c.body, kZincBody);
    EXPECT_EQ(r.status, c.status) << c.op << " " << c.body;
    if (c.dis.empty()) {
      // Decode failures carry decoder detail, so only the fixed prefix is compared.
      EXPECT_EQ(r.dis().rfind("failed to decode request: ", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.dis(), c.dis) << c.op << " " << c.body;
    }
  }

  // A watchId that is a Ref opens a new watch.
  auto other = post(port, "/api/watchSub", sub_body({"a"}, "watchId:@" + wid), kZincBody);
  ASSERT_EQ(other.status, 200);
  // watchSub ignores a Ref watchId, so the request subscribes as new and gets a fresh id.
  EXPECT_NE(watch_id_of(other), wid);
}

TEST(WatchOps, RegistryLimits) {
  // An empty graph is enough, since the limits count requested ids even when no entity has them.
  RunningServer srv{HaystackServer(point_graph({}))};
  const auto port = srv.port();

  // 1001 ids in one new watch exceed the per-watch limit, and exactly 1000 passes.
  auto r = post(port, "/api/watchSub", sub_body(many_ids(1001, "i")), kZincBody);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.dis(), "too many entity IDs (max 1000)");
  r = post(port, "/api/watchSub", sub_body(many_ids(1000, "i")), kZincBody);
  ASSERT_EQ(r.status, 200);
  // Closing that watch frees its 1000 ids, so they do not count toward the owner's total below.
  EXPECT_EQ(post(port, "/api/watchUnsub", poll_body(watch_id_of(r)), kZincBody).status, 200);

  // Extending past 1000 ids names the limit: the watch exists.
  r = post(port, "/api/watchSub", sub_body(many_ids(900, "j")), kZincBody);
  ASSERT_EQ(r.status, 200);
  const std::string big = watch_id_of(r);
  // The limit applies to the watch's total after extending. 900 + 101 fails, while 900 + 100
  // reaches exactly 1000 and passes, leaving big holding 1000 ids.
  auto ext = post(port, "/api/watchSub", sub_body(many_ids(101, "k"), watch_meta(big)), kZincBody);
  EXPECT_EQ(ext.status, 400);
  EXPECT_EQ(ext.dis(), "too many entity IDs (max 1000)");
  ext = post(port, "/api/watchSub", sub_body(many_ids(100, "k"), watch_meta(big)), kZincBody);
  EXPECT_EQ(ext.status, 200);
  // The owner's 5000 ids in all: 1000 + 1 + 3 x 1000 + 999.
  std::vector<std::string> extra;
  // With big's 1000 ids, these 4000 bring the anonymous owner to exactly 5000.
  for (const auto& [n, prefix] : std::vector<std::pair<std::size_t, std::string>>{
           {1, "s"}, {1000, "f0"}, {1000, "f1"}, {1000, "f2"}, {999, "f3"}}) {
    r = post(port, "/api/watchSub", sub_body(many_ids(n, prefix)), kZincBody);
    ASSERT_EQ(r.status, 200);
    extra.push_back(watch_id_of(r));
  }
  const std::string owner_full = "user 'anonymous' would exceed the maximum of 5000 total watched IDs";
  // One more id fails whether it opens a new watch or extends an existing one.
  r = post(port, "/api/watchSub", sub_body({"x"}), kZincBody);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.dis(), owner_full);
  ext = post(port, "/api/watchSub", sub_body({"y"}, watch_meta(extra[0])), kZincBody);
  EXPECT_EQ(ext.status, 400);
  EXPECT_EQ(ext.dis(), owner_full);
  // Closing the five extra watches leaves only big, so the owner holds one watch.
  for (const auto& w : extra) {
    ASSERT_EQ(post(port, "/api/watchUnsub", poll_body(w), kZincBody).status, 200);
  }

  // 20 watches per user.
  for (int i = 1; i < 20; ++i) {
    // Nineteen more watches bring the owner to 20, counting big.
    ASSERT_EQ(post(port, "/api/watchSub", sub_body({"w"}), kZincBody).status, 200) << i;
  }
  // The 21st is refused. Without auth, every request belongs to the user anonymous.
  r = post(port, "/api/watchSub", sub_body({"w"}), kZincBody);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.dis(), "user 'anonymous' has reached the maximum of 20 watches");
}

namespace {

// Passwords are kept only as credentials derived with a per-user salt. scram_login below logs in
// against them, and both users get the read permission.
za::AuthManager two_users() {
  za::users::UserTable t;
  t["alice"] = {qa::derive_credentials("a-pass", qa::as_bytes("salt-a"), 64), {"read"}};
  t["bob"] = {qa::derive_credentials("b-pass", qa::as_bytes("salt-b"), 64), {"read"}};
  return za::AuthManager(std::move(t), std::chrono::seconds(3600));
}


// Sends the token from scram_login as a bearer token together with the Zinc content type.
Headers as(const std::string& token) {
  return {{"Content-Type", "text/zinc"}, {"Authorization", "BEARER authToken=" + token}};
}

}  // namespace

TEST(WatchOps, WatchesBelongToTheirUser) {
  RunningServer srv{HaystackServer(point_graph({"a"})).with_auth(two_users())};
  const auto port = srv.port();
  const std::string alice = scram_login(port, "alice", "a-pass");
  const std::string bob = scram_login(port, "bob", "b-pass");
  // An empty token means the login failed, so both must be non-empty before the watch checks.
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());

  auto sub = post(port, "/api/watchSub", sub_body({"a"}), as(alice));
  ASSERT_EQ(sub.status, 200) << sub.body;
  const std::string wid = watch_id_of(sub);
  // For all three ops, Bob gets the same 404 text as for a watch that does not exist.
  for (const auto& [op, body] : std::vector<std::pair<std::string, std::string>>{
           {"watchPoll", poll_body(wid)},
           {"watchUnsub", poll_body(wid)},
           {"watchSub", sub_body({"a"}, watch_meta(wid))}}) {
    auto r = post(port, "/api/" + op, body, as(bob));
    EXPECT_EQ(r.status, 404) << op;
    EXPECT_EQ(r.dis(), "watch not found: " + wid) << op;
  }
  // Alice's watch survived Bob's unsubscribe attempt, and it still polls and closes normally.
  EXPECT_EQ(post(port, "/api/watchPoll", poll_body(wid), as(alice)).status, 200);
  EXPECT_EQ(post(port, "/api/watchUnsub", poll_body(wid), as(alice)).status, 200);
}

TEST(WatchOps, ConnectorIds) {
  using namespace fedtest;
  auto remote = std::make_shared<FakeRemote>();
  // Remote p9 has dis Remote, and remote a mirrors the local r1:a.
  remote->read_answer = rows_grid({entity("p9", {{"dis", Kind("Remote")}}), entity("a")});
  zelvane::connector::ConnectorConfig cfg;
  cfg.name = "r1";
  cfg.url = "http://remote.invalid";
  cfg.id_prefix = "r1:";
  auto conn = std::make_shared<zelvane::connector::Connector>(cfg,
                                                              std::make_shared<FakeDialer>(remote));
  conn->update_cache({entity("r1:p9", {{"dis", Kind("Remote")}}), entity("r1:a")});
  zelvane::federation::Federation fed;
  fed.connectors.push_back(conn);
  // r1:a is in the local graph, and r1:p9 is only in the connector's cache.
  RunningServer srv{HaystackServer(point_graph({"r1:a"})).with_federation(std::move(fed))};
  const auto port = srv.port();

  auto sub = post(port, "/api/watchSub", sub_body({"r1:p9", "r1:a"}), kZincBody);
  ASSERT_EQ(sub.status, 200) << sub.body;
  auto g = sub.grid();
  // Rows come back in request order, and r1:p9's row is taken from the connector together with its
  // dis.
  EXPECT_EQ(row_ids(g), (std::vector<std::string>{"r1:p9", "r1:a"}));
  EXPECT_EQ(*g.rows[0].get("dis")->str(), "Remote");
  // Only the id the graph lacks is recorded with the connector.
  EXPECT_EQ(conn->remote_watch_ids.read(), (std::unordered_set<std::string>{"r1:p9"}));

  const std::string wid = watch_id_of(sub);
  // Unsubscribing r1:p9 removes it from the ids recorded with the connector.
  auto un = post(port, "/api/watchUnsub", "ver:\"3.0\" " + watch_meta(wid) + "\nid\n@r1:p9\n", kZincBody);
  ASSERT_EQ(un.status, 200);
  EXPECT_TRUE(conn->remote_watch_ids.read().empty());
}
