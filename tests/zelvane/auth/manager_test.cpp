// The server side of the login, bearer tokens and permissions.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zelvane/auth/manager.hpp>

#include <memory>
#include <regex>
#include <set>
#include <thread>
#include "support/base64.hpp"

namespace qa = quillet::auth;
using test_support::b64;
using test_support::unb64;
namespace za = zelvane::auth;
using namespace std::chrono_literals;

namespace {


// Matches a lowercase version-4 UUID text: the third group starts with 4 and the fourth with 8, 9,
// a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Two users, each with credentials derived from a password, salt and iteration count plus
// permissions. The salts are 10 bytes and 1 byte, and the counts are 32 and 16, which the decoy
// tests read back.
za::users::UserTable table() {
  za::users::UserTable t;
  t["alice"] = {qa::derive_credentials("wonderland", qa::as_bytes("alice-salt"), 32),
                {"read", "write"}};
  t["root"] = {qa::derive_credentials("toor", qa::as_bytes("r"), 16), {"admin"}};
  return t;
}

// A manager on a hand-driven clock.
struct Fixture {
  // The clock lambda captures a copy of this pointer, so advance() changes the time the manager
  // sees.
  std::shared_ptr<za::AuthManager::Clock::time_point> now =
      std::make_shared<za::AuthManager::Clock::time_point>(za::AuthManager::Clock::now());
  za::AuthManager mgr;

  // now is declared before mgr and so is set first; mgr's clock reads it from the start. The token
  // lifetime defaults to 3600 s.
  explicit Fixture(std::chrono::nanoseconds ttl = 3600s)
      : mgr(table(), ttl, [clock = now] { return *clock; }) {}
  // A negative duration moves the clock back, as the lifetime test does.
  void advance(std::chrono::nanoseconds d) { *now += d; }
};

struct Challenge {
  std::string token;
  std::string server_first;  // decoded
  // client_final_message takes the base64 form, so it is kept as it was received.
  std::string server_first_b64;
};

// Splits "SCRAM handshakeToken=T, hash=SHA-256, data=D".
Challenge read_challenge(const std::string& value) {
  // The whole header value must match this form; on a mismatch the test fails and an empty
  // Challenge is returned.
  static const std::regex form("SCRAM handshakeToken=([^,]*), hash=SHA-256, data=(.*)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(value, m, form)) << value;
  // m is empty when the match fails, so its groups are never read.
  if (m.empty()) return {};
  // The data group is decoded with unb64, which fails the test if it is not valid base64.
  return {m[1].str(), unb64(m[2].str()), m[2].str()};
}

struct Login {
  std::string handshake_token;
  std::string client_final_b64;
  // The server signature the client computed, which the final answer's "v=" value must carry.
  qa::Bytes expected_signature;
};

// Runs the HELLO step and builds the client's final message, but does not send it; the caller
// passes it to handle_scram. Failures are recorded as test failures, and the function still
// returns.
Login start_login(const za::AuthManager& mgr, const std::string& name,
                  const std::string& password) {
  auto first = qa::client_first_message(name);
  auto answer = mgr.handle_hello(name, first.message_b64);
  EXPECT_TRUE(answer.has_value());
  auto ch = read_challenge(*answer);
  // The final message is built from the client nonce and the server-first text, so it fits only
  // the handshake that produced them.
  auto fin = qa::client_final_message(password, first.client_nonce, ch.server_first_b64, name);
  EXPECT_TRUE(fin.has_value());
  return {ch.token, fin->message_b64, fin->server_signature};
}

}  // namespace

TEST(AuthManager, ConstructorsAndLoaders) {
  auto e = za::AuthManager::empty();
  EXPECT_FALSE(e.is_enabled());
  EXPECT_EQ(e.token_ttl(), 3600s);
  auto bad = za::AuthManager::from_toml_str("[nothing]\n");
  ASSERT_FALSE(bad.has_value());
  // A table without a [users] section fails with the same error as loading the users directly.
  EXPECT_EQ(bad.error(), za::users::load_users_from_str("[nothing]\n").error());
  auto missing = za::AuthManager::from_toml("/nonexistent/users.toml");
  ASSERT_FALSE(missing.has_value());
  // A missing file's error starts with "failed to read " and the path.
  EXPECT_TRUE(missing.error().starts_with("failed to read /nonexistent/users.toml: "));
  auto ok = za::AuthManager::from_toml_str("[users]\nbob = { password_hash = \"AA==:1:AA==:AA==\", role = \"viewer\" }\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->is_enabled());
  EXPECT_EQ(ok->token_ttl(), 3600s);
  // An empty [users] table loads but leaves the manager disabled.
  EXPECT_FALSE(za::AuthManager::from_toml_str("[users]\n")->is_enabled());
}

// Two HELLOs with identical client data still get distinct UUID tokens and distinct server nonces.
TEST(AuthManager, HelloForListedUser) {
  Fixture f;
  auto first = qa::client_first_message("alice");
  auto a = read_challenge(f.mgr.handle_hello("alice", first.message_b64).value());
  auto b = read_challenge(f.mgr.handle_hello("alice", first.message_b64).value());
  EXPECT_TRUE(std::regex_match(a.token, kUuid)) << a.token;
  EXPECT_NE(a.token, b.token);
  const std::string salt = qa::base64_encode(qa::as_bytes("alice-salt"));
  // "r=" + client nonce + 24 characters of the server's, then salt and count.
  auto server_share = [&](const std::string& text) {
    const std::string head = "r=" + first.client_nonce;
    EXPECT_TRUE(text.starts_with(head)) << text;
    std::string rest = text.substr(head.size());
    std::smatch m;
    // i=32 is the first user's iteration count from table().
    EXPECT_TRUE(std::regex_match(rest, m, std::regex("([A-Za-z0-9+/]{24}),s=(.*),i=32"))) << text;
    EXPECT_EQ(m[2].str(), salt);
    return m[1].str();
  };
  EXPECT_NE(server_share(a.server_first), server_share(b.server_first));
}

TEST(AuthManager, HelloWithoutDataAndWithBadData) {
  Fixture f;
  // Without client data, the whole nonce is 48 base64 characters.
  auto ch = read_challenge(f.mgr.handle_hello("alice", std::nullopt).value());
  EXPECT_TRUE(std::regex_match(ch.server_first,
                               std::regex("r=[A-Za-z0-9+/]{48},s=.*,i=32")))
      << ch.server_first;
  auto bad = f.mgr.handle_hello("alice", b64("y,,n=alice,r=x"));
  ASSERT_FALSE(bad.has_value());
  // The data decodes, but the header check fails; the reason is nested after "invalid client-first
  // data: ".
  EXPECT_EQ(bad.error(),
            "invalid client-first data: handshake failed: missing GS2 header in client-first");
  // "@@@@" is not base64, so decoding fails first.
  auto bad64 = f.mgr.handle_hello("alice", "@@@@");
  ASSERT_FALSE(bad64.has_value());
  EXPECT_TRUE(bad64.error().starts_with("invalid client-first data: base64 decode error: "));
}

// An unknown name still gets a challenge. Its salt stays the same for that name within one
// manager, and differs between names and between managers.
TEST(AuthManager, DecoyForUnknownNames) {
  Fixture f;
  auto salt_of = [&](const std::string& name) {
    auto ch = read_challenge(f.mgr.handle_hello(name, std::nullopt).value());
    std::smatch m;
    // The table's users have 32 and 16 iterations and salts of 10 and 1
    // bytes: the decoy takes the larger of the tied counts and lengths.
    EXPECT_TRUE(std::regex_match(ch.server_first, m, std::regex("r=[^,]+,s=([^,]*),i=32")))
        << ch.server_first;
    return m.empty() ? std::string() : m[1].str();
  };
  std::string s1 = salt_of("mallory");
  // 16 base64 characters encode 10 bytes, the larger of the two salts.
  EXPECT_EQ(s1.size(), 16u);
  EXPECT_EQ(salt_of("mallory"), s1);
  EXPECT_NE(salt_of("eve"), s1);
  // Another manager, other salts.
  Fixture g;
  auto ch = read_challenge(g.mgr.handle_hello("mallory", std::nullopt).value());
  // The second manager's challenge for the same name does not contain the first manager's salt.
  EXPECT_EQ(ch.server_first.find(s1), std::string::npos);

  // No password gets an unknown name in, the empty one included.
  for (std::string pw : {"", "guess"}) {
    // The empty password is tried too, and it fails with the same message as a wrong password.
    auto login = start_login(f.mgr, "mallory", pw);
    auto r = f.mgr.handle_scram(login.handshake_token, login.client_final_b64);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "SCRAM verification failed: invalid credentials");
  }
}

// An unknown name must not stand out by its numbers: the decoy takes the
// iteration count and salt length most users of the table have.
TEST(AuthManager, DecoyLooksLikeTheTablesUsers) {
  auto user = [](uint32_t iterations, size_t salt_len) {
    return za::users::UserRecord{
        qa::derive_credentials("pw", qa::as_bytes(std::string(salt_len, 's')), iterations), {"read"}};
  };
  // Worked numbers: an empty table gives 100000 iterations and a 32-byte salt, which is 44
  // characters. A 16-byte salt gives 24 and a 48-byte salt gives 64. A 2000-byte salt is held to
  // 256 bytes, which is 344 characters. Two users at 4096/16 outvote one at 10/40.
  struct Case {
    std::vector<std::pair<uint32_t, size_t>> users;  // (iterations, salt bytes)
    std::string iterations;
    size_t salt_b64;
  } cases[] = {
      {{}, "100000", 44},
      {{{4096, 16}}, "4096", 24},
      {{{4096, 16}, {4096, 16}, {10, 40}}, "4096", 24},
      {{{5, 48}, {7, 48}}, "7", 64},  // ties: the larger count
      {{{5, 2000}}, "5", 344},        // long salts mimicked up to 256 bytes
  };
  for (const auto& c : cases) {
    za::users::UserTable t;
    for (size_t i = 0; i < c.users.size(); ++i)
      t["u" + std::to_string(i)] = user(c.users[i].first, c.users[i].second);
    // Built with two arguments, without the hand-driven clock.
    za::AuthManager mgr(std::move(t), 3600s);
    auto ch = read_challenge(mgr.handle_hello("nobody", std::nullopt).value());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ch.server_first, m, std::regex("r=[^,]+,s=([^,]*),i=(\\d+)")))
        << ch.server_first;
    EXPECT_EQ(m[2].str(), c.iterations);
    EXPECT_EQ(m[1].str().size(), c.salt_b64);
  }
}

// Abandoned first steps cannot pile up: the table is capped, the oldest
// entries go first, and expired ones are swept as new ones arrive.
TEST(AuthManager, PendingHandshakesAreCappedAndSwept) {
  Fixture f;
  // Two handshakes 1 s apart, followed by 50 more HELLOs than the cap, push both of them out.
  auto kept = start_login(f.mgr, "alice", "wonderland");
  f.advance(1s);
  auto newer = start_login(f.mgr, "alice", "wonderland");
  for (size_t i = 0; i < za::AuthManager::kMaxPendingHandshakes + 50; ++i)
    ASSERT_TRUE(f.mgr.handle_hello("ghost", std::nullopt).has_value());
  // The count stays at the cap and never goes above it.
  EXPECT_EQ(f.mgr.pending_handshakes(), za::AuthManager::kMaxPendingHandshakes);
  // The oldest were dropped to make room.
  EXPECT_EQ(f.mgr.handle_scram(kept.handshake_token, kept.client_final_b64).error(),
            "invalid or expired handshake token");
  EXPECT_EQ(f.mgr.handle_scram(newer.handshake_token, newer.client_final_b64).error(),
            "invalid or expired handshake token");
  // A fresh login still works while the table is full.
  auto fresh = start_login(f.mgr, "alice", "wonderland");
  EXPECT_TRUE(f.mgr.handle_scram(fresh.handshake_token, fresh.client_final_b64).has_value());
  // The fresh HELLO pushed out one more entry, and completing it removed its own, so one slot
  // stays free.
  EXPECT_EQ(f.mgr.pending_handshakes(), za::AuthManager::kMaxPendingHandshakes - 1);
  // After a minute one HELLO sweeps them all.
  f.advance(60s);
  auto late = start_login(f.mgr, "alice", "wonderland");
  // The new HELLO removed every entry at least 60 s old, leaving only its own.
  EXPECT_EQ(f.mgr.pending_handshakes(), 1u);
  EXPECT_TRUE(f.mgr.handle_scram(late.handshake_token, late.client_final_b64).has_value());
  // Completing a handshake removes it from the table.
  EXPECT_EQ(f.mgr.pending_handshakes(), 0u);
}

TEST(AuthManager, SuccessfulLoginIssuesToken) {
  Fixture f;
  auto login = start_login(f.mgr, "alice", "wonderland");
  auto r = f.mgr.handle_scram(login.handshake_token, login.client_final_b64);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::regex_match(r->auth_token, kUuid));
  const std::string prefix = "authToken=" + r->auth_token + ", data=";
  ASSERT_TRUE(r->auth_info.starts_with(prefix)) << r->auth_info;
  std::string v = unb64(r->auth_info.substr(prefix.size()));
  // The data decodes to "v=" plus the base64 of the signature: 2 + 44 = 46 characters.
  ASSERT_EQ(v.size(), 46u);
  EXPECT_EQ(v.substr(0, 2), "v=");
  EXPECT_EQ(v.substr(2), qa::base64_encode(qa::as_bytes(login.expected_signature)));
  // The header grammar reads the token form back.
  auto parsed = qa::parse_auth_header("BEARER authToken=" + r->auth_token).value();
  // The token from the answer reads back through the BEARER header grammar unchanged.
  EXPECT_EQ(std::get<qa::BearerHeader>(parsed).auth_token, r->auth_token);

  auto who = f.mgr.validate_token(r->auth_token);
  ASSERT_TRUE(who.has_value());
  // The token maps back to the user name and the permissions from the table.
  EXPECT_EQ(*who, (za::AuthUser{"alice", {"read", "write"}}));
  // The handshake is used up.
  auto again = f.mgr.handle_scram(login.handshake_token, login.client_final_b64);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "invalid or expired handshake token");
}

TEST(AuthManager, FailedScramSteps) {
  Fixture f;
  // A token that was never issued gives the same message as one that expired.
  EXPECT_EQ(f.mgr.handle_scram("never-issued", "x").error(), "invalid or expired handshake token");
  auto wrong = start_login(f.mgr, "alice", "rabbit");
  EXPECT_EQ(f.mgr.handle_scram(wrong.handshake_token, wrong.client_final_b64).error(),
            "SCRAM verification failed: invalid credentials");
  // No retry with the right proof on a spent handshake.
  EXPECT_EQ(f.mgr.handle_scram(wrong.handshake_token, wrong.client_final_b64).error(),
            "invalid or expired handshake token");
  auto login = start_login(f.mgr, "alice", "wonderland");
  auto msg = unb64(login.client_final_b64);
  auto tampered = msg;
  // Flipping one bit of the first nonce character makes the nonce differ from the one issued.
  tampered[msg.find("r=") + 2] ^= 1;
  EXPECT_EQ(f.mgr.handle_scram(login.handshake_token, b64(tampered)).error(),
            "SCRAM verification failed: handshake failed: nonce mismatch");
}

TEST(AuthManager, HandshakeAge) {
  Fixture f;
  // Exactly 60 s still passes.
  auto on_time = start_login(f.mgr, "alice", "wonderland");
  f.advance(60s);
  // The age limit on handle_scram is inclusive.
  EXPECT_TRUE(f.mgr.handle_scram(on_time.handshake_token, on_time.client_final_b64).has_value());
  // 61 s with no HELLO in between: expired, and removed.
  auto late = start_login(f.mgr, "alice", "wonderland");
  f.advance(61s);
  // The first try after expiry reports the expiry and removes the entry, so the retry below reads
  // it as unknown.
  EXPECT_EQ(f.mgr.handle_scram(late.handshake_token, late.client_final_b64).error(),
            "handshake token expired");
  EXPECT_EQ(f.mgr.handle_scram(late.handshake_token, late.client_final_b64).error(),
            "invalid or expired handshake token");
  // A HELLO prunes handshakes of 60 s and more.
  auto pruned = start_login(f.mgr, "alice", "wonderland");
  f.advance(60s);
  // Any HELLO prunes, here one for the other user. The pruned handshake then reads as unknown, not
  // as expired, even though one exactly 60 s old was accepted above.
  ASSERT_TRUE(f.mgr.handle_hello("root", std::nullopt).has_value());
  EXPECT_EQ(f.mgr.handle_scram(pruned.handshake_token, pruned.client_final_b64).error(),
            "invalid or expired handshake token");
}

TEST(AuthManager, TokenLifetimeAndRevocation) {
  Fixture f(10s);
  auto login = start_login(f.mgr, "root", "toor");
  auto token = f.mgr.handle_scram(login.handshake_token, login.client_final_b64).value().auth_token;
  f.advance(10s);
  EXPECT_TRUE(f.mgr.validate_token(token).has_value());  // exactly the lifetime passes
  // One nanosecond past the lifetime is enough to expire the token.
  f.advance(1ns);
  EXPECT_FALSE(f.mgr.validate_token(token).has_value());
  f.advance(-5s);  // the expired token is gone, not merely hidden
  EXPECT_FALSE(f.mgr.validate_token(token).has_value());

  auto second = start_login(f.mgr, "root", "toor");
  auto t2 = f.mgr.handle_scram(second.handshake_token, second.client_final_b64).value().auth_token;
  // revoke_token returns true only the first time; a second call finds nothing.
  EXPECT_TRUE(f.mgr.revoke_token(t2));
  EXPECT_FALSE(f.mgr.revoke_token(t2));
  EXPECT_FALSE(f.mgr.validate_token(t2).has_value());
  // The empty token never validates.
  EXPECT_FALSE(f.mgr.validate_token("").has_value());

  // With a lifetime of zero, a token is valid only at the instant it is issued and fails 1 ns
  // later.
  Fixture zero(0s);
  auto z = start_login(zero.mgr, "root", "toor");
  auto tz = zero.mgr.handle_scram(z.handshake_token, z.client_final_b64).value().auth_token;
  zero.advance(1ns);
  EXPECT_FALSE(zero.mgr.validate_token(tz).has_value());
}

TEST(AuthManager, RealClockLogin) {
  za::AuthManager mgr(table(), 3600s);
  auto login = start_login(mgr, "alice", "wonderland");
  auto r = mgr.handle_scram(login.handshake_token, login.client_final_b64);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(mgr.validate_token(r->auth_token).has_value());
  // Managers move (the server takes one over from its builder).
  za::AuthManager moved = std::move(mgr);
  // The moved-to manager still holds the tokens issued before the move.
  EXPECT_TRUE(moved.validate_token(r->auth_token).has_value());
}

// "admin" allows any permission. Any other permission must match exactly, case included, so
// "Admin" and "Read" grant nothing.
TEST(AuthManager, CheckPermission) {
  using P = std::vector<std::string>;
  struct Case {
    P perms;
    const char* asked;
    bool allowed;
  };
  const Case cases[] = {
      {{"admin"}, "anything", true}, {{"read"}, "read", true},  {{"read"}, "write", false},
      {{"Read"}, "read", false},     {{}, "read", false},       {{"Admin"}, "read", false},
      {{"read", "write"}, "write", true},
  };
  for (const auto& c : cases) {
    // The user is built from the name "u" and the case's permissions.
    EXPECT_EQ(za::AuthManager::check_permission({"u", c.perms}, c.asked), c.allowed) << c.asked;
  }
}

// Eight threads log in at once against one manager, each sending its own final message to
// handle_scram.
TEST(AuthManager, ConcurrentLogins) {
  za::AuthManager mgr(table(), 3600s);
  std::vector<std::thread> threads;
  std::vector<std::string> tokens(8);
  for (size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] {
      auto login = start_login(mgr, "alice", "wonderland");
      auto r = mgr.handle_scram(login.handshake_token, login.client_final_b64);
      // A failed login leaves its slot as an empty string.
      if (r) tokens[i] = r->auth_token;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(tokens.begin(), tokens.end());
  // A repeated token, or two failed logins, would leave fewer than eight distinct entries.
  EXPECT_EQ(distinct.size(), tokens.size());
  // A single failed login leaves an empty token, which is caught here.
  for (const auto& t : tokens) EXPECT_TRUE(mgr.validate_token(t).has_value());
}
