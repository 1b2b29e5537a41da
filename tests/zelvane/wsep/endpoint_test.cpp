// The WebSocket endpoint over real connections on 127.0.0.1: upgrade and
// its refusals, the watch ops, pushes after graph changes, watches shared
// with HTTP, compression both ways, bad frames, slow and stale clients.
#define SPDLOG_COMPILED_LIB
#define SPDLOG_SHARED_LIB
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <zlib.h>

#include <sstream>

#include <random>
#include <regex>
#include <thread>

#include "quillet/auth.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "quillet/util/json_writer.hpp"
#include "zelvane/auth/manager.hpp"
#include "zelvane/wsep/ws_client.hpp"

using namespace server_test;
using namespace ws_test;
namespace qa = quillet::auth;
namespace za = zelvane::auth;
namespace zw = zelvane::ws;
using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::util::JsonValue;
using zelvane::app::HaystackServer;

namespace {

void set_dis(const SharedGraph& g, const std::string& id, const std::string& dis) {
  HDict change;
  change.set("dis", Kind(dis));
  ASSERT_TRUE(g.update(id, change).has_value());
}

JsonValue json(const std::string& text) {
  auto v = quillet::util::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

std::string member(const std::string& text, std::string_view name) {
  auto v = json(text);
  const auto* m = v.find(name);
  return m != nullptr ? m->as_string() : std::string();
}

std::vector<std::string> dis_of_rows(const std::string& text) {
  std::vector<std::string> out;
  auto v = json(text);
  if (const auto* rows = v.find("rows")) {
    for (const auto& r : rows->as_array()) {
      const auto* d = r.find("dis");
      // Strings are written in their JSON version 3 form, "s:..."
      std::string text = d != nullptr ? d->as_string() : std::string();
      out.push_back(text.starts_with("s:") ? text.substr(2) : text);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

za::AuthManager two_users() {
  za::users::UserTable t;
  t["alice"] = {qa::derive_credentials("a-pass", qa::as_bytes("salt-a"), 64), {"read"}};
  t["bob"] = {qa::derive_credentials("b-pass", qa::as_bytes("salt-b"), 64), {"write"}};
  return za::AuthManager(std::move(t), std::chrono::seconds(3600));
}


Headers bearer(const std::string& token) { return {{"Authorization", "BEARER authToken=" + token}}; }

// The endpoint's log records while it lives ("level|text" lines).
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l|%n|%v");
    spdlog::drop("zelvane::ws");
    logger_ = std::make_shared<spdlog::logger>("zelvane::ws", sink);
    spdlog::register_logger(logger_);
  }
  ~LogCapture() { spdlog::drop("zelvane::ws"); }
  // Call once the server is gone.
  std::string text() {
    logger_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Short timers for one test, restored after.
struct FastKeepAlive {
  explicit FastKeepAlive(zw::KeepAlive k) : saved(zw::keep_alive()) { zw::set_keep_alive(k); }
  ~FastKeepAlive() { zw::set_keep_alive(saved); }
  zw::KeepAlive saved;
};

std::string sub_request(const std::vector<std::string>& ids, const std::string& req_id = "") {
  std::string s = R"({"op":"watchSub",)";
  if (!req_id.empty()) s += R"("reqId":")" + req_id + "\",";
  s += R"("ids":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ",\"" : "\"") + ids[i] + "\"";
  return s + "]}";
}

}  // namespace

TEST(WsEndpoint, UpgradeNeedsTheReadToken) {
  RunningServer srv{HaystackServer(point_graph({"a"})).with_auth(two_users())};
  const auto port = srv.port();
  const std::string alice = scram_login(port, "alice", "a-pass");
  const std::string bob = scram_login(port, "bob", "b-pass");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());

  struct Case {
    Headers headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{{{}, 401},
                                         {bearer("not-a-token"), 401},
                                         {bearer(bob), 403},  // write only: no read
                                         {bearer(alice), 101}}) {
    WsClient client;
    EXPECT_EQ(client.connect(port, c.headers), c.status);
  }

  // The connection's user is the token's: alice's watch is hers over HTTP.
  WsClient client;
  ASSERT_EQ(client.connect(port, bearer(alice)), 101);
  ASSERT_TRUE(client.send_text(sub_request({"a"})));
  const std::string wid = member(client.read_text(), "watchId");
  Headers zinc_alice = bearer(alice);
  zinc_alice.emplace_back("Content-Type", "text/zinc");
  auto poll = post(port, "/api/watchPoll", "ver:\"3.0\" watchId:\"" + wid + "\"\nempty\n", zinc_alice);
  EXPECT_EQ(poll.status, 200) << poll.body;
}

TEST(WsEndpoint, RefusedHandshakes) {
  RunningServer srv{HaystackServer(point_graph({}))};
  const auto port = srv.port();
  // A plain GET is refused by the handshake; other methods are not routed.
  auto plain = get(port, "/api/ws");
  EXPECT_GE(plain.status, 400);
  EXPECT_LT(plain.status, 500);
  EXPECT_EQ(post(port, "/api/ws", "").status, 405);
  // The server keeps serving.
  WsClient client;
  EXPECT_EQ(client.connect(port), 101);
}

TEST(WsEndpoint, WatchOpsAndPush) {
  auto graph = point_graph({"a", "b", "c"});
  RunningServer srv{HaystackServer(graph)};
  const auto port = srv.port();
  WsClient client;
  ASSERT_EQ(client.connect(port), 101);

  ASSERT_TRUE(client.send_text(sub_request({"@a", "b", "missing"}, "1")));
  auto sub = client.read_text();
  const std::string wid = member(sub, "watchId");
  EXPECT_EQ(member(sub, "reqId"), "1");
  EXPECT_EQ(dis_of_rows(sub), (std::vector<std::string>{"P a", "P b"}));
  EXPECT_EQ(sub.find(" "), sub.find("P a") + 1);  // compact: the only space is in a value

  // An update of a watched entity is pushed; one of an unwatched is not.
  set_dis(graph, "c", "c2");
  set_dis(graph, "a", "a2");
  auto push = client.read_text(5s);
  EXPECT_EQ(push, R"({"rows":[{"dis":"s:a2","id":"r:a","point":"m:"}],"type":"push","watchId":")" + wid + "\"}");

  // A poll still reports the change: pushes do not move the watch.
  ASSERT_TRUE(client.send_text(R"({"op":"watchPoll","reqId":"2","watchId":")" + wid + "\"}"));
  auto poll = client.read_text();
  EXPECT_EQ(member(poll, "reqId"), "2");
  EXPECT_EQ(dis_of_rows(poll), (std::vector<std::string>{"a2"}));

  // A removal pushes nothing: the next message is the answer that follows.
  ASSERT_TRUE(graph.remove("b").has_value());
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(client.send_text(R"({"op":"watchUnsub","reqId":"3","watchId":")" + wid + R"(","ids":["a"]})"));
  EXPECT_EQ(client.read_text(), R"({"reqId":"3","rows":[],"watchId":")" + wid + "\"}");
  set_dis(graph, "a", "a3");  // no longer watched
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(client.send_text(R"({"op":"watchUnsub","reqId":"4","watchId":")" + wid + "\"}"));
  EXPECT_EQ(client.read_text(), R"({"reqId":"4","rows":[]})");
  ASSERT_TRUE(client.send_text(R"({"op":"watchPoll","reqId":"5","watchId":")" + wid + "\"}"));
  EXPECT_EQ(client.read_text(), R"({"reqId":"5","error":"watch not found: )" + wid + "\"}");
  client.close();
}

TEST(WsEndpoint, WatchesAreSharedWithHttpByUser) {
  auto graph = point_graph({"a", "b"});
  RunningServer srv{HaystackServer(graph).with_auth(two_users())};
  const auto port = srv.port();
  const std::string alice = scram_login(port, "alice", "a-pass");
  ASSERT_FALSE(alice.empty());
  Headers zinc = bearer(alice);
  zinc.emplace_back("Content-Type", "text/zinc");

  auto sub = post(port, "/api/watchSub", "ver:\"3.0\"\nid\n@a\n", zinc);
  ASSERT_EQ(sub.status, 200) << sub.body;
  const std::string http_wid = *sub.grid().meta.get("watchId")->str();

  WsClient one, two;
  ASSERT_EQ(one.connect(port, bearer(alice)), 101);
  ASSERT_EQ(two.connect(port, bearer(alice)), 101);
  // An answer shows that the connection's task runs, so its start version
  // is taken.
  for (auto* c : {&one, &two}) {
    ASSERT_TRUE(c->send_text(R"({"op":"ready"})"));
    EXPECT_EQ(c->read_text(), R"({"error":"unknown op: ready"})");
  }
  set_dis(graph, "a", "pushed");
  // Every connection of the owner receives the push of the HTTP watch.
  for (auto* c : {&one, &two}) {
    auto push = c->read_text(5s);
    EXPECT_EQ(member(push, "watchId"), http_wid);
    EXPECT_EQ(member(push, "type"), "push");
  }
  // The WebSocket polls and closes the HTTP watch.
  ASSERT_TRUE(one.send_text(R"({"op":"watchPoll","watchId":")" + http_wid + "\"}"));
  EXPECT_EQ(dis_of_rows(one.read_text()), (std::vector<std::string>{"pushed"}));
  ASSERT_TRUE(one.send_text(R"({"op":"watchUnsub","watchId":")" + http_wid + "\"}"));
  EXPECT_EQ(one.read_text(), R"({"rows":[]})");
  auto gone = post(port, "/api/watchPoll", "ver:\"3.0\" watchId:\"" + http_wid + "\"\nempty\n", zinc);
  EXPECT_EQ(gone.status, 404);

  // A watch opened over the WebSocket outlives its connection.
  ASSERT_TRUE(two.send_text(sub_request({"b"})));
  const std::string ws_wid = member(two.read_text(), "watchId");
  two.close();
  set_dis(graph, "b", "later");
  auto poll = post(port, "/api/watchPoll", "ver:\"3.0\" watchId:\"" + ws_wid + "\"\nempty\n", zinc);
  ASSERT_EQ(poll.status, 200);
  EXPECT_EQ(*poll.grid().rows.at(0).get("dis")->str(), "later");
}

TEST(WsEndpoint, PushesGoOnlyToTheOwner) {
  auto graph = point_graph({"a"});
  za::users::UserTable t;
  t["alice"] = {qa::derive_credentials("a-pass", qa::as_bytes("salt-a"), 64), {"read"}};
  t["carol"] = {qa::derive_credentials("c-pass", qa::as_bytes("salt-c"), 64), {"read"}};
  RunningServer srv{HaystackServer(graph).with_auth(za::AuthManager(std::move(t), std::chrono::seconds(3600)))};
  const auto port = srv.port();
  WsClient alice, carol;
  ASSERT_EQ(alice.connect(port, bearer(scram_login(port, "alice", "a-pass"))), 101);
  ASSERT_EQ(carol.connect(port, bearer(scram_login(port, "carol", "c-pass"))), 101);
  ASSERT_TRUE(alice.send_text(sub_request({"a"})));
  const std::string wid = member(alice.read_text(), "watchId");
  set_dis(graph, "a", "x");
  EXPECT_EQ(member(alice.read_text(5s), "watchId"), wid);
  std::this_thread::sleep_for(1200ms);
  // carol saw no push: her next message is the answer to her own request.
  ASSERT_TRUE(carol.send_text(R"({"op":"watchPoll","reqId":"c","watchId":")" + wid + "\"}"));
  EXPECT_EQ(carol.read_text(), R"({"reqId":"c","error":"watch not found: )" + wid + "\"}");
}

TEST(WsEndpoint, CompressionBothWays) {
  // Entities with long names make answers past the compression threshold.
  SharedGraph graph(quillet::graph::entity_graph::EntityGraph{});
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    HDict d;
    d.set("id", Kind(HRef("p" + std::to_string(i))));
    d.set("dis", Kind("Point number " + std::to_string(i) + " of the long corridor"));
    ASSERT_TRUE(graph.add(std::move(d)).has_value());
    ids.push_back("p" + std::to_string(i));
  }
  RunningServer srv{HaystackServer(graph)};
  WsClient client;
  ASSERT_EQ(client.connect(srv.port()), 101);

  // A binary request (raw deflate) is answered like its text.
  ASSERT_TRUE(client.send_binary(deflate_raw(sub_request(ids, "big"))));
  auto r = client.read();
  auto* m = std::get_if<Message>(&r);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->binary);  // the answer is long and compressible
  EXPECT_LT(m->data.size(), m->text().size());
  EXPECT_EQ(member(m->text(), "reqId"), "big");
  EXPECT_EQ(json(m->text()).find("rows")->as_array().size(), 30u);

  // Small answers come as text.
  ASSERT_TRUE(client.send_binary(deflate_raw(R"({"op":"nope","reqId":"s"})")));
  r = client.read();
  m = std::get_if<Message>(&r);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, R"({"reqId":"s","error":"unknown op: nope"})");

  // Binary frames that are not raw deflate of UTF-8 get no answer; a bomb
  // is cut and refused as a request.
  ASSERT_TRUE(client.send_binary("\xff\x00garbage"));
  ASSERT_TRUE(client.send_binary(deflate_raw("\xff\xfe")));
  ASSERT_TRUE(client.send_binary(deflate_raw(std::string(12 * 1024 * 1024, '['))));
  auto bomb = client.read_text();
  EXPECT_TRUE(bomb.starts_with(R"({"error":"invalid request: )")) << bomb.substr(0, 200);
  ASSERT_TRUE(client.send_text(R"({"op":"nope","reqId":"after"})"));
  EXPECT_EQ(member(client.read_text(), "reqId"), "after");
}

TEST(WsEndpoint, BadFrames) {
  RunningServer srv{HaystackServer(point_graph({}))};
  WsClient client;
  ASSERT_EQ(client.connect(srv.port()), 101);
  struct Case {
    std::string frame;
    std::string answer_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"not json", R"({"error":"invalid request: expected value at line 1 column 1"})"},
           {R"({"op":"watchSub","op":"watchSub","ids":["a"]})",
            R"({"error":"invalid request: duplicate field `op` at line 1 column 18"})"},
           {"[1,2", R"({"error":"invalid request: invalid type: integer `1`)"},
           {"", R"({"error":"invalid request: EOF while parsing a value at line 1 column 1"})"}}) {
    SCOPED_TRACE(c.frame);
    ASSERT_TRUE(client.send_text(c.frame));
    EXPECT_TRUE(client.read_text().starts_with(c.answer_prefix));
  }
  // A frame past the 64 KiB payload limit ends the connection.
  // (The server may close before the frame is fully written.)
  if (client.send_text(std::string(zw::kMaxFrameBytes + 1, ' '))) {
    EXPECT_TRUE(client.wait_closed(10s));
  }

  // Frames that break the framing rules end the connection: unmasked,
  // reserved bits set, an unknown opcode, a control frame over 125 bytes.
  for (const std::string& raw : {std::string("\x81\x05hello"),
                                 std::string("\xC1\x80\x00\x00\x00\x00", 6),
                                 std::string("\x83\x80\x00\x00\x00\x00", 6),
                                 std::string("\x89\xFE\x00\x80\x00\x00\x00\x00", 8) +
                                     std::string(128, 'p')}) {
    WsClient bad;
    ASSERT_EQ(bad.connect(srv.port()), 101);
    ASSERT_TRUE(bad.send_raw(raw));
    EXPECT_TRUE(bad.wait_closed(10s));
  }

  // The server lives on.
  WsClient again;
  ASSERT_EQ(again.connect(srv.port()), 101);
  ASSERT_TRUE(again.send_text(std::string(zw::kMaxFrameBytes - 20, ' ') + R"({"op":"x"})"));
  EXPECT_EQ(again.read_text(), R"({"error":"unknown op: x"})");
}

TEST(WsEndpoint, SlowTextClientIsClosedBinaryIsNot) {
  LogCapture log;
  auto srv = std::make_unique<RunningServer>(HaystackServer(point_graph({})));
  // Answers of about 40 KiB each (random op names echo back), far more than
  // the socket buffers and the queue hold together.
  constexpr int kRequests = 400;
  auto request = [](int i) {
    return R"({"op":")" + random_text(50'000, static_cast<unsigned>(i)) + R"(","reqId":")" +
           std::to_string(i) + "\"}";
  };
  {
    WsClient client;
    ASSERT_EQ(client.connect(srv->port(), {}, 4096), 101);
    for (int i = 0; i < kRequests; ++i) {
      if (!client.send_text(request(i))) break;  // closed under us: fine
    }
    std::size_t got = 0;
    EXPECT_TRUE(client.wait_closed(30s, &got));
    EXPECT_LT(got, static_cast<std::size_t>(kRequests));
  }
  {
    WsClient client;
    ASSERT_EQ(client.connect(srv->port(), {}, 4096), 101);
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(client.send_binary(deflate_raw(request(i))));
    // Still open: what fitted arrives, then nothing more (the overflow was
    // dropped), and the server never closes.
    std::size_t got = 0;
    for (;;) {
      auto r = client.read(3s);
      if (!std::holds_alternative<Message>(r)) {
        EXPECT_TRUE(std::holds_alternative<TimedOut>(r));
        break;
      }
      ++got;
    }
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, static_cast<std::size_t>(kRequests));
  }
  srv.reset();
  // Closed once, for the text client.
  EXPECT_EQ(log.text(), "warning|zelvane::ws|closing slow WS client (anonymous)\n");
}

TEST(WsEndpoint, StaleClientIsClosed) {
  LogCapture log;
  FastKeepAlive fast({std::chrono::milliseconds(300), std::chrono::milliseconds(200),
                      std::chrono::milliseconds(500)});
  auto srv = std::make_unique<RunningServer>(HaystackServer(point_graph({})));
  // A client that reads (and so answers pings) stays open across many
  // ping intervals.
  WsClient live;
  ASSERT_EQ(live.connect(srv->port()), 101);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(live.read(2s)));

  // One that sends and reads nothing is pinged, then closed.
  WsClient silent;
  ASSERT_EQ(silent.connect(srv->port()), 101);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(silent.wait_closed(5s));
  srv.reset();
  EXPECT_EQ(log.text(), "info|zelvane::ws|closing stale WS connection (anonymous): no pong\n");
}

TEST(WsEndpoint, ChangeLogGapSkipsThosePushes) {
  SharedGraph graph(quillet::graph::entity_graph::EntityGraph::with_changelog_capacity(4));
  for (const char* id : {"a", "b"}) {
    HDict d;
    d.set("id", Kind(HRef(id)));
    d.set("dis", Kind(std::string(id)));
    ASSERT_TRUE(graph.add(std::move(d)).has_value());
  }
  RunningServer srv{HaystackServer(graph)};
  WsClient client;
  ASSERT_EQ(client.connect(srv.port()), 101);
  ASSERT_TRUE(client.send_text(sub_request({"a"})));
  const std::string wid = member(client.read_text(), "watchId");

  // Between two push ticks the log overflows: the change of a is lost to
  // the push, not to the poll.
  for (int i = 0; i < 10; ++i) set_dis(graph, "b", "b" + std::to_string(i));
  set_dis(graph, "a", "lost");
  for (int i = 0; i < 10; ++i) set_dis(graph, "b", "c" + std::to_string(i));
  std::this_thread::sleep_for(1200ms);
  set_dis(graph, "a", "pushed");
  auto push = client.read_text(5s);
  EXPECT_EQ(member(push, "type"), "push");
  EXPECT_EQ(dis_of_rows(push), (std::vector<std::string>{"pushed"}));
  ASSERT_TRUE(client.send_text(R"({"op":"watchPoll","watchId":")" + wid + "\"}"));
  EXPECT_EQ(dis_of_rows(client.read_text()), (std::vector<std::string>{"pushed"}));
}

TEST(WsEndpoint, ConnectionUser) {
  za::users::UserTable t;
  t["alice"] = {qa::derive_credentials("a-pass", qa::as_bytes("salt-a"), 64), {"read"}};
  zelvane::state::AppState with_users(point_graph({}), quillet::ontology::DefNamespace{},
                                      za::AuthManager(std::move(t), std::chrono::seconds(3600)),
                                      zelvane::actions::ActionRegistry{},
                                      zelvane::federation::Federation{});
  zelvane::state::AppState open(point_graph({}), quillet::ontology::DefNamespace{},
                                za::AuthManager::empty(), zelvane::actions::ActionRegistry{},
                                zelvane::federation::Federation{});
  zelvane::ops::Request anonymous;
  zelvane::ops::Request alice;
  alice.user = za::AuthUser{"alice", {"read"}};

  EXPECT_EQ(zw::connection_user(anonymous, open).value(), "anonymous");
  EXPECT_EQ(zw::connection_user(alice, open).value(), "alice");
  EXPECT_EQ(zw::connection_user(alice, with_users).value(), "alice");
  auto refused = zw::connection_user(anonymous, with_users);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message, "authentication required for WebSocket connections");
}
