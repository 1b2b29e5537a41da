// The server side of the login, bearer tokens and permissions.
#include "zelvane/auth/manager.hpp"

#include <openssl/rand.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

namespace zelvane::auth {

namespace qa = quillet::auth;

namespace {

// Heterogeneous lookup by string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// What the verifiers of the table look like: the most common iteration
// count and salt length among its users (ties go to the larger), so that a
// decoy cannot be told from a real user by its numbers.
struct DecoyShape {
  uint32_t iterations = AuthManager::kDecoyIterations;
  size_t salt_len = 32;
};

DecoyShape decoy_shape(const users::UserTable& users) {
  if (users.empty()) return {};
  std::map<uint32_t, size_t> counts;
  std::map<size_t, size_t> lens;
  for (const auto& [name, rec] : users) {
    ++counts[rec.credentials.iterations];
    ++lens[rec.credentials.salt.size()];
  }
  auto most = [](const auto& m) {
    auto best = m.begin();
    for (auto it = m.begin(); it != m.end(); ++it)
      if (it->second >= best->second) best = it;
    return best->first;
  };
  // Salts longer than this are not mimicked (nothing sensible uses them).
  constexpr size_t kMaxSalt = 256;
  return DecoyShape{most(counts), std::min(most(lens), kMaxSalt)};
}

qa::ScramCredentials decoy_verifier(const qa::SecretBytes& secret, std::string_view name,
                                    const DecoyShape& shape) {
  auto keyed = [&](std::string_view label) {
    std::string input = fmt::format("{}\n{}", label, name);
    qa::Bytes mac = qa::hmac_sha256(qa::as_bytes(secret), qa::as_bytes(input));
    qa::SecretBytes out(mac.begin(), mac.end());
    qa::wipe(mac.data(), mac.size());
    return out;
  };
  qa::ScramCredentials c;
  // The salt: HMAC of the name, then of numbered labels for any length
  // beyond one block, cut to the table's usual length.
  c.salt = qa::hmac_sha256(qa::as_bytes(secret), qa::as_bytes(name));
  for (int block = 1; c.salt.size() < shape.salt_len; ++block) {
    std::string input = fmt::format("decoy salt {}\n{}", block, name);
    qa::Bytes more = qa::hmac_sha256(qa::as_bytes(secret), qa::as_bytes(input));
    c.salt.insert(c.salt.end(), more.begin(), more.end());
  }
  c.salt.resize(shape.salt_len);
  c.stored_key = keyed("decoy stored key");
  c.server_key = keyed("decoy server key");
  c.iterations = shape.iterations;
  return c;
}

}  // namespace

struct AuthManager::State {
  qa::SecretBytes secret;
  users::UserTable users;
  std::chrono::nanoseconds token_ttl;
  NowFn now;
  DecoyShape decoy;
  mutable std::shared_mutex handshakes_lock;
  // Pending first steps, oldest first (times only rise along the list),
  // with an index by token: expiry pops from the front and the cap drops
  // the oldest, so a HELLO costs the same however many are pending.
  struct Pending {
    std::string token;
    qa::ScramHandshake handshake;
    Clock::time_point started;
  };
  mutable std::list<Pending> pending;
  mutable TextMap<std::list<Pending>::iterator> handshakes;
  mutable std::shared_mutex tokens_lock;
  mutable TextMap<std::pair<AuthUser, Clock::time_point>> tokens;
};

std::string random_token() {
  // The generator draws from the operating system; one per thread, as a
  // generator object is not safe to share.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

AuthManager::AuthManager(users::UserTable users, std::chrono::nanoseconds token_ttl)
    : AuthManager(std::move(users), token_ttl, [] { return Clock::now(); }) {}

AuthManager::AuthManager(users::UserTable users, std::chrono::nanoseconds token_ttl, NowFn now)
    : state_(std::make_unique<State>()) {
  state_->secret.resize(32);
  if (RAND_bytes(state_->secret.data(), 32) != 1) {
    std::random_device os;
    for (auto& b : state_->secret) b = static_cast<uint8_t>(os());
  }
  state_->users = std::move(users);
  state_->decoy = decoy_shape(state_->users);
  state_->token_ttl = token_ttl;
  state_->now = std::move(now);
}

// The secret sits in wiping storage and the credentials wipe their keys, so
// releasing the state zeroes all key material.
AuthManager::~AuthManager() = default;
AuthManager::AuthManager(AuthManager&&) noexcept = default;
AuthManager& AuthManager::operator=(AuthManager&&) noexcept = default;

AuthManager AuthManager::empty() { return AuthManager(users::UserTable{}, kDefaultTokenTtl); }

std::expected<AuthManager, std::string> AuthManager::from_toml(std::string_view path) {
  auto table = users::load_users_from_toml(path);
  if (!table) return std::unexpected(std::move(table.error()));
  return AuthManager(std::move(*table), kDefaultTokenTtl);
}

std::expected<AuthManager, std::string> AuthManager::from_toml_str(std::string_view text) {
  auto table = users::load_users_from_str(text);
  if (!table) return std::unexpected(std::move(table.error()));
  return AuthManager(std::move(*table), kDefaultTokenTtl);
}

const users::UserTable& AuthManager::users() const { return state_->users; }

size_t AuthManager::pending_handshakes() const {
  std::shared_lock lock(state_->handshakes_lock);
  return state_->handshakes.size();
}
std::chrono::nanoseconds AuthManager::token_ttl() const { return state_->token_ttl; }

std::expected<std::string, std::string> AuthManager::handle_hello(
    std::string_view username, std::optional<std::string_view> client_first_b64) const {
  State& s = *state_;
  // A name outside the table gets a verifier of the same form, with a salt
  // that stays the same for the name as long as this manager lives, so the
  // answer does not tell which names exist. Its keys come from the secret by
  // HMAC rather than from a PBKDF2 run: no login can succeed for such a name,
  // and a slow derivation here would both give unknown names away by timing
  // and let anyone spend the server's CPU without credentials.
  qa::ScramCredentials verifier;
  if (auto it = s.users.find(std::string(username)); it != s.users.end()) {
    verifier = it->second.credentials;
  } else {
    verifier = decoy_verifier(s.secret, username, s.decoy);
  }

  std::string client_nonce;
  if (client_first_b64) {
    auto nonce = qa::extract_client_nonce(*client_first_b64);
    if (!nonce) {
      return std::unexpected(
          fmt::format("invalid client-first data: {}", nonce.error().to_string()));
    }
    client_nonce = std::move(*nonce);
  } else {
    client_nonce = qa::generate_nonce();
  }

  auto first = qa::server_first_message(username, client_nonce, verifier);

  std::string token = random_token();
  std::string answer = qa::format_www_authenticate(token, kHashName, first.message_b64);
  {
    std::unique_lock lock(s.handshakes_lock);
    const auto now = s.now();
    // Handshakes of 60 s and more are of no further use.
    while (!s.pending.empty() && now - s.pending.front().started >= kHandshakeMaxAge) {
      s.handshakes.erase(s.pending.front().token);
      s.pending.pop_front();
    }
    while (s.pending.size() >= kMaxPendingHandshakes) {
      s.handshakes.erase(s.pending.front().token);
      s.pending.pop_front();
    }
    // A clock read that went backwards must not break the order of the list.
    const auto started = s.pending.empty() ? now : std::max(now, s.pending.back().started);
    s.pending.push_back(State::Pending{token, std::move(first.handshake), started});
    auto last = std::prev(s.pending.end());
    if (auto [it, fresh] = s.handshakes.try_emplace(last->token, last); !fresh) {
      s.pending.erase(it->second);  // a repeated token replaces the older entry
      it->second = last;
    }
  }
  return answer;
}

std::expected<AuthManager::ScramAnswer, std::string> AuthManager::handle_scram(
    std::string_view handshake_token, std::string_view client_final_b64) const {
  State& s = *state_;
  std::optional<std::pair<qa::ScramHandshake, Clock::time_point>> entry;
  {
    std::unique_lock lock(s.handshakes_lock);
    auto it = s.handshakes.find(handshake_token);
    if (it != s.handshakes.end()) {
      entry.emplace(std::move(it->second->handshake), it->second->started);
      s.pending.erase(it->second);
      s.handshakes.erase(it);
    }
  }
  if (!entry) return std::unexpected(std::string("invalid or expired handshake token"));
  // Used up from here on, whatever the outcome.
  if (s.now() - entry->second > kHandshakeMaxAge) {
    return std::unexpected(std::string("handshake token expired"));
  }
  const qa::ScramHandshake& hs = entry->first;
  auto signature = qa::server_verify_final(hs, client_final_b64);
  if (!signature) {
    return std::unexpected(
        fmt::format("SCRAM verification failed: {}", signature.error().to_string()));
  }
  auto user = s.users.find(hs.username);
  if (user == s.users.end()) {
    return std::unexpected(fmt::format("SCRAM verification failed: {}",
                                       qa::AuthError::invalid_credentials().to_string()));
  }
  std::string token = random_token();
  AuthUser who{hs.username, user->second.permissions};
  {
    std::unique_lock lock(s.tokens_lock);
    s.tokens.insert_or_assign(token, std::make_pair(std::move(who), s.now()));
  }
  std::string v = "v=" + qa::base64_encode(qa::as_bytes(*signature));
  std::string data = qa::base64_encode(qa::as_bytes(v));
  std::string info = qa::format_auth_info(token, data);
  return ScramAnswer{std::move(token), std::move(info)};
}

std::optional<AuthUser> AuthManager::validate_token(std::string_view token) const {
  State& s = *state_;
  std::unique_lock lock(s.tokens_lock);
  auto it = s.tokens.find(token);
  if (it == s.tokens.end()) return std::nullopt;
  if (s.now() - it->second.second > s.token_ttl) {
    s.tokens.erase(it);
    return std::nullopt;
  }
  return it->second.first;
}

bool AuthManager::revoke_token(std::string_view token) const {
  State& s = *state_;
  std::unique_lock lock(s.tokens_lock);
  auto it = s.tokens.find(token);
  if (it == s.tokens.end()) return false;
  s.tokens.erase(it);
  return true;
}

bool AuthManager::check_permission(const AuthUser& user, std::string_view permission) {
  for (const auto& p : user.permissions) {
    if (p == "admin" || p == permission) return true;
  }
  return false;
}

}  // namespace zelvane::auth
