// The WebSocket transport: envelopes, reply matching, compression, the
// in-flight limit, closing, and connect against local servers.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "pellory/support/ws_server.hpp"
#include "pellory/transport/ws.hpp"
#include "quillet/codecs/zinc.hpp"

using namespace pellory_test;
using namespace std::chrono_literals;
using pellory::ClientError;
using pellory::HaystackClient;
using pellory::transport::ws::PendingMap;
using pellory::transport::ws::WsTransport;
using quillet::data::HGrid;
using quillet::kinds::Kind;
namespace ws = pellory::transport::ws;

namespace {

// A Zinc grid with one column, val, and one row holding the string "ok".
const std::string kOkBody = "ver:\"3.0\"\nval\n\"ok\"\n";

// Binary frames carry deflated envelopes, so they are inflated first. value() throws on a bad
// stream, which fails the test.
nlohmann::json request_of(const Frame& f) {
  std::string text = f.data;
  if (f.binary) text = ws::decompress_deflate(f.data).value();
  return nlohmann::json::parse(text);
}

// The id is copied as the request sent it, so the transport can match the reply. The reply always
// goes out as a text frame.
Frame reply_to(const Frame& f, const std::string& body) {
  nlohmann::json r;
  r["id"] = request_of(f)["id"];
  r["body"] = body;
  return Frame{r.dump(), false};
}

// A grid whose one row says which op was asked.
std::string op_body(const Frame& f) {
  return "ver:\"3.0\"\nval\n\"" + request_of(f)["op"].get<std::string>() + "\"\n";
}

// A run time that outlives the calls: the transport's reader task and
// strand live on it, as they would on the client run time.
class Runner {
 public:
  // The work guard keeps ioc.run() from returning while nothing is queued. The thread therefore
  // stays up between run() calls, and a reader task can keep waiting on it.
  Runner() : guard_(asio::make_work_guard(ioc)), thread_([this] { ioc.run(); }) {}
  // Resetting the guard and then stopping the context ends run() even while a reader still waits
  // on a socket, so the join cannot hang.
  ~Runner() {
    guard_.reset();
    ioc.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(t));
    };
    // Unlike pellory_test::run, this does not drive the context itself: the background thread
    // does. The caller blocks on the future for up to 15 s. After a timeout the task is left
    // running on that thread.
    auto fut = asio::co_spawn(ioc, wrap(std::move(task)), asio::use_future);
    if (fut.wait_for(15s) != std::future_status::ready)
      throw std::runtime_error("client task did not finish in time");
    return std::move(*fut.get());
  }
  asio::io_context ioc;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Declaration order matters. scram exists before http, whose handler copies the shared pointer.
struct Servers {
  std::shared_ptr<ScramServer> scram = std::make_shared<ScramServer>("alice", "secret");
  // The handler holds its own copy of the pointer, so the ScramServer lives as long as the handler
  // does.
  TestServer http{[s = scram](const Request& r) { return (*s)(r); }};
  WsServer wss;
  Runner runner;  // destroyed first: the clients' strands go with it
  explicit Servers(WsServer::Script script) : wss(std::move(script)) {}
  // Logs in over HTTP with SCRAM, then opens the WebSocket to wss using the resulting token.
  pellory::ClientResult<HaystackClient<WsTransport>> connect(std::string password = "secret") {
    return runner.run(ws::connect_ws(http.url(), wss.url(), "alice", std::move(password)));
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return runner.run(std::move(task));
  }
};

// Runs a body that needs the client and the run time together.
template <class F>
void with_client(Servers& s, F body) {
  // Captures s and body by reference. This holds because s.run blocks until the task is done.
  auto task = [&]() -> asio::awaitable<bool> {
    auto client = co_await ws::connect_ws(s.http.url(), s.wss.url(), "alice", "secret");
    EXPECT_TRUE(client) << client.error().to_string();
    // Returns early so the body never receives a failed client. The failure is already reported by
    // the EXPECT above.
    if (!client) co_return false;
    // The body also gets the runner's context, so it can spawn side tasks that outlive a single
    // co_await.
    co_await body(*client, s.runner.ioc);
    co_return true;
  };
  s.run(task());
}

// The sink writes into slot by reference, so slot must outlive the pending entry. Each test below
// keeps both in the same scope.
PendingMap::Sink capture(std::optional<PendingMap::Outcome>& slot) {
  return [&slot](PendingMap::Outcome o) { slot = std::move(o); };
}

}  // namespace

TEST(WsHelpers, ExtractHost) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  // Default ports (80 for ws, 443 for wss) are dropped and others kept. The host is lowercased,
  // user info is stripped and IPv6 brackets stay. An empty host or a port above 65535 gives
  // nothing.
  const Case cases[] = {
      {"ws://example.com:80/api/ws", "example.com"},
      {"wss://example.com:443/x", "example.com"},
      {"wss://example.com:8443/x", "example.com:8443"},
      {"ws://Example.COM/x", "example.com"},
      {"ws://user:pw@h:9000", "h:9000"},
      {"ws://[::1]:8080/ws", "[::1]:8080"},
      {"ws://[::1]/ws", "[::1]"},
      {"not a url", std::nullopt},
      {"ws://", std::nullopt},
      {"ws://h:99999/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::extract_host(c.url), c.host) << c.url;
}

TEST(WsHelpers, DeflateRoundTripAndLimits) {
  std::string text(5000, 'a');
  std::string packed = ws::compress_deflate(text);
  EXPECT_LT(packed.size(), text.size());
  EXPECT_EQ(ws::decompress_deflate(packed), text);

  // Rejected inputs: bytes that are not deflate, a stream whose inflated text is not valid UTF-8,
  // and a stream cut in half.
  EXPECT_FALSE(ws::decompress_deflate("definitely not deflate \xff\xff\xff"));
  EXPECT_FALSE(ws::decompress_deflate(ws::compress_deflate("bad \xC3 utf-8")));
  EXPECT_FALSE(ws::decompress_deflate(packed.substr(0, packed.size() / 2)));  // truncated
  // Output stops at 10 MiB without an error of its own.
  std::string big(ws::kInflateLimit + 100'000, 'b');
  auto cut = ws::decompress_deflate(ws::compress_deflate(big));
  ASSERT_TRUE(cut);
  // An oversized input is cut to exactly the limit instead of failing.
  EXPECT_EQ(cut->size(), ws::kInflateLimit);
}

TEST(WsHelpers, FrameChoice) {
  // 511 bytes stay text. At 512, compression starts and the frame becomes binary.
  EXPECT_FALSE(ws::choose_frame(std::string(511, 'a')).binary);
  auto packed = ws::choose_frame(std::string(512, 'a'));
  EXPECT_TRUE(packed.binary);
  EXPECT_EQ(ws::decompress_deflate(packed.data), std::string(512, 'a'));
  // Bytes that deflate cannot shrink stay as they are.
  std::string noise;
  // A fixed-seed generator gives the same 600 pseudo-random bytes on every run. Deflate cannot
  // make them smaller, so the choice falls back to a text frame of the original bytes.
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 24));
  }
  auto plain = ws::choose_frame(noise);
  EXPECT_FALSE(plain.binary);
  EXPECT_EQ(plain.data, noise);
}

TEST(WsHelpers, RequestEnvelope) {
  auto env = ws::request_envelope("read", 42, "ver:\"3.0\"\n\xC3\xA9\x01");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "{\"body\":\"ver:\\\"3.0\\\"\\n\xC3\xA9\\u0001\",\"id\":\"42\",\"op\":\"read\"}");
  // An op name that is not valid UTF-8 cannot be put into JSON and gives a Codec error.
  auto bad = ws::request_envelope("op\xFF", 1, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ClientError::Kind::Codec);
}

TEST(WsReplies, IdForms) {
  struct Case {
    std::string id_json;  // the "id" member's JSON text; empty: no member
    bool completes;
  };
  // The waiter has id 7. The reply completes it when the id is the number 7, or a string of digits
  // with an optional leading plus or zeros. Signs, fractions, booleans, empty strings, a bare
  // plus, a value too large for 64 bits and a missing member all leave it waiting.
  const Case cases[] = {
      {"7", true},      {"\"7\"", true},  {"\"+7\"", true},   {"\"007\"", true},
      {"\"-7\"", false}, {"\"7.0\"", false}, {"\"\"", false},  {"-7", false},
      {"7.5", false},    {"7.0", false},     {"true", false},  {"", false},
      {"\"+\"", false},  {"\"18446744073709551616\"", false},
  };
  for (const auto& c : cases) {
    // A fresh map per case keeps an unmatched entry from one case out of the next.
    PendingMap pending;
    std::optional<PendingMap::Outcome> got;
    pending.insert(7, capture(got));
    std::string msg = "{\"body\":\"ver:\\\"3.0\\\"\\nempty\\n\"" +
                      (c.id_json.empty() ? std::string() : ",\"id\":" + c.id_json) + "}";
    ws::handle_text_message(msg, quillet::codecs::ZINC, pending);
    EXPECT_EQ(got.has_value(), c.completes) << msg;
    // A match removes the entry. A miss leaves it in the map.
    EXPECT_EQ(pending.size(), c.completes ? 0u : 1u);
  }
}

TEST(WsReplies, Outcomes) {
  struct Case {
    std::string msg;
    std::optional<ClientError> error;  // none: a grid
  };
  // Extra members are ignored, and a missing or non-string body is a Codec error. An err grid
  // becomes a Server error with its dis text, or "unknown server error" without one. A top-level
  // "error" member does not change that.
  const Case cases[] = {
      {R"({"id":"1","body":"ver:\"3.0\"\nval\n1\n","other":true})", std::nullopt},
      {R"({"id":"1"})", ClientError::codec("response missing 'body' field")},
      {R"({"id":"1","body":5})", ClientError::codec("response missing 'body' field")},
      {R"({"id":"1","body":"ver:\"3.0\" err\nempty\n"})", ClientError::server("unknown server error")},
      {R"({"id":"1","body":"ver:\"3.0\" err dis:\"bad op\"\nempty\n","error":"x"})",
       ClientError::server("bad op")},
  };
  for (const auto& c : cases) {
    PendingMap pending;
    std::optional<PendingMap::Outcome> got;
    pending.insert(1, capture(got));
    ws::handle_text_message(c.msg, quillet::codecs::ZINC, pending);
    ASSERT_TRUE(got.has_value()) << c.msg;
    if (c.error) {
      ASSERT_FALSE(*got) << c.msg;
      EXPECT_EQ(got->error(), *c.error);
    } else {
      EXPECT_TRUE(*got) << c.msg;
    }
  }
  // Invalid Zinc gives the codec's text.
  PendingMap pending;
  std::optional<PendingMap::Outcome> got;
  pending.insert(1, capture(got));
  // Here the id is a JSON number, which matches as in IdForms.
  ws::handle_text_message(R"({"id":1,"body":"not zinc"})", quillet::codecs::ZINC, pending);
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().kind, ClientError::Kind::Codec);

  // Arrays, junk, deep nesting and unknown ids complete nothing.
  std::optional<PendingMap::Outcome> other;
  pending.insert(2, capture(other));
  // A top-level array, unparsable text, an unknown id and very deep nesting are all handled
  // without completing waiter 2 or throwing.
  for (std::string msg : {std::string(R"([{"id":"2","body":""}])"), std::string("{junk"),
                          std::string(R"({"id":"3","body":"ver:\"3.0\"\nempty\n"})"),
                          "{\"id\":\"2\",\"x\":" + std::string(100000, '[') + "}"})
    ws::handle_text_message(msg, quillet::codecs::ZINC, pending);
  EXPECT_FALSE(other.has_value());
  EXPECT_EQ(pending.size(), 1u);
}

TEST(WsReplies, DrainFailsEveryWaiter) {
  PendingMap pending;
  std::optional<PendingMap::Outcome> a, b;
  pending.insert(1, capture(a));
  pending.insert(2, capture(b));
  ws::drain_pending(pending, ClientError::transport("reset"));
  // drain_pending prefixes the given transport message with "transport error: ". A
  // connection_closed error compares equal to a transport error reading "connection closed".
  EXPECT_EQ(a->error(), ClientError::transport("transport error: reset"));
  EXPECT_EQ(b->error(), ClientError::transport("transport error: reset"));
  EXPECT_EQ(pending.size(), 0u);
  pending.insert(3, capture(a));
  ws::drain_pending(pending, ClientError::connection_closed());
  EXPECT_EQ(a->error(), ClientError::transport("connection closed"));
}

TEST(WsTransport, ConnectAndCall) {
  // The script echoes each op name back as the grid value.
  Servers s([](const Frame& f, size_t) { return WsAction{{reply_to(f, op_body(f))}}; });
  auto client = s.connect();
  ASSERT_TRUE(client) << client.error().to_string();
  auto grid = s.run(client->about());
  ASSERT_TRUE(grid) << grid.error().to_string();
  EXPECT_EQ(*grid->rows[0].get("val"), Kind("about"));

  auto ups = s.wss.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  // The upgrade carries the bearer token from the login, a Host header with the non-default port,
  // no User-Agent, and the path from the URL.
  EXPECT_EQ(ups[0][http::field::authorization], "BEARER authToken=" + s.scram->token());
  EXPECT_EQ(ups[0][http::field::host], "127.0.0.1:" + std::to_string(s.wss.port()));
  EXPECT_EQ(ups[0].count(http::field::user_agent), 0u);
  EXPECT_EQ(ups[0].target(), "/api/ws");
  auto frames = s.wss.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].binary);
  // A short about request goes out as a text frame. The first call gets id "1" and an empty grid
  // as its body.
  EXPECT_EQ(frames[0].data, R"({"body":"ver:\"3.0\"\nempty\n","id":"1","op":"about"})");
}

TEST(WsTransport, ConnectFailures) {
  {
    Servers s([](const Frame&, size_t) { return WsAction{}; });
    // A wrong password fails at login, before any upgrade is attempted.
    auto bad = s.connect("wrong");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ClientError::Kind::Auth);
    EXPECT_TRUE(s.wss.upgrades().empty());
    // A server that does not upgrade.
    auto no_ws = s.run(ws::connect_ws(s.http.url(), s.http.url("/api/ws"), "alice", "secret"));
    ASSERT_FALSE(no_ws);
    EXPECT_EQ(no_ws.error().message.rfind("WebSocket connect failed: ", 0), 0u)
        << no_ws.error().to_string();
    auto bad_url = s.run(ws::connect_ws(s.http.url(), "nonsense", "alice", "secret"));
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error().kind, ClientError::Kind::Transport);
  }
  unsigned short closed_port;
  {
    // The server is destroyed at the end of this scope, so its port refuses the later connect.
    WsServer gone([](const Frame&, size_t) { return WsAction{}; });
    closed_port = gone.port();
  }
  auto scram = std::make_shared<ScramServer>("alice", "secret");
  TestServer http([scram](const Request& r) { return (*scram)(r); });
  // No Servers exist here, so the free run() supplies its own context.
  auto refused = run(ws::connect_ws(http.url(), "ws://127.0.0.1:" + std::to_string(closed_port),
                                    "alice", "secret"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("WebSocket connect failed: ", 0), 0u);
}

TEST(WsTransport, CompressionThreshold) {
  Servers s([](const Frame& f, size_t) { return WsAction{{reply_to(f, op_body(f))}}; });
  auto client = s.connect();
  ASSERT_TRUE(client) << client.error().to_string();
  // Envelope lengths around the threshold, made with the op name.
  const std::string body = *quillet::codecs::ZINC.encode_grid(HGrid());
  // base is the envelope length with an empty op. Padding the op with 'a' then makes envelopes of
  // exactly 511 and 512 bytes: with a base of 60, op511 would be 451 letters long.
  size_t base = ws::request_envelope("", 1, body)->size();
  std::string op511(511 - base, 'a');
  std::string op512(512 - base, 'a');
  ASSERT_EQ(ws::request_envelope(op511, 1, body)->size(), 511u);
  for (const std::string& op : {op511, op512}) {
    auto grid = s.run(client->call(op, HGrid()));
    ASSERT_TRUE(grid) << grid.error().to_string();
    EXPECT_EQ(*grid->rows[0].get("val"), Kind(op));
  }
  auto frames = s.wss.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].binary);
  EXPECT_TRUE(frames[1].binary);
  // The compressed frame is smaller than the 512-byte text it replaces.
  EXPECT_LT(frames[1].data.size(), 512u);
  // Ids grow by one per call.
  EXPECT_EQ(request_of(frames[1])["id"], "2");
}

TEST(WsTransport, RepliesMatchedByIdAndBinaryReplies) {
  // The first request is answered only after the second, after a binary
  // frame that is no deflate stream (dropped) and a compressed reply.
  std::shared_ptr<Frame> first = std::make_shared<Frame>();
  // The first frame is held unanswered. On the second frame the server sends a non-deflate binary
  // frame, then the reply to the second call, then a padded, compressed reply to the first.
  Servers s([first](const Frame& f, size_t n) {
    if (n == 1) {
      *first = f;
      return WsAction{};
    }
    Frame garbage{"\xff\x00junk", true};
    Frame second = reply_to(f, op_body(f));
    Frame one = reply_to(*first, op_body(*first) + std::string(2000, '\n'));
    one = Frame{ws::compress_deflate(one.data), true};
    return WsAction{{garbage, second, one}};
  });
  with_client(s, [&](HaystackClient<WsTransport>& client,
                     asio::io_context&) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Both calls are issued together. Both must be in flight before any answer comes back, since
    // the server answers only after the second frame arrives.
    auto [a, b] = co_await (client.call("one", HGrid()) && client.call("two", HGrid()));
    EXPECT_TRUE(a && b);
    if (a && b) {
      EXPECT_EQ(*a->rows[0].get("val"), Kind("one"));
      EXPECT_EQ(*b->rows[0].get("val"), Kind("two"));
    }
    // Each reply removed its entry, so nothing stays pending.
    EXPECT_EQ(client.transport.in_flight(), 0u);
  });
}

TEST(WsTransport, PeerCloseFailsWaitingCalls) {
  for (bool drop : {false, true}) {
    Servers s([drop](const Frame&, size_t) {
      WsAction a;
      a.close = !drop;
      a.drop = drop;
      return a;
    });
    auto client = s.connect();
    ASSERT_TRUE(client);
    auto res = s.run(client->read("site"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ClientError::Kind::Transport);
    if (!drop) {
      // Only a clean Close frame yields the exact message. For a cut connection only the kind is
      // checked.
      EXPECT_EQ(res.error().message, "connection closed");
    }
    // Later calls fail too: the send fails or nothing answers.
  }
}

TEST(WsTransport, CloseFailsWaitingCallsAndSendsCloseFrame) {
  Servers s([](const Frame&, size_t) { return WsAction{}; });  // never answers
  with_client(s, [&](HaystackClient<WsTransport>& client,
                     asio::io_context& ctx) -> asio::awaitable<void> {
    auto waiting = std::make_shared<std::optional<pellory::ClientResult<HGrid>>>();
    // The read runs as its own task, so it stays waiting while this coroutine closes the client.
    // Its result lands in shared state that outlives this scope.
    asio::co_spawn(ctx, client.read("site"), [waiting](std::exception_ptr, auto r) {
      *waiting = std::move(r);
    });
    // Polls until the read's request is registered, so close() runs with a waiter pending.
    while (client.transport.in_flight() == 0) {
      asio::steady_timer t(ctx, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto closed = co_await client.close();
    EXPECT_TRUE(closed) << closed.error().to_string();
    while (!waiting->has_value()) {
      asio::steady_timer t(ctx, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(**waiting, pellory::ClientResult<HGrid>(
                             std::unexpected(ClientError::transport("connection closed"))));
  });
  // Polls for up to about a second for the server to record the Close frame it read.
  for (int i = 0; i < 100 && !s.wss.peer_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s.wss.peer_closed());
}

TEST(WsTransport, CloseDoesNotWaitForSilentPeer) {
  // The peer answers one call, then never reads again: our Close is never
  // answered. Closing still completes once the frame is out.
  Servers s([](const Frame& f, size_t) {
    WsAction a{{reply_to(f, op_body(f))}};
    a.stall = true;
    return a;
  });
  auto client = s.connect();
  ASSERT_TRUE(client) << client.error().to_string();
  // The about call is answered, and from then on the server stops reading.
  ASSERT_TRUE(s.run(client->about()));
  const auto start = std::chrono::steady_clock::now();
  auto closed = s.run(client->close());
  EXPECT_TRUE(closed) << closed.error().to_string();
  // close() returns once the frame is sent, well under 2 s, without waiting for a reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Nothing goes out after the Close frame, a second Close included.
  const ClientError after =
      ClientError::transport("WebSocket protocol error: Sending after closing is not allowed");
  auto again = s.run(client->close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), after);
  auto call = s.run(client->about());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), after);
  // Only the about request reached the server. Neither the second close nor the later call sent a
  // frame.
  EXPECT_EQ(s.wss.frames().size(), 1u);
}

TEST(WsTransport, InFlightLimit) {
  const size_t limit = ws::kMaxInFlight;
  auto held = std::make_shared<std::vector<Frame>>();
  // The first limit frames are held. The limit-th frame answers all of them after a 300 ms pause,
  // and later frames are answered at once.
  Servers s([held, limit](const Frame& f, size_t n) {
    if (n <= limit) {
      held->push_back(f);
      if (n < limit) return WsAction{};
      WsAction all;
      // The pause keeps every held call in flight while the extra call is tried.
      all.delay = 300ms;
      for (const auto& h : *held) all.send.push_back(reply_to(h, op_body(h)));
      return all;
    }
    return WsAction{{reply_to(f, op_body(f))}};
  });
  with_client(s, [&](HaystackClient<WsTransport>& client,
                     asio::io_context& ctx) -> asio::awaitable<void> {
    auto done = std::make_shared<size_t>(0);
    for (size_t i = 0; i < limit; ++i)
      asio::co_spawn(ctx, client.read("site"), [done](std::exception_ptr, auto r) {
        if (r) ++*done;
      });
    // Waits until all limit reads are registered before the extra call.
    while (client.transport.in_flight() < limit) {
      asio::steady_timer t(ctx, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // One call beyond the limit is refused at once with too_many_in_flight.
    auto refused = co_await client.read("site");
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), ClientError::too_many_in_flight());
    }
    // After every held call completes, a new call is accepted again.
    while (*done < limit) {
      asio::steady_timer t(ctx, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto next = co_await client.call("after", HGrid());
    EXPECT_TRUE(next);
  });
  auto frames = s.wss.frames();
  ASSERT_EQ(frames.size(), limit + 1);  // the refused call sent nothing
  EXPECT_EQ(request_of(frames.back())["id"], std::to_string(limit + 1));  // and spent no id
}
