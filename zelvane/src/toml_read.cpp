#include "toml_read.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "quillet/util/utf8.hpp"

namespace zelvane::toml_read {

namespace {

// How a value of the wrong type is described in a shape error.
std::string describe(const toml::node& n, Echo echo) {
  if (echo == Echo::TypeOnly) {
    switch (n.type()) {
      case toml::node_type::string: return "string";
      case toml::node_type::integer: return "integer";
      case toml::node_type::floating_point: return "floating point";
      case toml::node_type::boolean: return "boolean";
      default: break;
    }
  }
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

}  // namespace

std::string invalid_type(const toml::node& n, std::string_view expected, std::string_view key,
                         Echo echo) {
  return fmt::format("invalid type: {}, expected {} for key `{}`", describe(n, echo), expected,
                     key);
}

std::expected<std::string, std::string> read_string(const toml::node& n, std::string_view key,
                                                    Echo echo) {
  if (const auto* s = n.as_string()) return s->get();
  return std::unexpected(invalid_type(n, "a string", key, echo));
}

namespace {

// The TOML reader bounds nested arrays and inline tables, but not the
// depth of dotted keys and table headers ("[a.a.a...]"), which it builds and
// frees recursively: a few ten thousand segments overflow the stack. Inline
// tables stay on one line, so the depth of any value is at most its table
// header's segments, plus the key segments on its own line, plus the bracket
// nesting; bounding the key dots of every line bounds the whole. Dots in
// strings and comments, and between two digits (numbers, times), are not key
// dots.
constexpr size_t kMaxKeyDotsPerLine = 128;

std::expected<void, std::string> check_key_depth(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t line = 1, dots = 0, i = 0;
  const size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    if (c == '\n') {
      ++line;
      dots = 0;
      ++i;
    } else if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      const bool multi = t.substr(i, 3) == std::string(3, c);
      const std::string_view close = multi ? std::string_view(t.data() + i, 3) : t.substr(i, 1);
      i += close.size();
      while (i < n && t.substr(i, close.size()) != close) {
        if (t[i] == '\\' && c == '"') ++i;  // the escaped character
        else if (t[i] == '\n') ++line;
        ++i;
      }
      i += close.size();
    } else {
      if (c == '.' && !(i > 0 && digit(t[i - 1]) && i + 1 < n && digit(t[i + 1]))) {
        if (++dots > kMaxKeyDotsPerLine) {
          return std::unexpected(fmt::format(
              "keys nested too deeply at line {} (at most {} dotted segments)", line,
              kMaxKeyDotsPerLine));
        }
      }
      ++i;
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_text_file(std::string_view path) {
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
  if (!quillet::util::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

std::expected<toml::table, std::string> parse(std::string_view text) {
  if (auto depth = check_key_depth(text); !depth) return std::unexpected(depth.error());
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& err) {
    const auto& at = err.source().begin;
    return std::unexpected(
        fmt::format("{} at line {}, column {}", err.description(), at.line, at.column));
  } catch (const std::exception& err) {
    return std::unexpected(std::string(err.what()));
  }
}

}  // namespace zelvane::toml_read
