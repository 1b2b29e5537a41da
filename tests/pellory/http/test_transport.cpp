// HttpTransport against a scripted server: methods, headers, statuses,
// error grids, decoding and the request time-out.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellory/client.hpp"
#include "pellory/transport/http.hpp"
#include "quillet/codecs/zinc.hpp"
#include "pellory/support/test_server.hpp"

using namespace pellory_test;
using namespace std::chrono_literals;
using pellory::ClientError;
using pellory::HaystackClient;
using pellory::transport::http::HttpClient;
using pellory::transport::http::HttpTransport;
using quillet::data::HGrid;
using quillet::kinds::Kind;

namespace {

// A one-column grid (val) with a single row holding the string "ok".
const std::string kOkGrid = "ver:\"3.0\"\nval\n\"ok\"\n";

// A one-row grid with a filter column set to "site", used as the request grid.
HGrid grid_with_row() {
  quillet::data::HDict row;
  row.set("filter", Kind("site"));
  return HGrid({}, {quillet::data::HCol("filter")}, {row});
}

std::vector<std::pair<std::string, std::string>> header_list(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  // Keeps fields in the order they arrived, so tests can check header order as well as header
  // values.
  for (const auto& f : r) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace

TEST(HttpTransport, GetOpsSendNoBodyPostOpsSendZinc) {
  TestServer server([](const Request&) { return reply(200, kOkGrid); });
  HttpTransport t(server.url("/api/"), "tok");
  // base_url drops the trailing slash. Each op is later appended as "/" plus its name.
  EXPECT_EQ(t.base_url(), server.url("/api"));
  EXPECT_EQ(t.format(), "text/zinc");

  for (const char* op : {"about", "ops", "formats", "About", "read"}) {
    auto res = run(t.call(op, grid_with_row()));
    ASSERT_TRUE(res) << op << ": " << res.error().to_string();
    EXPECT_EQ(*res->rows[0].get("val"), Kind("ok"));
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The first three ops (about, ops, formats) go out as GET with no body and exactly three header
  // fields.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].method(), http::verb::get);
    EXPECT_TRUE(reqs[i].body().empty());
    auto h = header_list(reqs[i]);
    ASSERT_EQ(h.size(), 3u);  // Host, then ours
    // The token is sent as "BEARER authToken=" plus the token.
    EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"Authorization", "BEARER authToken=tok"}));
    EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"Accept", "text/zinc"}));
  }
  EXPECT_EQ(reqs[0].target(), "/api/about");
  // Names are compared exactly: "About" is posted.
  EXPECT_EQ(reqs[3].method(), http::verb::post);
  EXPECT_EQ(reqs[3].target(), "/api/About");
  EXPECT_EQ(reqs[4].target(), "/api/read");
  auto h = header_list(reqs[4]);
  // At least four fields. Fields after Accept are not checked.
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ(h[1].first, "Authorization");
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"Content-Type", "text/zinc"}));
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"Accept", "text/zinc"}));
  // The POST body is the zinc encoding of the grid passed to call.
  EXPECT_EQ(reqs[4].body(), *quillet::codecs::ZINC.encode_grid(grid_with_row()));
}

TEST(HttpTransport, EmptyTokenAndClose) {
  TestServer server([](const Request&) { return reply(200, kOkGrid); });
  // An empty token is still sent, with an empty value (checked below).
  HaystackClient<HttpTransport> client(HttpTransport(server.url(), ""));
  EXPECT_TRUE(run(client.close()));
  EXPECT_TRUE(run(client.close()));
  // close sends nothing and can be called twice, so the about request is the only one the server
  // sees.
  ASSERT_TRUE(run(client.about()));  // still works after close
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0][http::field::authorization], "BEARER authToken=");
}

TEST(HttpTransport, FailedAnswers) {
  // Non-2xx statuses become server errors built as "HTTP", the code, the reason phrase, a
  // separator and the raw body. A 200 answer whose grid has the err marker uses its dis string, or
  // "unknown server error" when dis is absent or not a string.
  const std::string html = "<html><body>missing</body></html>";
  struct Case {
    const char* name;
    Reply answer;
    ClientError error;
  };
  const Case cases[] = {
      {"404 html", reply(404, html, "text/html"),
       ClientError::server("HTTP 404 Not Found \xE2\x80\x94 " + html)},
      {"500 empty", reply(500, ""),
       ClientError::server("HTTP 500 Internal Server Error \xE2\x80\x94 ")},
      {"299 unknown is success? no: 600", reply(600, "x"),
       ClientError::server("HTTP 600 <unknown status code> \xE2\x80\x94 x")},
      {"error grid with dis", reply(200, "ver:\"3.0\" err dis:\"no such op\"\nempty\n"),
       ClientError::server("no such op")},
      {"error grid without dis", reply(200, "ver:\"3.0\" err\nempty\n"),
       ClientError::server("unknown server error")},
      {"error grid numeric dis", reply(200, "ver:\"3.0\" err dis:5\nempty\n"),
       ClientError::server("unknown server error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied so the lambda owns its reply.
    Reply answer = c.answer;
    TestServer server([answer](const Request&) { return answer; });
    auto res = run(HttpTransport(server.url(), "t").call("read", HGrid()));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), c.error) << res.error().to_string();
  }
}

TEST(HttpTransport, AnswersAreReadAsZinc) {
  // JSON is refused even when the answer names it.
  {
    TestServer server(
        [](const Request&) { return reply(200, "{\"rows\":[]}", "application/json"); });
    // The reply's content type is ignored, and the JSON body fails zinc parsing with a Codec
    // error.
    auto res = run(HttpTransport(server.url(), "t").call("read", HGrid()));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ClientError::Kind::Codec);
    EXPECT_EQ(res.error().message.rfind("parse error at position", 0), 0u) << res.error().message;
  }
  // Invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence.
  {
    TestServer server([](const Request&) {
      // The literal is split so that each hex escape stops before the letter after it; "\xFFb"
      // would otherwise be read as one escape.
      return reply(200, "ver:\"3.0\"\nval\n\"a\xFF" "b\xE2\x82" "c\"\n");
    });
    auto res = run(HttpTransport(server.url(), "t").call("read", HGrid()));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(*res->rows[0].get("val"), Kind("a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"));
  }
}

TEST(HttpTransport, Utf8Lossy) {
  using pellory::transport::http::utf8_lossy;
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  // The valid lead byte and two continuation bytes form one maximal prefix, so they get one mark.
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), r);  // truncated 4-byte sequence: one mark
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), r + r);  // overlong lead byte: each byte alone
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);  // surrogate
  // A truncated three-byte sequence gets one mark, and the ASCII byte after it is kept.
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), r + "x");
}

TEST(HttpTransport, EncodingFailureSendsNothing) {
  TestServer server([](const Request&) { return reply(200, kOkGrid); });
  quillet::data::HDict row;
  // Zinc cannot write a grid inside a list.
  row.set("v", Kind(quillet::kinds::List{Kind(HGrid())}));
  HGrid bad({}, {quillet::data::HCol("v")}, {row});
  auto res = run(HttpTransport(server.url(), "t").call("read", bad));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ClientError::Kind::Codec) << res.error().to_string();
  EXPECT_EQ(res.error().message.rfind("encoding error: ", 0), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransport, RequestTimeout) {
  TestServer server([](const Request&) {
    Reply r = reply(200, kOkGrid);
    // The reply is held for 3 s while the client allows only 200 ms.
    r.delay = 3s;
    return r;
  });
  auto client = HttpClient::with_timeout(200ms);
  ASSERT_TRUE(client);
  HttpTransport t(server.url(), "t", *client);
  auto start = std::chrono::steady_clock::now();
  auto res = run(t.call("read", HGrid()));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), ClientError::transport("error reading response: operation timed out"));
  // Finishing well under the 3 s delay shows that the call gave up at its own limit rather than
  // waiting for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The default transport carries the 30-second limit.
  EXPECT_EQ(HttpTransport(server.url(), "t").client().timeout(),
            std::chrono::nanoseconds(30s));
}

TEST(HttpTransport, ConcurrentOpsGetTheirOwnAnswers) {
  TestServer server([](const Request& r) {
    // The zinc body of read("one") contains the quoted string "one", which is how the handler
    // tells the two requests apart.
    std::string filter = r.body().find("\"one\"") != std::string::npos ? "one" : "two";
    Reply rep = reply(200, "ver:\"3.0\"\nval\n\"" + filter + "\"\n");
    // The delay makes the "one" answer arrive after the "two" answer, yet each read must still get
    // its own answer back.
    if (filter == "one") rep.delay = 100ms;  // finishes second
    return rep;
  });
  HaystackClient<HttpTransport> client(HttpTransport(server.url(), "t"));
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = [&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    // The && operator runs both reads at once and resumes only when both have finished.
    auto [a, b] = co_await (client.read("one") && client.read("two"));
    co_return std::pair{*a->rows[0].get("val")->str(), *b->rows[0].get("val")->str()};
  };
  auto [a, b] = run(both());
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "two");
}

TEST(HttpTransport, BadUrlAndRequestLineBytes) {
  // A URL with a non-HTTP scheme is refused as a Transport error.
  auto res = run(HttpTransport("ftp://x/api", "t").call("read", HGrid()));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ClientError::Kind::Transport);
  TestServer server([](const Request&) { return reply(200, kOkGrid); });
  // An op name that contains a space and CRLF would break the request line, so it is refused
  // before any request is sent.
  res = run(HttpTransport(server.url(), "t").call("read HTTP/1.1\r\nX: y", HGrid()));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ClientError::Kind::Transport);
  EXPECT_TRUE(server.requests().empty());
}
