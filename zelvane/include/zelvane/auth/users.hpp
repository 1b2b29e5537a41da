// The users file: a TOML table `users` that maps each user name to its SCRAM
// verifier (`password_hash`) and its permissions, given directly or through a
// built-in role.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <quillet/auth.hpp>

namespace zelvane::auth::users {

// The file as read, before the verifiers are decoded.
struct UserEntry {
  std::string password_hash;
  std::optional<std::string> role;
  std::optional<std::vector<std::string>> permissions;
};
struct UserConfig {
  std::unordered_map<std::string, UserEntry> users;
};

// One loaded user.
struct UserRecord {
  quillet::auth::ScramCredentials credentials;
  std::vector<std::string> permissions;
};

struct Role {
  std::string name;
  std::vector<std::string> permissions;
  friend bool operator==(const Role&, const Role&) = default;
};

using UserTable = std::unordered_map<std::string, UserRecord>;

// Reads the whole file, then as `load_users_from_str`. A read failure gives
// "failed to read {path}: {reason}".
std::expected<UserTable, std::string> load_users_from_toml(std::string_view path);
// "TOML parse error: {}" for text that is not TOML or does not have the
// expected shape; a bad `password_hash` gives that function's text. The load
// yields every user or none.
std::expected<UserTable, std::string> load_users_from_str(std::string_view text);
// "salt:iterations:stored_key:server_key", base64 fields and a decimal count.
std::expected<quillet::auth::ScramCredentials, std::string> parse_password_hash(
    std::string_view value);

// The role of that exact name, or none.
std::optional<Role> builtin_role(std::string_view name);
Role admin_role();
Role operator_role();
Role viewer_role();

}  // namespace zelvane::auth::users
