// Reading the users file.
#include "zelvane/auth/users.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "toml_read.hpp"

namespace zelvane::auth::users {

namespace qa = quillet::auth;

namespace {

// The file holds secrets: shape errors name a value's type, never the value.
constexpr auto kEcho = toml_read::Echo::TypeOnly;

// Turns one `[users.<name>]` table into a UserEntry and stops at the first problem. The entry must
// be a table with a string `password_hash`. It may also hold a string `role` and an array of
// strings `permissions`. Error keys are built from `where`, so the name `ops` gives
// `users.ops.password_hash`.
std::expected<UserEntry, std::string> read_entry(const std::string& name, const toml::node& n) {
  const std::string where = fmt::format("users.{}", name);
  const auto* t = n.as_table();
  if (t == nullptr) return std::unexpected(toml_read::invalid_type(n, "struct UserEntry", where, kEcho));
  UserEntry e;
  const toml::node* hash = t->get("password_hash");
  if (hash == nullptr) {
    return std::unexpected(fmt::format("missing field `password_hash` for key `{}`", where));
  }
  auto h = toml_read::read_string(*hash, where + ".password_hash", kEcho);
  if (!h) return std::unexpected(std::move(h.error()));
  e.password_hash = std::move(*h);
  if (const toml::node* role = t->get("role")) {
    auto r = toml_read::read_string(*role, where + ".role", kEcho);
    if (!r) return std::unexpected(std::move(r.error()));
    e.role = std::move(*r);
  }
  if (const toml::node* perms = t->get("permissions")) {
    const std::string key = where + ".permissions";
    const auto* arr = perms->as_array();
    if (arr == nullptr) return std::unexpected(toml_read::invalid_type(*perms, "a sequence", key, kEcho));
    std::vector<std::string> list;
    for (const toml::node& item : *arr) {
      // Every element is reported under the array's own key, with no index, so a non-string
      // element names `users.<name>.permissions`.
      auto s = toml_read::read_string(item, key, kEcho);
      if (!s) return std::unexpected(std::move(s.error()));
      list.push_back(std::move(*s));
    }
    e.permissions = std::move(list);
  }
  return e;
}

// The shape check of the whole file; the message goes after "TOML parse error: ".
std::expected<UserConfig, std::string> read_config(std::string_view text) {
  auto parsed = toml_read::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const toml::table& root = *parsed;
  const toml::node* users = root.get("users");
  // A broken entry stops the whole read; the first failing entry rejects the file, so a partly
  // read config is never returned.
  if (users == nullptr) return std::unexpected(std::string("missing field `users`"));
  const auto* table = users->as_table();
  if (table == nullptr) return std::unexpected(toml_read::invalid_type(*users, "a map", "users", kEcho));
  UserConfig config;
  // Each key under `users` becomes one entry, read in table order and stored under its key.
  for (const auto& [key, node] : *table) {
    std::string name(key.str());
    auto entry = read_entry(name, node);
    if (!entry) return std::unexpected(std::move(entry.error()));
    config.users.emplace(std::move(name), std::move(*entry));
  }
  return config;
}

}  // namespace

// Reads the whole file and passes its text to load_users_from_str. A read failure is returned as
// it is, without the "TOML parse error: " prefix.
std::expected<UserTable, std::string> load_users_from_toml(std::string_view path) {
  auto text = toml_read::read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return load_users_from_str(*text);
}

std::expected<UserTable, std::string> load_users_from_str(std::string_view text) {
  auto config = read_config(text);
  // Only shape errors get the prefix; a bad password hash below is returned with its own message.
  if (!config) return std::unexpected(fmt::format("TOML parse error: {}", config.error()));
  UserTable table;
  for (auto& [name, entry] : config->users) {
    auto cred = parse_password_hash(entry.password_hash);
    if (!cred) return std::unexpected(std::move(cred.error()));
    // An explicit `permissions` list wins when present, even an empty one. Otherwise a built-in
    // role supplies the list. An unknown role name, or neither field, gives an empty list.
    std::vector<std::string> permissions;
    if (entry.permissions) {
      permissions = std::move(*entry.permissions);
    } else if (entry.role) {
      if (auto role = builtin_role(*entry.role)) permissions = std::move(role->permissions);
    }
    table.emplace(name, UserRecord{std::move(*cred), std::move(permissions)});
  }
  return table;
}

// Expects `salt:iterations:stored_key:server_key`, with the salt and both keys in base64. The
// split keeps empty fields, so "a:b:c:d" gives 4 fields, "a:b:c:d:" gives 5 and an empty string
// gives 1. Any count but 4 fails before any decoding.
std::expected<qa::ScramCredentials, std::string> parse_password_hash(std::string_view value) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t colon = value.find(':');
    fields.push_back(value.substr(0, colon));
    // The last field is whatever follows the final colon; substr with npos takes the rest.
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  if (fields.size() != 4) {
    return std::unexpected(
        fmt::format("expected 4 colon-separated fields, got {}", fields.size()));
  }
  auto salt = qa::base64_decode(fields[0]);
  if (!salt) return std::unexpected(fmt::format("invalid base64 salt: {}", salt.error()));
  // The iteration count must parse as an unsigned 32-bit number.
  auto iterations = qa::parse_u32(fields[1]);
  if (!iterations) {
    return std::unexpected(fmt::format("invalid iterations: {}", iterations.error()));
  }
  // Both keys go through base64_decode_secret, while the salt uses base64_decode.
  auto stored = qa::base64_decode_secret(fields[2]);
  if (!stored) {
    return std::unexpected(fmt::format("invalid base64 stored_key: {}", stored.error()));
  }
  auto server = qa::base64_decode_secret(fields[3]);
  if (!server) {
    return std::unexpected(fmt::format("invalid base64 server_key: {}", server.error()));
  }
  return qa::ScramCredentials{std::move(*salt), std::move(*stored), std::move(*server),
                              *iterations};
}

Role admin_role() { return Role{"admin", {"read", "write", "admin"}}; }
Role operator_role() { return Role{"operator", {"read", "write"}}; }
Role viewer_role() { return Role{"viewer", {"read"}}; }

// Names match exactly and case-sensitively. Anything else yields none, which load_users_from_str
// turns into an empty permission list.
std::optional<Role> builtin_role(std::string_view name) {
  if (name == "admin") return admin_role();
  if (name == "operator") return operator_role();
  if (name == "viewer") return viewer_role();
  return std::nullopt;
}

}  // namespace zelvane::auth::users
