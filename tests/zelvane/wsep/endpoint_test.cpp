// The WebSocket endpoint over real connections on 127.0.0.1: upgrade and
// its refusals, the watch ops, pushes after graph changes, watches shared
// with HTTP, compression both ways, bad frames, slow and stale clients.
#include <gtest/gtest.h>

#include <zlib.h>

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

SharedGraph graph_with(std::vector<std::string> ids) {
  SharedGraph g(quillet::graph::entity_graph::EntityGraph{});
  for (auto& id : ids) {
    HDict d;
    d.set("id", Kind(HRef(id)));
    d.set("point", Kind(Marker{}));
    d.set("dis", Kind("P " + id));
    EXPECT_TRUE(g.add(std::move(d)).has_value());
  }
  return g;
}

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

std::string deflate_raw(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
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

std::string b64(std::string_view s) { return qa::base64_encode(qa::as_bytes(s)); }

std::string login(uint16_t port, const std::string& user, const std::string& password) {
  auto first = qa::client_first_message(user);
  auto hello = get(port, "/api/about",
                   {{"Authorization", "HELLO username=" + b64(user) + ", data=" + first.message_b64}});
  static const std::regex challenge("SCRAM handshakeToken=([^,]*), hash=SHA-256, data=(.*)");
  std::smatch m;
  std::string www = hello.header("www-authenticate");
  if (!std::regex_match(www, m, challenge)) return {};
  auto fin = qa::client_final_message(password, first.client_nonce, m[2].str(), user);
  if (!fin) return {};
  auto scram = get(port, "/api/about",
                   {{"Authorization", "SCRAM handshakeToken=" + m[1].str() + ", data=" + fin->message_b64}});
  static const std::regex info("authToken=([^,]*), data=(.*)");
  std::string ai = scram.header("authentication-info");
  if (!std::regex_match(ai, m, info)) return {};
  return m[1].str();
}

Headers bearer(const std::string& token) { return {{"Authorization", "BEARER authToken=" + token}}; }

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
  RunningServer srv{HaystackServer(graph_with({"a"})).with_auth(two_users())};
  const auto port = srv.port();
  const std::string alice = login(port, "alice", "a-pass");
  const std::string bob = login(port, "bob", "b-pass");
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
  RunningServer srv{HaystackServer(graph_with({}))};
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
  auto graph = graph_with({"a", "b", "c"});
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
  auto graph = graph_with({"a", "b"});
  RunningServer srv{HaystackServer(graph).with_auth(two_users())};
  const auto port = srv.port();
  const std::string alice = login(port, "alice", "a-pass");
  ASSERT_FALSE(alice.empty());
  Headers zinc = bearer(alice);
  zinc.emplace_back("Content-Type", "text/zinc");

  auto sub = post(port, "/api/watchSub", "ver:\"3.0\"\nid\n@a\n", zinc);
  ASSERT_EQ(sub.status, 200) << sub.body;
  const std::string http_wid = *sub.grid().meta.get("watchId")->str();

  WsClient one, two;
  ASSERT_EQ(one.connect(port, bearer(alice)), 101);
  ASSERT_EQ(two.connect(port, bearer(alice)), 101);
  std::this_thread::sleep_for(200ms);  // both connections have taken their start version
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
  auto graph = graph_with({"a"});
  za::users::UserTable t;
  t["alice"] = {qa::derive_credentials("a-pass", qa::as_bytes("salt-a"), 64), {"read"}};
  t["carol"] = {qa::derive_credentials("c-pass", qa::as_bytes("salt-c"), 64), {"read"}};
  RunningServer srv{HaystackServer(graph).with_auth(za::AuthManager(std::move(t), std::chrono::seconds(3600)))};
  const auto port = srv.port();
  WsClient alice, carol;
  ASSERT_EQ(alice.connect(port, bearer(login(port, "alice", "a-pass"))), 101);
  ASSERT_EQ(carol.connect(port, bearer(login(port, "carol", "c-pass"))), 101);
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
  RunningServer srv{HaystackServer(graph_with({}))};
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
  ASSERT_TRUE(client.send_text(std::string(zw::kMaxFrameBytes + 1, ' ')));
  EXPECT_TRUE(client.wait_closed(10s));

  // The server lives on.
  WsClient again;
  ASSERT_EQ(again.connect(srv.port()), 101);
  ASSERT_TRUE(again.send_text(std::string(zw::kMaxFrameBytes - 20, ' ') + R"({"op":"x"})"));
  EXPECT_EQ(again.read_text(), R"({"error":"unknown op: x"})");
}

TEST(WsEndpoint, SlowTextClientIsClosedBinaryIsNot) {
  RunningServer srv{HaystackServer(graph_with({}))};
  // Answers of about 40 KiB each (random op names echo back), far more than
  // the socket buffers and the queue hold together.
  constexpr int kRequests = 400;
  auto request = [](int i) {
    return R"({"op":")" + random_text(50'000, static_cast<unsigned>(i)) + R"(","reqId":")" +
           std::to_string(i) + "\"}";
  };
  {
    WsClient client;
    ASSERT_EQ(client.connect(srv.port(), {}, 4096), 101);
    for (int i = 0; i < kRequests; ++i) {
      if (!client.send_text(request(i))) break;  // closed under us: fine
    }
    std::size_t got = 0;
    EXPECT_TRUE(client.wait_closed(30s, &got));
    EXPECT_LT(got, static_cast<std::size_t>(kRequests));
  }
  {
    WsClient client;
    ASSERT_EQ(client.connect(srv.port(), {}, 4096), 101);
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
}

TEST(WsEndpoint, StaleClientIsClosed) {
  FastKeepAlive fast({std::chrono::milliseconds(300), std::chrono::milliseconds(200),
                      std::chrono::milliseconds(500)});
  RunningServer srv{HaystackServer(graph_with({}))};
  // A client that reads (and so answers pings) stays open across many
  // ping intervals.
  WsClient live;
  ASSERT_EQ(live.connect(srv.port()), 101);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(live.read(2s)));

  // One that sends and reads nothing is pinged, then closed.
  WsClient silent;
  ASSERT_EQ(silent.connect(srv.port()), 101);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(silent.wait_closed(5s));
}
