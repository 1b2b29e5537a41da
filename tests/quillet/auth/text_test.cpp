// Base64, trimming, UTF-8 checks and the count parser of the login texts.
#include <gtest/gtest.h>

#include <quillet/auth.hpp>
#include "support/base64.hpp"

namespace qa = quillet::auth;
using test_support::b64;

namespace {


// Here the base64 error is a plain string and is streamed as is. On success the decoded bytes come
// back as a std::string.
std::string decoded(std::string_view s) {
  auto r = qa::base64_decode(s);
  EXPECT_TRUE(r.has_value()) << s << ": " << r.error();
  return r ? std::string(r->begin(), r->end()) : std::string();
}

// Returns an empty string on an unexpected success, so the comparison still fails.
std::string decode_error(std::string_view s) {
  auto r = qa::base64_decode(s);
  EXPECT_FALSE(r.has_value()) << s;
  return r ? std::string() : r.error();
}

}  // namespace

TEST(Base64, EncodesWithFillAndRoundTrips) {
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg==");
  EXPECT_EQ(b64("fo"), "Zm8=");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0, 37, 74 and so on up to 222 are tried. 37 and 74 leave remainders of 1 and 2 when
  // divided by 3, and 111 leaves 0, so all three fill cases round-trip.
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto part = all.substr(0, n);
    EXPECT_EQ(decoded(b64(part)), part);
  }
  // Shows that the standard alphabet's '+' and '/' are used.
  EXPECT_EQ(b64("\xfb\xff"), "+/8=");
}

TEST(Base64, AcceptsOnlyTheCanonicalForm) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Missing, short or surplus fill is rejected, and lengths of 5 and 1 can never be base64. "Zh=="
  // and "Zm9=" have nonzero unused bits in the last symbol. Whitespace, newlines, the URL-safe
  // characters, and '=' anywhere but the end are refused. A reported symbol is the byte value,
  // such as 32 for the space.
  const Case cases[] = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"=Zm9", "Invalid symbol 61, offset 0."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.input), c.error) << c.input;
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  // Tab, carriage return, line feed, vertical tab and form feed are trimmed along with spaces.
  EXPECT_EQ(qa::trim("  \t\r\nabc \x0b\x0c"), "abc");
  // Multibyte white space is removed at both ends, while the inner space stays.
  EXPECT_EQ(qa::trim("\xc2\xa0" "a b" "\xe3\x80\x80"), "a b");
  EXPECT_EQ(qa::trim("\xe2\x80\x80\xe2\x80\xaf" "x" "\xe2\x81\x9f\xc2\x85\xe1\x9a\x80"), "x");
  // Input made only of white space trims to an empty string.
  EXPECT_EQ(qa::trim("\xe2\x80\xa8\xe2\x80\xa9"), "");
  // Zero-width space and BOM carry no White_Space property.
  EXPECT_EQ(qa::trim("\xe2\x80\x8bx\xef\xbb\xbf"), "\xe2\x80\x8bx\xef\xbb\xbf");
  EXPECT_EQ(qa::trim(""), "");
  EXPECT_EQ(qa::trim("   "), "");
}

TEST(Utf8, ReportsTheFirstFaultAsTheStandardTextDoes) {
  // Two-, three- and four-byte sequences all pass.
  EXPECT_TRUE(qa::check_utf8("plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80").has_value());
  struct Case {
    std::string input;
    const char* error;
  };
  // A bad lead byte, or a first continuation byte outside its allowed range, counts as a 1-byte
  // fault. A sequence cut short by a non-continuation byte reports how many bytes were valid:
  // "\xe2\x82" before 'x' gives 2 at index 1. A sequence cut short by the end of input is reported
  // as incomplete instead.
  const Case cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto r = qa::check_utf8(c.input);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ParseU32, DigitsWithOptionalPlus) {
  EXPECT_EQ(qa::parse_u32("4096").value(), 4096u);
  EXPECT_EQ(qa::parse_u32("+4096").value(), 4096u);
  EXPECT_EQ(qa::parse_u32("0").value(), 0u);
  // Leading zeros are accepted, and 4294967295 is the largest value.
  EXPECT_EQ(qa::parse_u32("004294967295").value(), 4294967295u);
  struct Case {
    const char* input;
    const char* error;
  };
  // Only one leading '+' is allowed, with no white space and no trailing text. In "99999999999x"
  // the overflow is found among the digits before the 'x' is reached.
  const Case cases[] = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"4096 ", "invalid digit found in string"},
      {" 4096", "invalid digit found in string"},
      {"4096,x=1", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
      {"99999999999x", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = qa::parse_u32(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(AuthErrorText, DisplaysEachKind) {
  // Each kind prints as its prefix, then ": ", then the detail, except invalid credentials, which
  // has no detail.
  EXPECT_EQ(qa::AuthError::invalid_credentials().to_string(), "invalid credentials");
  EXPECT_EQ(qa::AuthError::invalid_header("x").to_string(), "invalid auth header: x");
  EXPECT_EQ(qa::AuthError::handshake_failed("y").to_string(), "handshake failed: y");
  EXPECT_EQ(qa::AuthError::base64_decode("z").to_string(), "base64 decode error: z");
}
