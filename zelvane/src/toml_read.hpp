// Reading the server's TOML files (users, federation): parsing with the
// nesting guard, and the shape errors both files report.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace zelvane::toml_read {

// The whole text of a configuration file, which must be UTF-8.  Errors read
// "failed to read {path}: {reason}".
std::expected<std::string, std::string> read_text_file(std::string_view path);

// Parses a whole TOML text.  Errors: the reader's description with line and
// column, or the nesting guard's message.
std::expected<toml::table, std::string> parse(std::string_view text);

// Whether a shape error quotes the offending value: a file that holds
// secrets (the users file) names only the value's type, so that a secret
// typed in the wrong place never reaches an error text or a log.
enum class Echo : bool { Value = true, TypeOnly = false };

// "invalid type: {}, expected {} for key `{}`".
std::string invalid_type(const toml::node& n, std::string_view expected, std::string_view key,
                         Echo echo = Echo::Value);

// A string value, else the invalid-type error.
std::expected<std::string, std::string> read_string(const toml::node& n, std::string_view key,
                                                    Echo echo = Echo::Value);

}  // namespace zelvane::toml_read
