// Connector settings: the domain check, the WebSocket address and the
// federation file's record reader.
#include <fmt/format.h>
#include <toml++/toml.h>

#include "connector/log.hpp"
#include "toml_read.hpp"
#include "quillet/util/utf8.hpp"
#include "quillet/xeto/lexer.hpp"
#include "zelvane/connector.hpp"

namespace zelvane::connector {

namespace detail {

// Returns the registered logger of this name, or on first use creates one that shares the default
// logger's sinks.
std::shared_ptr<spdlog::logger> log() {
  static constexpr const char* kName = "zelvane::connector";
  if (auto existing = spdlog::get(kName)) return existing;
  const auto& sinks = spdlog::default_logger()->sinks();
  auto made = std::make_shared<spdlog::logger>(kName, sinks.begin(), sinks.end());
  // Registration throws when another thread registered the name in between; the catch then returns
  // that thread's logger.
  try {
    spdlog::initialize_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(kName)) return existing;
  }
  // If the name is still not found after the throw, the unregistered logger made here is returned.
  return made;
}

}  // namespace detail

std::expected<void, std::string> ConnectorConfig::validate() const {
  // An absent or empty domain passes.
  if (!domain || domain->empty()) return {};
  const std::string& d = *domain;
  // The length limit counts bytes and is checked before any decoding.
  if (d.size() > kMaxDomainBytes) {
    return std::unexpected(
        fmt::format("domain too long: {} chars (max {})", d.size(), kMaxDomainBytes));
  }
  size_t pos = 0;
  while (pos < d.size()) {
    // Each step decodes one code point at `pos` and advances by its encoded length. Only `-`, `.`,
    // `:`, `_` and alphanumerics are allowed, so `site-1.local` passes and `a b` fails on the
    // space.
    auto cp = quillet::util::decode_utf8(d, pos);
    // Bytes that are no UTF-8 count as invalid characters.
    bool ok = cp.has_value();
    if (ok) {
      char32_t c = cp->cp;
      ok = c == U'-' || c == U'.' || c == U':' || c == U'_' ||
           quillet::xeto::lexer::is_alphanumeric(c);
    }
    if (!ok) return std::unexpected(fmt::format("domain contains invalid characters: {}", d));
    pos += cp->len;
  }
  return {};
}

std::string ConnectorConfig::effective_ws_url() const {
  if (ws_url) return *ws_url;
  std::string out = url;
  static constexpr std::string_view kHttps = "https://";
  static constexpr std::string_view kHttp = "http://";
  if (out.starts_with(kHttps)) {
    out.replace(0, kHttps.size(), "wss://");
  } else if (size_t at = out.find(kHttp); at != std::string::npos) {
    out.replace(at, kHttp.size(), "ws://");
  }
  out += "/ws";
  return out;
}

// ---- the federation file -------------------------------------------------------

namespace {

// This order defines both the table keys and the positions in array form. read_field's indices
// rely on it: 6 is the interval and 10 the domain.
constexpr size_t kFieldCount = 11;
constexpr const char* kFieldNames[kFieldCount] = {
    "name",   "url",               "username",    "password",   "id_prefix", "ws_url",
    "sync_interval_secs", "client_cert", "client_key", "ca_cert",   "domain"};

// The file holds connector passwords: shape errors name a value's type only,
// so that a password typed in the wrong place never reaches an error or a log.
constexpr auto kEcho = toml_read::Echo::TypeOnly;

// TOML integers are signed 64-bit, so a negative value is rejected. A non-integer is reported by
// its type only.
std::expected<uint64_t, std::string> read_u64(const toml::node& n, std::string_view key) {
  if (const auto* i = n.as_integer()) {
    int64_t v = i->get();
    if (v < 0) {
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected u64 for key `{}`", v, key));
    }
    return static_cast<uint64_t>(v);
  }
  return std::unexpected(toml_read::invalid_type(n, "u64", key, kEcho));
}

// Stores the value of field `index` into the config.
std::expected<void, std::string> read_field(ConnectorConfig& c, size_t index,
                                            const toml::node& n, std::string_view key) {
  // Only `sync_interval_secs` is numeric; every other field must be a string.
  if (index == 6) {
    auto v = read_u64(n, key);
    if (!v) return std::unexpected(std::move(v.error()));
    c.sync_interval_secs = *v;
    return {};
  }
  auto s = toml_read::read_string(n, key, kEcho);
  if (!s) return std::unexpected(std::move(s.error()));
  switch (index) {
    case 0: c.name = std::move(*s); break;
    case 1: c.url = std::move(*s); break;
    case 2: c.username = std::move(*s); break;
    case 3: c.password = std::move(*s); break;
    case 4: c.id_prefix = std::move(*s); break;
    case 5: c.ws_url = std::move(*s); break;
    case 7: c.client_cert = std::move(*s); break;
    case 8: c.client_key = std::move(*s); break;
    case 9: c.ca_cert = std::move(*s); break;
    // Index 10, `domain`, is the only one left for the default branch.
    default: c.domain = std::move(*s); break;
  }
  return {};
}

// Accepts a table keyed by field name, or an array listing the values in kFieldNames order. In
// table form any subset of fields is read, but the first four (name, url, username and password)
// are required.
std::expected<ConnectorConfig, std::string> read_entry(std::string_view key,
                                                       const toml::node& n) {
  const std::string where = fmt::format("connectors.{}", key);
  ConnectorConfig c;
  if (const auto* t = n.as_table()) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (const toml::node* v = t->get(kFieldNames[i])) {
        auto r = read_field(c, i, *v, fmt::format("{}.{}", where, kFieldNames[i]));
        if (!r) return std::unexpected(std::move(r.error()));
      }
    }
    for (size_t i = 0; i < 4; ++i) {
      if (!t->contains(kFieldNames[i])) {
        return std::unexpected(
            fmt::format("missing field `{}` for key `{}`", kFieldNames[i], where));
      }
    }
    return c;
  }
  if (const auto* a = n.as_array()) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      // Elements are read before the length is checked, so a wrong type in an early element is
      // reported ahead of a wrong length. An array of any length but 11 fails.
      if (i >= a->size()) break;
      auto r = read_field(c, i, *a->get(i), fmt::format("{}[{}]", where, i));
      if (!r) return std::unexpected(std::move(r.error()));
    }
    if (a->size() != kFieldCount) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct ConnectorConfig with 11 elements for key `{}`",
          a->size(), where));
    }
    return c;
  }
  return std::unexpected(toml_read::invalid_type(n, "struct ConnectorConfig", where, kEcho));
}

}  // namespace

std::expected<FederationToml, std::string> parse_federation_toml(std::string_view text) {
  auto parsed = toml_read::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const toml::table& root = *parsed;
  const toml::node* connectors = root.get("connectors");
  if (connectors == nullptr) return std::unexpected(std::string("missing field `connectors`"));
  const auto* table = connectors->as_table();
  if (table == nullptr) return std::unexpected(toml_read::invalid_type(*connectors, "a map", "connectors", kEcho));
  FederationToml out;
  // Entries are read in table order, each stored under its table key. The first failing entry
  // rejects the whole file.
  for (const auto& [key, node] : *table) {
    auto entry = read_entry(key.str(), node);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.connectors.insert_or_assign(std::string(key.str()), std::move(*entry));
  }
  return out;
}

}  // namespace zelvane::connector
