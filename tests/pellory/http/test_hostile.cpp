// The HTTP client against peers that misbehave: endless or huge answers,
// silent or dripping servers during the login, costly SCRAM demands and
// oversized error texts. Every case must end quickly with a clear error.
#include <gtest/gtest.h>

#include "pellory/auth.hpp"
#include "pellory/support/raw_server.hpp"
#include "pellory/support/test_server.hpp"
#include "pellory/transport/http.hpp"
#include "support/base64.hpp"

using namespace pellory_test;
using namespace std::chrono_literals;
using pellory::ClientError;
using pellory::transport::http::HttpClient;
using pellory::transport::http::HttpTransport;
namespace ph = pellory::transport::http;
namespace qa = quillet::auth;
using test_support::b64;

namespace {

const std::string kChunkedOk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

pellory::ClientResult<std::string> login_within(const std::string& url,
                                         std::chrono::nanoseconds limit = pellory::auth::kLoginTimeout) {
  auto client = HttpClient::make_default();
  return run(pellory::auth::authenticate(*client, url, "alice", "secret", limit));
}


bool valid_utf8(std::string_view s) { return ph::utf8_lossy(s) == s; }

}  // namespace

TEST(HostileLogin, EndlessHelloBodyIsNeverRead) {
  // A well-formed challenge followed by a body that never ends: the login
  // goes on from the headers alone (and fails on the bogus SCRAM data).
  RawServer server([](const std::string&) {
    RawAnswer a;
    a.head =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: SCRAM handshakeToken=h, data=" +
        b64("x") + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    a.endless_body = true;
    return a;
  });
  const auto start = std::chrono::steady_clock::now();
  auto token = login_within(server.url());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, ClientError::Kind::Auth) << token.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Only what the socket buffers took before the client hung up.
  EXPECT_LT(server.bytes_sent(), size_t{64} << 20);
}

TEST(HostileLogin, WholeLoginIsBoundedInTime) {
  struct Case {
    const char* name;
    RawAnswer answer;
  };
  RawAnswer silent;
  silent.silent = true;
  RawAnswer drip;  // each byte in time, the whole far too slow
  drip.head = "HTTP/1.1 401 Unauthorized\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  drip.drip = 20ms;
  const Case cases[] = {{"silent", silent}, {"dripping", drip}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([a = c.answer](const std::string&) { return a; });
    const auto start = std::chrono::steady_clock::now();
    auto token = login_within(server.url(), 400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), ClientError::transport("login timed out after 400ms"));
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
  }
  EXPECT_EQ(pellory::auth::kLoginTimeout, 30s);
}

TEST(HostileLogin, ScramIterationDemandIsCapped) {
  auto s = std::make_shared<ScramServer>("alice", "secret");
  s->on_hello = [](Reply& r) {
    // Same challenge, with a count far past the cap.
    std::string www(r.res[http::field::www_authenticate]);
    auto at = www.find("data=");
    auto raw = qa::base64_decode(www.substr(at + 5, www.find(',', at) - at - 5)).value();
    std::string first(raw.begin(), raw.end());
    first = first.substr(0, first.rfind("i=")) + "i=20000000";
    r.res.set(http::field::www_authenticate,
              qa::format_www_authenticate("hs-x", "SHA-256", b64(first)));
  };
  TestServer server([s](const Request& r) { return (*s)(r); });
  const auto start = std::chrono::steady_clock::now();
  auto token = login_within(server.url());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), ClientError::auth("server demands 20000000 SCRAM iterations, more "
                                             "than the limit of 10000000"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(server.requests().size(), 1u);  // no SCRAM step was sent

  struct Case {
    std::string first;
    std::optional<uint64_t> count;
  };
  const Case cases[] = {
      {"r=a,s=b,i=4096", 4096},
      {"r=a,s=b, i=+10000001", 10000001},
      {"r=a,s=b,i=99999999999999999999999", UINT64_MAX},
      {"r=a,s=b,i=", std::nullopt},
      {"r=a,s=b,i=12x", std::nullopt},
      {"r=a,s=b", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pellory::auth::server_first_iterations(b64(c.first)), c.count) << c.first;
  EXPECT_EQ(pellory::auth::server_first_iterations("@@"), std::nullopt);
}

TEST(HostileAnswers, BodiesAreCapped) {
  // Streamed past the cap of the client.
  {
    RawServer server([](const std::string&) { return RawAnswer{kChunkedOk, 0ms, true, false}; });
    HttpTransport t(server.url(), "tok", HttpClient::make_default()->with_body_limit(1 << 20));
    auto res = run(t.call("read", quillet::data::HGrid()));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), ClientError::transport(
                               "error reading response: answer body larger than 1048576 bytes"));
    EXPECT_LT(server.bytes_sent(), size_t{64} << 20);
  }
  // Announced past the default cap: refused before any body is read.
  {
    RawServer server([](const std::string&) {
      return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n", 0ms, false, false};
    });
    HttpTransport t(server.url(), "tok");
    auto res = run(t.call("about", quillet::data::HGrid()));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), ClientError::transport(
                               "error reading response: answer body larger than 268435456 bytes"));
  }
  EXPECT_EQ(ph::kMaxAnswerBytes, size_t{256} << 20);
}

TEST(HostileAnswers, RemoteErrorTextsAreCut) {
  const std::string long_ascii(100'000, 'x');
  // The cut falls inside a character: it backs off to the character's start.
  std::string long_utf8 = "a";
  for (int i = 0; i < 5000; ++i) long_utf8 += "\xC3\xA9";  // then 10000 bytes of "é"
  struct Case {
    const char* name;
    Reply answer;
    std::string prefix;
    std::string suffix;
  };
  const Case cases[] = {
      {"status body", reply(500, long_ascii, "text/plain"),
       "HTTP 500 Internal Server Error \xE2\x80\x94 xxx", "x\xE2\x80\xA6 (100000 bytes)"},
      {"multi-byte body", reply(502, long_utf8, "text/plain"),
       "HTTP 502 Bad Gateway \xE2\x80\x94 a\xC3\xA9", "\xC3\xA9\xE2\x80\xA6 (10001 bytes)"},
      {"error grid dis", reply(200, "ver:\"3.0\" err dis:\"" + long_ascii + "\"\nempty\n"), "xxx",
       "x\xE2\x80\xA6 (100000 bytes)"},
      {"short body kept", reply(404, "no such op", "text/plain"),
       "HTTP 404 Not Found \xE2\x80\x94 no such op", "no such op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](const Request&) { return c.answer; });
    HttpTransport t(server.url(), "tok");
    auto res = run(t.call("read", quillet::data::HGrid()));
    ASSERT_FALSE(res);
    ASSERT_EQ(res.error().kind, ClientError::Kind::Server);
    const std::string& m = res.error().message;
    EXPECT_LT(m.size(), ph::kMaxRemoteText + 100);
    EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m.substr(0, 80);
    ASSERT_GE(m.size(), c.suffix.size());
    EXPECT_EQ(m.substr(m.size() - c.suffix.size()), c.suffix);
    EXPECT_TRUE(valid_utf8(m));
  }
}

TEST(HostileAnswers, TimeOutsOnAMultiThreadedRunTime) {
  // The client run time has many workers; a request's deadline must still
  // be reported as a time-out, never as a cancellation.
  TestServer server([](const Request&) {
    Reply r = reply(200, "ver:\"3.0\"\nok\nM\n");
    r.delay = 2s;
    return r;
  });
  asio::io_context ctx(4);
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&ctx] { ctx.run(); });
  HttpTransport t(server.url(), "tok", *HttpClient::with_timeout(100ms));
  // A call holds its grid by reference until it completes on a worker, so
  // the grid must outlive the spawned calls (a temporary would not).
  const quillet::data::HGrid request;
  // The race is narrow: several rounds of many requests each.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<pellory::ClientResult<quillet::data::HGrid>>> calls;
    for (int i = 0; i < 48; ++i)
      calls.push_back(asio::co_spawn(ctx, t.call("read", request), asio::use_future));
    for (auto& f : calls) {
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
      auto res = f.get();
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error(), ClientError::transport("error reading response: operation timed out"));
    }
  }
  guard.reset();
  ctx.stop();
  for (auto& w : workers) w.join();
}
