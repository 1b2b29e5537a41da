// The SCRAM login against a scripted server, and connect.
#include <gtest/gtest.h>

#include "pellory/auth.hpp"
#include "pellory/transport/http.hpp"
#include "pellory/support/test_server.hpp"
#include "support/base64.hpp"

using namespace pellory_test;
using pellory::ClientError;
using pellory::auth::parse_auth_info;
using pellory::auth::parse_www_authenticate;
using pellory::transport::http::HttpClient;
namespace qa = quillet::auth;
using test_support::b64;

namespace {

// Makes a scripted SCRAM server for user "alice". Its default password matches the default in
// login(), so passing any other password makes the client's proof fail at the SCRAM step.
std::shared_ptr<ScramServer> scram_server(std::string password = "secret") {
  return std::make_shared<ScramServer>("alice", std::move(password));
}

// The lambda captures the shared_ptr by value, so the ScramServer lives as long as the handler.
// The test keeps its own copy, so it can still set hooks and read token() on the same object.
Handler handler_of(std::shared_ptr<ScramServer> s) {
  return [s](const Request& r) { return (*s)(r); };
}

// Builds a fresh default HttpClient for each call and drives authenticate to completion with
// run(). The result holds either the server's token or a ClientError.
pellory::ClientResult<std::string> login(const std::string& url, std::string password = "secret") {
  auto client = HttpClient::make_default();
  return run(pellory::auth::authenticate(*client, url, "alice", std::move(password)));
}


}  // namespace

TEST(Login, ReturnsServerTokenWithTwoGetsToAbout) {
  auto s = scram_server();
  TestServer server(handler_of(s));
  // The trailing slashes are dropped before "about" is appended; both requests below check that
  // the target is exactly "/api/about".
  auto token = login(server.url("/api///"));
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(*token, s->token());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method(), http::verb::get);
    EXPECT_EQ(r.target(), "/api/about");
    EXPECT_TRUE(r.body().empty());
  }
  std::string hello(reqs[0][http::field::authorization]);
  // rfind(prefix, 0) == 0 is a starts-with test. The HELLO header carries the base64 of the user
  // name, then the client's data.
  EXPECT_EQ(hello.rfind("HELLO username=" + b64("alice") + ", data=", 0), 0u) << hello;
  std::string scram(reqs[1][http::field::authorization]);
  // The second header echoes the handshakeToken that the scripted server sent in its
  // WWW-Authenticate answer to HELLO.
  EXPECT_EQ(scram.rfind("SCRAM handshakeToken=hs-1, data=", 0), 0u) << scram;
}

TEST(Login, WrongPasswordFailsAtScramStatus) {
  // The server expects "other" while the client sends "secret". HELLO still gets through, and the
  // failure is reported from the SCRAM round with the server's 403.
  TestServer server(handler_of(scram_server("other")));
  auto token = login(server.url());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().to_string(),
            "authentication failed: SCRAM phase failed with status 403 Forbidden");
}

TEST(Login, UnreachableServerIsTransportError) {
  unsigned short port;
  {
    TestServer server([](const Request&) { return reply(200); });
    // The server is destroyed at the end of this block, so nothing should be listening on the port
    // when login runs. The failure is then a Transport error, not an Auth one.
    port = server.port();
  }
  auto token = login("http://127.0.0.1:" + std::to_string(port) + "/api");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, ClientError::Kind::Transport) << token.error().to_string();
}

// Each case alters the server's HELLO or SCRAM answer.
TEST(Login, MalformedAnswers) {
  using Hook = std::function<void(Reply&)>;
  // Each builder returns a hook that overwrites one header in the reply that the ScramServer has
  // already built.
  auto set_www = [](std::string v) -> Hook {
    return [v](Reply& r) { r.res.set(http::field::www_authenticate, v); };
  };
  auto set_info = [](std::string v) -> Hook {
    return [v](Reply& r) { r.res.set("Authentication-Info", v); };
  };
  // Replaces the data of the Authentication-Info value, keeping the token.
  auto set_final = [](std::string data) -> Hook {
    return [data](Reply& r) {
      r.res.set("Authentication-Info", "authToken=tok-1234, data=" + data);
    };
  };
  // hello and scram are hooks for the two answers. Cases that change only one answer pass nullptr
  // for the other.
  struct Case {
    const char* name;
    Hook hello;
    Hook scram;
    std::string error;  // empty: the login succeeds
  };
  const Case cases[] = {
      {"hello 200", [](Reply& r) { r.res.result(200); }, nullptr,
       "expected 401 from HELLO, got 200 OK"},
      {"hello 599", [](Reply& r) { r.res.result(599); }, nullptr,
       "expected 401 from HELLO, got 599 <unknown status code>"},
      {"no www", [](Reply& r) { r.res.erase(http::field::www_authenticate); }, nullptr,
       "missing WWW-Authenticate header in 401 response"},
      {"lower-case scheme",
       [](Reply& r) {
         std::string v(r.res[http::field::www_authenticate]);
         // Swaps the first five characters, the "SCRAM" scheme word, for lower case, which shows
         // that the scheme match is case-sensitive.
         r.res.set(http::field::www_authenticate, "scram" + v.substr(5));
       },
       nullptr, "WWW-Authenticate not SCRAM scheme"},
      {"bare scheme", set_www("SCRAM"), nullptr, "WWW-Authenticate not SCRAM scheme"},
      {"first of two values counts",
       [](Reply& r) {
         std::string good(r.res[http::field::www_authenticate]);
         r.res.erase(http::field::www_authenticate);
         r.res.insert(http::field::www_authenticate, "Basic realm=x");
         // Two WWW-Authenticate fields, with Basic first. Only the first is read, so the valid
         // SCRAM value that follows is never used.
         r.res.insert(http::field::www_authenticate, good);
       },
       nullptr, "WWW-Authenticate not SCRAM scheme"},
      {"no token, no data", set_www("SCRAM hash=SHA-256"), nullptr,
       "missing handshakeToken in WWW-Authenticate"},
      {"no data", set_www("SCRAM handshakeToken=a"), nullptr, "missing data in WWW-Authenticate"},
      {"bad server-first", set_www("SCRAM handshakeToken=a, data=" + b64("r=zz,s=AAAA,i=1")),
       nullptr, "handshake failed: combined nonce does not start with client nonce"},
      {"hash ignored",
       [](Reply& r) {
         std::string v(r.res[http::field::www_authenticate]);
         // An extra hash=SHA-1 parameter leaves the login working, so the hash value is never
         // looked at.
         r.res.set(http::field::www_authenticate, v + ", hash=SHA-1");
       },
       nullptr, ""},
      {"scram 204", nullptr, [](Reply& r) { r.res.result(204); }, ""},
      {"scram 302", nullptr, [](Reply& r) { r.res.result(302); },
       "SCRAM phase failed with status 302 Found"},
      {"no info", nullptr, [](Reply& r) { r.res.erase("Authentication-Info"); },
       "missing Authentication-Info header in SCRAM response"},
      {"unreadable info byte", nullptr,
       [](Reply& r) {
         std::string v(r.res["Authentication-Info"]);
         // A trailing byte 0x80 makes the value unreadable, and the client reports it with the
         // same message as an absent header.
         r.res.set("Authentication-Info", v + "\x80");
       },
       "missing Authentication-Info header in SCRAM response"},
      {"info with scheme word", nullptr,
       [](Reply& r) {
         std::string v(r.res["Authentication-Info"]);
         // With "SCRAM " in front, the first key becomes "SCRAM authToken", so no plain authToken
         // key is found.
         r.res.set("Authentication-Info", "SCRAM " + v);
       },
       "missing authToken in Authentication-Info header"},
      {"info without data", nullptr, set_info("authToken=t"),
       "missing data in Authentication-Info header"},
      {"final not base64", nullptr, set_final("!!"),
       "invalid base64 in server-final data: Invalid symbol 33, offset 0."},
      {"final not utf-8", nullptr, set_final(qa::base64_encode(std::vector<uint8_t>{0x76, 0xFF})),
       "invalid UTF-8 in server-final data: invalid utf-8 sequence of 1 bytes from index 1"},
      {"final is an error", nullptr, set_final(b64("e=invalid-proof")),
       "server-final message missing v= prefix"},
      {"signature not base64", nullptr, set_final(b64("v=@@@@")),
       "invalid base64 in server signature: Invalid symbol 64, offset 0."},
      {"wrong signature", nullptr,
       set_final(b64("v=" + qa::base64_encode(std::vector<uint8_t>(32, 7)))),
       "server signature verification failed"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server, so hooks and handshake state never carry over from one case
    // to the next.
    SCOPED_TRACE(c.name);
    auto s = scram_server();
    s->on_hello = c.hello;
    s->on_scram = c.scram;
    TestServer server(handler_of(s));
    auto token = login(server.url());
    if (c.error.empty()) {
      ASSERT_TRUE(token) << token.error().to_string();
      EXPECT_EQ(*token, s->token());
    } else {
      ASSERT_FALSE(token);
      // Compares the whole ClientError, kind Auth and message alike. to_string adds the
      // "authentication failed: " prefix seen in the wrong-password test.
      EXPECT_EQ(token.error(), ClientError::auth(c.error)) << token.error().to_string();
    }
  }
}

TEST(Login, HeaderParsers) {
  // Outer and inner whitespace is trimmed, a repeated handshakeToken keeps the last value ("b"),
  // and unknown keys such as hash are skipped. first is the token and second is the data.
  auto www = parse_www_authenticate("  SCRAM handshakeToken=a, handshakeToken= b ,data=x,hash=y ");
  ASSERT_TRUE(www);
  EXPECT_EQ(www->first, "b");
  EXPECT_EQ(www->second, "x");
  // Empty values still count as present.
  www = parse_www_authenticate("SCRAM handshakeToken=, data=");
  ASSERT_TRUE(www);
  EXPECT_EQ(www->first, "");
  // Keys are case-sensitive: "Data" does not satisfy the data key.
  EXPECT_EQ(parse_www_authenticate("SCRAM Data=x, handshakeToken=t").error().message,
            "missing data in WWW-Authenticate");

  // The same rules apply here: "abc " is trimmed and the unknown key other is ignored.
  auto info = parse_auth_info("authToken=abc , data=zzz, other=1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, "abc");
  EXPECT_EQ(info->second, "zzz");
  info = parse_auth_info("authToken=, data=d");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, "");
  EXPECT_EQ(parse_auth_info("data=d").error().message,
            "missing authToken in Authentication-Info header");
  // DEL (0x7f) makes a value unreadable, while tab, space and '~' are accepted.
  EXPECT_FALSE(pellory::auth::is_readable_header_value("a\x7f"));
  EXPECT_TRUE(pellory::auth::is_readable_header_value("a\tb ~"));
}

TEST(Connect, LogsInAndSendsOpsWithToken) {
  auto s = scram_server();
  // on_op answers requests that come after login: a one-row zinc grid for /api/read and a
  // plain-text 404 for anything else.
  s->on_op = [](const Request& r) {
    if (r.target() == "/api/read") return reply(200, "ver:\"3.0\"\nid,dis\n@a,\"A\"\n");
    return reply(404, "nope", "text/plain");
  };
  TestServer server(handler_of(s));
  // connect logs in, then returns a client whose transport keeps the base URL without its trailing
  // slash and holds the token it got.
  auto client = run(pellory::transport::http::connect(server.url("/api/"), "alice", "secret"));
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->transport.base_url(), server.url("/api"));
  EXPECT_EQ(client->transport.auth_token(), s->token());
  // read("site", 10) is sent to /api/read, and its single row has dis "A".
  auto grid = run(client->read("site", 10));
  ASSERT_TRUE(grid) << grid.error().to_string();
  ASSERT_EQ(grid->rows.size(), 1u);
  EXPECT_EQ(*grid->rows[0].get("dis"), quillet::kinds::Kind("A"));

  auto bad = run(pellory::transport::http::connect(server.url(), "alice", "wrong"));
  ASSERT_FALSE(bad);
  // A wrong password through connect gives the Auth kind, as with authenticate.
  EXPECT_EQ(bad.error().kind, ClientError::Kind::Auth);
  // Two logins of two requests each, plus one op.
  EXPECT_EQ(server.requests().size(), 5u);
}
