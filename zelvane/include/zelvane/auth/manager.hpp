// The server's authentication state: the users with their SCRAM verifiers
// and permissions, the logins between their two steps, and the bearer tokens
// issued to users who logged in.
//
// Login: HELLO (`handle_hello`) answers the WWW-Authenticate challenge, SCRAM
// (`handle_scram`) answers with a bearer token and the Authentication-Info
// value; later requests resolve their token with `validate_token`. A manager
// without users stands for authentication switched off.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvane/auth/users.hpp"

namespace zelvane::auth {

// The authenticated caller.
struct AuthUser {
  std::string username;
  std::vector<std::string> permissions;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

class AuthManager {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the monotonic clock; replaceable so that expiry can be tested.
  using NowFn = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kDefaultTokenTtl{3600};
  static constexpr std::chrono::seconds kHandshakeMaxAge{60};
  // The most first login steps waiting for their second; beyond it the
  // oldest is dropped.
  static constexpr size_t kMaxPendingHandshakes = 10000;
  // The decoy's count when the table has no users to take it from.
  static constexpr uint32_t kDecoyIterations = 100000;
  static constexpr std::string_view kHashName = "SHA-256";

  AuthManager(users::UserTable users, std::chrono::nanoseconds token_ttl);
  AuthManager(users::UserTable users, std::chrono::nanoseconds token_ttl, NowFn now);
  // Wipes the secret. A moved-from manager may only be destroyed or
  // assigned to.
  ~AuthManager();
  AuthManager(AuthManager&&) noexcept;
  AuthManager& operator=(AuthManager&&) noexcept;
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // No users, 3600 s tokens.
  static AuthManager empty();
  // The users of a file (or of its text), 3600 s tokens; errors are the
  // users-file texts unchanged.
  static std::expected<AuthManager, std::string> from_toml(std::string_view path);
  static std::expected<AuthManager, std::string> from_toml_str(std::string_view text);

  // The complete WWW-Authenticate value, or
  // "invalid client-first data: {}".
  std::expected<std::string, std::string> handle_hello(
      std::string_view username, std::optional<std::string_view> client_first_b64) const;

  struct ScramAnswer {
    std::string auth_token;
    std::string auth_info;  // the complete Authentication-Info value
  };
  // "invalid or expired handshake token", "handshake token expired" or
  // "SCRAM verification failed: {}".
  std::expected<ScramAnswer, std::string> handle_scram(std::string_view handshake_token,
                                                       std::string_view client_final_b64) const;

  std::optional<AuthUser> validate_token(std::string_view token) const;
  bool revoke_token(std::string_view token) const;
  static bool check_permission(const AuthUser& user, std::string_view permission);

  // The number of first login steps waiting for their second.
  size_t pending_handshakes() const;

  const users::UserTable& users() const;
  bool is_enabled() const { return !users().empty(); }
  std::chrono::nanoseconds token_ttl() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A random version 4 UUID in lower-case hyphenated form.
std::string random_token();

}  // namespace zelvane::auth
