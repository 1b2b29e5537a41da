// Reading the users file.
#include "zelvane/auth/users.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace zelvane::auth::users {

namespace qa = quillet::auth;

namespace {

// How a value of the wrong type is described in a shape error.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::string:
      return fmt::format("string \"{}\"", n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "value";
  }
}

std::string invalid_type(const toml::node& n, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} for key `{}`", describe(n), expected, key);
}

std::expected<std::string, std::string> read_string(const toml::node& n, std::string_view key) {
  if (const auto* s = n.as_string()) return s->get();
  return std::unexpected(invalid_type(n, "a string", key));
}

std::expected<UserEntry, std::string> read_entry(const std::string& name, const toml::node& n) {
  const std::string where = fmt::format("users.{}", name);
  const auto* t = n.as_table();
  if (t == nullptr) return std::unexpected(invalid_type(n, "struct UserEntry", where));
  UserEntry e;
  const toml::node* hash = t->get("password_hash");
  if (hash == nullptr) {
    return std::unexpected(fmt::format("missing field `password_hash` for key `{}`", where));
  }
  auto h = read_string(*hash, where + ".password_hash");
  if (!h) return std::unexpected(std::move(h.error()));
  e.password_hash = std::move(*h);
  if (const toml::node* role = t->get("role")) {
    auto r = read_string(*role, where + ".role");
    if (!r) return std::unexpected(std::move(r.error()));
    e.role = std::move(*r);
  }
  if (const toml::node* perms = t->get("permissions")) {
    const std::string key = where + ".permissions";
    const auto* arr = perms->as_array();
    if (arr == nullptr) return std::unexpected(invalid_type(*perms, "a sequence", key));
    std::vector<std::string> list;
    for (const toml::node& item : *arr) {
      auto s = read_string(item, key);
      if (!s) return std::unexpected(std::move(s.error()));
      list.push_back(std::move(*s));
    }
    e.permissions = std::move(list);
  }
  return e;
}

// The shape check of the whole file; the message goes after "TOML parse error: ".
std::expected<UserConfig, std::string> read_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    const auto& at = err.source().begin;
    return std::unexpected(
        fmt::format("{} at line {}, column {}", err.description(), at.line, at.column));
  } catch (const std::exception& err) {
    return std::unexpected(std::string(err.what()));
  }
  const toml::node* users = root.get("users");
  if (users == nullptr) return std::unexpected(std::string("missing field `users`"));
  const auto* table = users->as_table();
  if (table == nullptr) return std::unexpected(invalid_type(*users, "a map", "users"));
  UserConfig config;
  for (const auto& [key, node] : *table) {
    std::string name(key.str());
    auto entry = read_entry(name, node);
    if (!entry) return std::unexpected(std::move(entry.error()));
    config.users.emplace(std::move(name), std::move(*entry));
  }
  return config;
}

}  // namespace

std::expected<UserTable, std::string> load_users_from_toml(std::string_view path) {
  const std::string p(path);
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("failed to read {}: {}", path, reason));
  };
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::system_category().message(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(std::system_category().message(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!qa::check_utf8(text)) return fail("stream did not contain valid UTF-8");
  return load_users_from_str(text);
}

std::expected<UserTable, std::string> load_users_from_str(std::string_view text) {
  auto config = read_config(text);
  if (!config) return std::unexpected(fmt::format("TOML parse error: {}", config.error()));
  UserTable table;
  for (auto& [name, entry] : config->users) {
    auto cred = parse_password_hash(entry.password_hash);
    if (!cred) return std::unexpected(std::move(cred.error()));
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

std::expected<qa::ScramCredentials, std::string> parse_password_hash(std::string_view value) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t colon = value.find(':');
    fields.push_back(value.substr(0, colon));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  if (fields.size() != 4) {
    return std::unexpected(
        fmt::format("expected 4 colon-separated fields, got {}", fields.size()));
  }
  auto salt = qa::base64_decode(fields[0]);
  if (!salt) return std::unexpected(fmt::format("invalid base64 salt: {}", salt.error()));
  auto iterations = qa::parse_u32(fields[1]);
  if (!iterations) {
    return std::unexpected(fmt::format("invalid iterations: {}", iterations.error()));
  }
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

std::optional<Role> builtin_role(std::string_view name) {
  if (name == "admin") return admin_role();
  if (name == "operator") return operator_role();
  if (name == "viewer") return viewer_role();
  return std::nullopt;
}

}  // namespace zelvane::auth::users
