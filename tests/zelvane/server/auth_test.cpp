// A server with users: the SCRAM login on the about route, bearer tokens,
// per-route permissions and close.
#include <gtest/gtest.h>

#include <regex>

#include "quillet/auth.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "support.hpp"
#include "zelvane/auth/manager.hpp"
#include "support/base64.hpp"

using namespace server_test;
namespace qa = quillet::auth;
using test_support::b64;
namespace za = zelvane::auth;
using quillet::graph::shared::SharedGraph;
using zelvane::app::HaystackServer;

namespace {

const std::string kRead = "ver:\"3.0\"\nfilter\n\"site\"\n";


za::AuthManager manager() {
  za::users::UserTable t;
  t["viewer"] = {qa::derive_credentials("v-pass", qa::as_bytes("salt-v"), 64), {"read"}};
  t["writer"] = {qa::derive_credentials("w-pass", qa::as_bytes("salt-w"), 64), {"write"}};
  t["root"] = {qa::derive_credentials("r-pass", qa::as_bytes("salt-r"), 64), {"admin"}};
  t["nobody"] = {qa::derive_credentials("n-pass", qa::as_bytes("salt-n"), 64), {}};
  return za::AuthManager(std::move(t), std::chrono::seconds(3600));
}

HaystackServer builder() {
  return HaystackServer(SharedGraph(quillet::graph::entity_graph::EntityGraph()))
      .with_auth(manager());
}

// HELLO then SCRAM against /api/about; the bearer token, or "" on failure.
std::string login(uint16_t port, const std::string& user, const std::string& password) {
  auto first = qa::client_first_message(user);
  auto hello = get(port, "/api/about",
                   {{"Authorization", "HELLO username=" + b64(user) + ", data=" + first.message_b64}});
  EXPECT_EQ(hello.status, 401) << hello.body;
  EXPECT_TRUE(hello.body.empty());
  static const std::regex challenge("SCRAM handshakeToken=([^,]*), hash=SHA-256, data=(.*)");
  std::smatch m;
  std::string www = hello.header("www-authenticate");
  if (!std::regex_match(www, m, challenge)) {
    ADD_FAILURE() << "challenge: " << www;
    return {};
  }
  auto fin = qa::client_final_message(password, first.client_nonce, m[2].str(), user);
  EXPECT_TRUE(fin.has_value());
  if (!fin) return {};
  auto scram = get(port, "/api/about",
                   {{"Authorization", "SCRAM handshakeToken=" + m[1].str() + ", data=" + fin->message_b64}});
  if (scram.status != 200) return {};
  EXPECT_TRUE(scram.body.empty());
  static const std::regex info("authToken=([^,]*), data=(.*)");
  std::string ai = scram.header("authentication-info");
  if (!std::regex_match(ai, m, info)) {
    ADD_FAILURE() << "info: " << ai;
    return {};
  }
  return m[1].str();
}

Headers bearer(const std::string& token) { return {{"Authorization", "BEARER authToken=" + token}}; }

}  // namespace

TEST(ServerAuth, LoginAndBearer) {
  RunningServer srv(builder());
  const auto port = srv.port();

  // About without a header: the HELLO challenge in plain text.
  auto bare = get(port, "/api/about");
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.header("www-authenticate"), "HELLO");
  EXPECT_EQ(bare.body, "Authentication required");
  EXPECT_FALSE(bare.has_header("content-type"));

  // A header of another scheme: 400 naming the scheme word only.
  auto basic = get(port, "/api/about", {{"Authorization", "Basic c2VjcmV0OnNlY3JldA=="}});
  EXPECT_EQ(basic.status, 400);
  EXPECT_TRUE(basic.body.starts_with("Invalid Authorization header: ")) << basic.body;
  EXPECT_NE(basic.body.find("Basic"), std::string::npos);
  EXPECT_EQ(basic.body.find("c2VjcmV0"), std::string::npos) << basic.body;

  // Wrong password: 403 with the bare message; its error grid follows Accept.
  auto first = qa::client_first_message("viewer");
  auto hello = get(port, "/api/about",
                   {{"Authorization", "HELLO username=" + b64("viewer") + ", data=" + first.message_b64}});
  std::smatch m;
  std::string www = hello.header("www-authenticate");
  ASSERT_TRUE(std::regex_match(www, m, std::regex("SCRAM handshakeToken=([^,]*), hash=SHA-256, data=(.*)")));
  auto fin = qa::client_final_message("wrong", first.client_nonce, m[2].str(), "viewer");
  ASSERT_TRUE(fin.has_value());
  auto refused = get(port, "/api/about",
                     {{"Authorization", "SCRAM handshakeToken=" + m[1].str() + ", data=" + fin->message_b64},
                      {"Accept", "application/json"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_EQ(refused.dis(), "authentication failed");

  // A good login gives a token that reads.
  std::string token = login(port, "viewer", "v-pass");
  ASSERT_FALSE(token.empty());
  auto about = get(port, "/api/about", bearer(token));
  EXPECT_EQ(about.status, 200);
  EXPECT_EQ(about.grid().rows.size(), 1u);
  auto rd = post(port, "/api/read", kRead, bearer(token));
  EXPECT_EQ(rd.status, 200) << rd.body;

  // close revokes it.
  EXPECT_EQ(post(port, "/api/close", "", bearer(token)).status, 200);
  auto after = get(port, "/api/about", bearer(token));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.dis(), "invalid or expired auth token");
  auto after_read = post(port, "/api/read", kRead, bearer(token));
  EXPECT_EQ(after_read.status, 401);
  EXPECT_EQ(after_read.dis(), "invalid or expired auth token");

  // A user without permissions still gets the about grid.
  std::string none = login(port, "nobody", "n-pass");
  EXPECT_EQ(get(port, "/api/about", bearer(none)).status, 200);
}

TEST(ServerAuth, MiddlewareAndPermissions) {
  RunningServer srv(builder());
  const auto port = srv.port();
  std::string viewer = login(port, "viewer", "v-pass");
  std::string writer = login(port, "writer", "w-pass");
  std::string root = login(port, "root", "r-pass");
  ASSERT_FALSE(viewer.empty());
  ASSERT_FALSE(writer.empty());
  ASSERT_FALSE(root.empty());

  struct Case {
    std::string method;
    std::string path;
    Headers headers;
    int status;
    std::string dis;  // error grid message, when one is expected
  };
  const std::vector<Case> cases = {
      // Public requests pass whatever their header.
      {"GET", "/api/ops", {}, 200, ""},
      {"GET", "/api/formats", {{"Authorization", "BEARER authToken=nope"}}, 200, ""},
      {"POST", "/api/about", {}, 405, ""},
      // Everything else needs a bearer token.
      {"POST", "/api/ops", {}, 401, "Authorization header required"},
      {"POST", "/api/read", {}, 401, "Authorization header required"},
      {"GET", "/api/unknown", {}, 401, "Authorization header required"},
      {"POST", "/api/read", {{"Authorization", "HELLO username=dmlld2Vy"}}, 401, "BEARER token required"},
      {"POST", "/api/read", {{"Authorization", "bearer authToken=" + viewer}}, 401, "BEARER token required"},
      {"POST", "/api/read", {{"Authorization", "BEARER authToken=unknown"}}, 401, "invalid or expired auth token"},
      {"POST", "/api/read", {{"Authorization", "BEARER authToken=caf\xe9"}}, 401, "Authorization header required"},
      // Permissions by path; write does not imply read.
      {"POST", "/api/read", bearer(viewer), 200, ""},
      {"POST", "/api/read", bearer(writer), 403, "insufficient 'read' permission"},
      {"POST", "/api/pointWrite", bearer(viewer), 403, "insufficient 'write' permission"},
      {"GET", "/api/system/status", bearer(viewer), 403, "insufficient 'admin' permission"},
      {"POST", "/api/federation/sync/x", bearer(viewer), 403, "insufficient 'write' permission"},
      {"POST", "/api/read", bearer(root), 200, ""},
      // Past the middleware, the router: unknown path 404, wrong method 405.
      {"GET", "/api/unknown", bearer(viewer), 404, ""},
      {"GET", "/api/read", bearer(viewer), 405, ""},
  };
  // The middleware refuses before any body is read.
  EXPECT_EQ(post(port, "/api/read", std::string(3 * 1024 * 1024, ' ')).status, 401);

  for (const auto& c : cases) {
    std::string body = c.method == "POST" ? kRead : std::string();
    auto r = request(port, c.method, c.path, c.headers, body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (!c.dis.empty()) {
      EXPECT_EQ(r.header("content-type"), "text/zinc");
      EXPECT_EQ(r.dis(), c.dis) << c.method << " " << c.path;
      EXPECT_FALSE(r.has_header("www-authenticate"));
    }
  }
}
