// Connector settings: the federation file's reader, the domain check and the
// WebSocket address.
#include <gtest/gtest.h>

#include "zelvane/connector.hpp"
#include "zelvane/federation.hpp"

namespace {

using zelvane::connector::ConnectorConfig;
using zelvane::connector::parse_federation_toml;
using zelvane::federation::Federation;

// One file uses all three forms: a standard table with every field, an inline table with only the
// required fields, and a positional array of 11 values in field order. Unknown keys at the top
// level and inside a table (title, colour) are ignored.
TEST(FederationFile, ReadsTablesInlineTablesAndArrays) {
  auto file = parse_federation_toml(R"(
title = "ignored"
[connectors.a]
name = "alpha"
url = "http://a:8080/api"
username = "u"
password = "p"
id_prefix = "a:"
ws_url = "ws://a/ws"
sync_interval_secs = 0
client_cert = "c.pem"
client_key = "k.pem"
ca_cert = "ca.pem"
domain = "a.example"
colour = "blue"

[connectors]
b = { name = "beta", url = "https://b/api", username = "u2", password = "p2" }
c = ["gamma", "http://c", "u3", "p3", "c:", "ws://c", 30, "", "", "", "c.example"]
)");
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(file->connectors.size(), 3u);
  const ConnectorConfig& a = file->connectors.at("a");
  EXPECT_EQ(a.name, "alpha");
  EXPECT_EQ(a.password, "p");
  EXPECT_EQ(a.id_prefix, "a:");
  EXPECT_EQ(a.ws_url, "ws://a/ws");
  EXPECT_EQ(a.sync_interval_secs, 0u);  // kept as 0, not defaulted
  EXPECT_EQ(a.client_cert, "c.pem");
  EXPECT_EQ(a.ca_cert, "ca.pem");
  EXPECT_EQ(a.domain, "a.example");
  const ConnectorConfig& b = file->connectors.at("b");
  EXPECT_EQ(b.url, "https://b/api");
  // Optional fields left out of the inline table stay unset rather than taking defaults.
  EXPECT_FALSE(b.id_prefix.has_value());
  EXPECT_FALSE(b.sync_interval_secs.has_value());
  const ConnectorConfig& c = file->connectors.at("c");
  EXPECT_EQ(c.name, "gamma");
  EXPECT_EQ(c.sync_interval_secs, 30u);
  EXPECT_EQ(c.domain, "c.example");

  // Dots inside strings, comments and numbers are no key nesting.
  std::string dotted(300, '.');
  // A header comment, a basic string, a literal string and a multi-line string each hold the same
  // 300 dots, and the lambda appends 200 floats with a trailing comma, which TOML allows in
  // arrays.
  auto strings = parse_federation_toml("[connectors.a] # " + dotted + "\nname = \"" + dotted +
                                       "\"\nurl = '" + dotted + "'\nusername = \"\"\"\n" +
                                       dotted + "\"\"\"\npassword = \"\"\nother = [" +
                                       [] {
                                         std::string s;
                                         for (int i = 0; i < 200; ++i) s += "1.5, ";
                                         return s;
                                       }() + "]\n");
  ASSERT_TRUE(strings.has_value()) << strings.error();
  EXPECT_EQ(strings->connectors.at("a").url, dotted);

  // An empty connectors table yields a federation with no connectors, not an error.
  auto empty = Federation::from_toml_str("[connectors]\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->connectors.empty());
}

TEST(FederationFile, ErrorsNameTheProblem) {
  // One header with 20001 dotted keys, far past the reader's nesting limit.
  std::string deep = "a";
  for (int i = 0; i < 20000; ++i) deep += ".a";
  const std::string entry = "[connectors.x]\nname = \"n\"\nurl = \"u\"\nusername = \"a\"\n";
  struct Case {
    std::string text;
    std::string expected;  // contained in the message
  };
  // Each case must fail with the common prefix and contain its expected text; an empty expected
  // text matches any message because find("") returns 0.
  const Case cases[] = {
      {"[other]\n", "missing field `connectors`"},
      {"connectors = 5\n", "invalid type: integer, expected a map"},
      {"[connectors.x]\nname = \"n\"\nusername = \"a\"\n", "missing field `url`"},
      {"[connectors]\nx = \"text\"\n",
       "invalid type: string, expected struct ConnectorConfig"},
      {entry + "password = 1\n", "invalid type: integer, expected a string"},
      {entry + "password = \"p\"\nsync_interval_secs = -5\n",
       "invalid value: integer `-5`, expected u64"},
      {entry + "password = \"p\"\nsync_interval_secs = 1.5\n",
       "invalid type: floating point, expected u64"},
      {entry + "password = \"p\"\nsync_interval_secs = \"60\"\n",
       "invalid type: string, expected u64"},
      {"[connectors]\nx = [\"n\", \"u\", \"a\"]\n",
       "invalid length 3, expected struct ConnectorConfig with 11 elements"},
      {entry + "password = \"p\"\nname = \"again\"\n", ""},  // duplicate key
      {"[connectors\n", ""},                                 // not TOML
      // Dotted keys deep enough to exhaust the reader's stack are refused.
      {"[" + deep + "]\nx = 1\n", "keys nested too deeply at line 1"},
  };
  for (const Case& c : cases) {
    auto fed = Federation::from_toml_str(c.text);
    ASSERT_FALSE(fed.has_value()) << c.text;
    // The file holds passwords: a misplaced value is named by its type only.
    EXPECT_EQ(fed.error().find("\"60\""), std::string::npos) << fed.error();
    EXPECT_TRUE(fed.error().starts_with("invalid federation TOML: ")) << fed.error();
    EXPECT_NE(fed.error().find(c.expected), std::string::npos) << fed.error();
  }
}

// Length is checked first, and in bytes: 200 two-byte characters count as "400 chars". 257 spaces
// fail on length before their characters are checked. Non-ASCII letters pass, a stray 0xFF byte
// does not, and the message repeats the raw domain.
TEST(ConnectorConfig, ValidateChecksDomainBytesThenCharacters) {
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::optional<std::string> domain;
    std::string error;  // empty: acceptable
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {std::string(256, 'a'), ""},
      {std::string(257, 'a'), "domain too long: 257 chars (max 256)"},
      {umlauts, "domain too long: 400 chars (max 256)"},
      {std::string(257, ' '), "domain too long: 257 chars (max 256)"},
      {"a-b.c:d_e9", ""},
      {"M\xC3\xBCnchen.\xE4\xB8\xAD", ""},  // umlaut and a CJK ideograph
      {"has space", "domain contains invalid characters: has space"},
      {"a/b", "domain contains invalid characters: a/b"},
      {"bad\xFF", "domain contains invalid characters: bad\xFF"},
  };
  for (const Case& c : cases) {
    ConnectorConfig cfg;
    cfg.domain = c.domain;
    auto r = cfg.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// An explicit ws_url is used as given. Otherwise the expected results show lowercase http mapped
// to ws and https to wss, also after "proxy+", while "HTTP" is left unchanged. "/ws" is always
// appended, even after a trailing slash, and an address with no scheme only gains the suffix.
TEST(ConnectorConfig, EffectiveWsUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> ws_url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://h:8443/api", std::nullopt, "wss://h:8443/api/ws"},
      {"http://h/api", std::nullopt, "ws://h/api/ws"},
      {"http://h/api/", std::nullopt, "ws://h/api//ws"},
      {"HTTP://h/api", std::nullopt, "HTTP://h/api/ws"},
      {"proxy+http://h", std::nullopt, "proxy+ws://h/ws"},
      {"h/api", std::nullopt, "h/api/ws"},
      {"http://h/api", "wss://other/socket", "wss://other/socket"},
  };
  for (const Case& c : cases) {
    ConnectorConfig cfg;
    cfg.url = c.url;
    cfg.ws_url = c.ws_url;
    EXPECT_EQ(cfg.effective_ws_url(), c.expected) << c.url;
  }
}

}  // namespace
