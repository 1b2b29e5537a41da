// Reading the users file.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zelvane/auth/users.hpp>

#include <cstdio>
#include <fstream>

namespace qa = quillet::auth;
namespace zu = zelvane::auth::users;

namespace {

// Derives credentials from the password, salt and count, then joins base64 salt, the decimal
// count, base64 stored key and base64 server key with colons. This is the four-field form that
// parse_password_hash reads back; with count 8 the second field is "8".
std::string hash_for(std::string_view password, std::string_view salt, uint32_t count) {
  auto c = qa::derive_credentials(password, qa::as_bytes(salt), count);
  return fmt::format("{}:{}:{}:{}", qa::base64_encode(qa::as_bytes(c.salt)), count,
                     qa::base64_encode(qa::as_bytes(c.stored_key)),
                     qa::base64_encode(qa::as_bytes(c.server_key)));
}

// Every user gets the same hash of "pw" with salt "salt" and 8 iterations, followed by the extra
// lines as written. Calls can be concatenated into one file, and an empty extra leaves only a
// blank line.
std::string user(std::string_view name, std::string_view extra) {
  return fmt::format("[users.{}]\npassword_hash = \"{}\"\n{}\n", name, hash_for("pw", "salt", 8),
                     extra);
}

// On a failed load this records a test failure showing the input and the error, then returns an
// empty table. Later size checks then fail instead of reading an absent value.
zu::UserTable load(const std::string& text) {
  auto r = zu::load_users_from_str(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << r.error();
  return r ? std::move(*r) : zu::UserTable{};
}

// If the text unexpectedly loads, this returns an empty string, so prefix and substring checks on
// it fail too.
std::string load_error(const std::string& text) {
  auto r = zu::load_users_from_str(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

using Perms = std::vector<std::string>;

}  // namespace

// Roles give fixed lists: admin gives read, write, admin; operator gives read, write; viewer gives
// read. Matching is case-sensitive, so "Admin", an unknown role and no role all give none. An
// explicit permissions list replaces the role's list, even when the list is empty. Its entries are
// kept in order and case as written, and unknown keys such as email are accepted.
TEST(UsersFile, PermissionsFromRolesAndLists) {
  auto table = load(user("a", "role = \"admin\"") + user("o", "role = \"operator\"") +
                    user("v", "role = \"viewer\"") + user("cap", "role = \"Admin\"") +
                    user("g", "role = \"guest\"") + user("none", "") +
                    user("listed", "role = \"admin\"\npermissions = [\"read\"]") +
                    user("emptied", "role = \"admin\"\npermissions = []") +
                    user("extra", "email = \"x@example.com\"\npermissions = [\"hisRead\", \"Read\"]"));
  ASSERT_EQ(table.size(), 9u);
  EXPECT_EQ(table["a"].permissions, (Perms{"read", "write", "admin"}));
  EXPECT_EQ(table["o"].permissions, (Perms{"read", "write"}));
  EXPECT_EQ(table["v"].permissions, (Perms{"read"}));
  EXPECT_EQ(table["cap"].permissions, Perms{});
  EXPECT_EQ(table["g"].permissions, Perms{});
  EXPECT_EQ(table["none"].permissions, Perms{});
  EXPECT_EQ(table["listed"].permissions, (Perms{"read"}));
  EXPECT_EQ(table["emptied"].permissions, Perms{});
  EXPECT_EQ(table["extra"].permissions, (Perms{"hisRead", "Read"}));
  // Recomputing with the same inputs must give the keys the loader decoded. The salt is kept as
  // raw bytes and the iterations come from the second field.
  auto expected = qa::derive_credentials("pw", qa::as_bytes("salt"), 8);
  EXPECT_EQ(table["a"].credentials.stored_key, expected.stored_key);
  EXPECT_EQ(table["a"].credentials.server_key, expected.server_key);
  EXPECT_EQ(table["a"].credentials.salt, qa::Bytes({'s', 'a', 'l', 't'}));
  EXPECT_EQ(table["a"].credentials.iterations, 8u);
}

// Users may be an inline table under [users], and a quoted key may contain a blank. Top-level keys
// other than users are ignored. An empty [users] header or an empty inline table loads zero users,
// not an error.
TEST(UsersFile, InlineTablesQuotedNamesAndEmptyTable) {
  auto table = load(fmt::format("other = 1\n[users]\n\"jo smith\" = {{ password_hash = \"{}\", "
                                "role = \"viewer\" }}\n",
                                hash_for("pw", "s", 1)));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["jo smith"].permissions, (Perms{"read"}));
  EXPECT_TRUE(load("[users]\n").empty());
  EXPECT_TRUE(load("users = {}\n").empty());
}

TEST(UsersFile, ShapeFaults) {
  struct Case {
    std::string text;
    std::string contains;
  };
  const Case cases[] = {
      {"", "missing field `users`"},
      {"[other]\nx = 1\n", "missing field `users`"},
      {"[users.bob]\nrole = \"admin\"\n", "missing field `password_hash`"},
      {"[users]\nbob = \"x\"\n", "expected struct UserEntry"},
      {"users = 3\n", "invalid type: integer, expected a map"},
      {"[users.bob]\npassword_hash = 5\n", "expected a string"},
      {"[users.bob]\npassword_hash = \"a:1:b:c\"\npermissions = \"read\"\n", "expected a sequence"},
      {"[users.bob]\npassword_hash = \"a:1:b:c\"\npermissions = [1]\n", "expected a string"},
      {"[users\n", ""},
      {"[users]\na = 1\na = 2\n", ""},
  };
  for (const auto& c : cases) {
    auto err = load_error(c.text);
    EXPECT_TRUE(err.starts_with("TOML parse error: ")) << err;
    // An empty `contains` is found at position 0, so the unclosed-header and duplicate-key cases
    // check only the prefix.
    EXPECT_NE(err.find(c.contains), std::string::npos) << err;
  }
  // Deep nesting is refused, not followed.
  std::string deep = "[users]\nx = " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  EXPECT_TRUE(load_error(deep).starts_with("TOML parse error: "));
  // So are keys and table headers with thousands of dotted segments, which
  // the TOML reader would otherwise follow until the stack runs out.
  std::string dotted = "[users";
  // This builds a header nested 50000 levels deep, which must fail with its own message rather
  // than be walked.
  for (int i = 0; i < 50000; ++i) dotted += ".a";
  dotted += "]\n";
  EXPECT_NE(load_error(dotted).find("keys nested too deeply"), std::string::npos);
}

// A secret typed in the wrong place never shows in the error text.
TEST(UsersFile, ShapeErrorsNeverEchoValues) {
  // Each case puts the secret, or a distinctive literal, where another type is expected. The error
  // must name the mismatch without the value.
  const char* secret = "hunter2-Secret";
  const std::string cases[] = {
      fmt::format("[users]\nbob = \"{}\"\n", secret),
      fmt::format("users = \"{}\"\n", secret),
      fmt::format("[users.bob]\npassword_hash = [\"{}\"]\n", secret),
      fmt::format("[users.bob]\npassword_hash = \"a:1:b:c\"\nrole = [\"{}\"]\n", secret),
      fmt::format("[users.bob]\npassword_hash = \"a:1:b:c\"\npermissions = \"{}\"\n", secret),
      "[users]\nbob = 918273645\n",
      "[users]\nbob = 3.25e7\n",
      "[users.bob]\npassword_hash = true\n",
  };
  for (const std::string& text : cases) {
    const std::string err = load_error(text);
    EXPECT_TRUE(err.starts_with("TOML parse error: invalid type: ")) << err;
    // The integer, float and boolean literals are searched for in every error, so none of them may
    // appear in any case's text.
    for (const char* leak : {secret, "918273645", "3.25", "true"})
      EXPECT_EQ(err.find(leak), std::string::npos) << err;
  }
}

// Fields are counted first, and the error reports how many colon-separated fields were found.
// After that, salt, iterations (an unsigned 32-bit value), stored key and server key are decoded
// in that order. The first failure is reported with its field name. 4294967296 is one past the
// largest 32-bit value, and a leading blank is an invalid digit.
TEST(UsersFile, PasswordHashFaults) {
  const std::string good = hash_for("pw", "salt", 8);
  EXPECT_EQ(zu::parse_password_hash(good).value().iterations, 8u);
  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"", "expected 4 colon-separated fields, got 1"},
      {"a:b:c", "expected 4 colon-separated fields, got 3"},
      {"c2FsdA==:1:AA==:AA==:x", "expected 4 colon-separated fields, got 5"},
      {"c2FsdA:1:AA==:AA==", "invalid base64 salt: Invalid padding"},
      {"c2FsdA==:abc:AA==:AA==", "invalid iterations: invalid digit found in string"},
      {"c2FsdA==:4294967296:AA==:AA==",
       "invalid iterations: number too large to fit in target type"},
      {"c2FsdA==::AA==:AA==", "invalid iterations: cannot parse integer from empty string"},
      {"c2FsdA==: 1:AA==:AA==", "invalid iterations: invalid digit found in string"},
      {"c2FsdA==:1:A A=:AA==", "invalid base64 stored_key: Invalid symbol 32, offset 1."},
      {"c2FsdA==:1:AA==:AA=", "invalid base64 server_key: Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = zu::parse_password_hash(c.value);
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(r.error(), c.error) << c.value;
  }
  EXPECT_EQ(zu::parse_password_hash("c2FsdA==:+4096:AA==:AA==").value().iterations, 4096u);
  // A leading plus is accepted. Empty base64 fields decode, and zero iterations passes.
  EXPECT_EQ(zu::parse_password_hash(":0::").value().iterations, 0u);
  // One bad user fails the whole load, with the bare text.
  EXPECT_EQ(load_error(user("ok", "") + "[users.bad]\npassword_hash = \"a:b:c\"\n"),
            "expected 4 colon-separated fields, got 3");
}

// builtin_role looks up the exact lowercase name; a different case or an empty name gives no role.
TEST(UsersFile, Roles) {
  EXPECT_EQ(zu::builtin_role("admin"), zu::admin_role());
  EXPECT_EQ(zu::builtin_role("operator")->permissions, (Perms{"read", "write"}));
  EXPECT_EQ(zu::builtin_role("viewer")->name, "viewer");
  EXPECT_FALSE(zu::builtin_role("Viewer").has_value());
  EXPECT_FALSE(zu::builtin_role("").has_value());
}

// Both a missing file and content that is not UTF-8 (byte 0xff) are reported as read failures
// naming the path, not as TOML parse errors.
TEST(UsersFile, FromPath) {
  auto missing = zu::load_users_from_toml("/nonexistent/users.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("failed to read /nonexistent/users.toml: "))
      << missing.error();

  const std::string path = ::testing::TempDir() + "zelvane_users_test.toml";
  {
    // The inner scope closes the stream, so the text is on disk before loading; the second write
    // truncates the file.
    std::ofstream out(path);
    out << user("alice", "role = \"viewer\"");
  }
  auto table = zu::load_users_from_toml(path);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(table->at("alice").permissions, (Perms{"read"}));
  {
    std::ofstream out(path);
    out << "users = {}\n\xff\n";
  }
  auto bad = zu::load_users_from_toml(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("failed to read " + path + ": ")) << bad.error();
  std::remove(path.c_str());
}
