// The JSON value tree, writer and reader.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "quillet/util/json_writer.hpp"

using quillet::util::JsonValue;
using quillet::util::JsonWriter;
using quillet::util::parse_json;

namespace {

// `depth` nested arrays around `inner`.
std::string nested(size_t depth, std::string_view inner = "") {
  // Puts depth '[' characters, then inner, then depth ']' characters, so nested(2, "1") gives
  // "[[1]]". With the default empty inner, the innermost array is empty.
  std::string s(depth, '[');
  s.append(inner);
  s.append(depth, ']');
  return s;
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  JsonValue v(std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xC3\xA9"));
  EXPECT_EQ(v.to_compact(), "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xC3\xA9\"");
  // The length of 3 is given explicitly so the embedded NUL stays in the string; building from the
  // bare literal would stop at it.
  std::string nul("a\0b", 3);
  EXPECT_EQ(JsonValue(nul).to_compact(), "\"a\\u0000b\"");
}

// Keys come out in byte order: '_' (0x5F) sorts before lowercase 'a', and the lead byte of é
// (0xC3) sorts after ASCII. The second "b" replaces the first, so "b" ends as 3.
TEST(JsonWriter, ObjectsKeepKeysSortedAndLastDuplicateWins) {
  auto o = JsonValue::object({{"b", 1}, {"a", 2}, {"_k", true}, {"b", 3}, {"\xC3\xA9", 0}});
  EXPECT_EQ(o.to_compact(), "{\"_k\":true,\"a\":2,\"b\":3,\"\xC3\xA9\":0}");
  // set inserts a new key at its sorted place ("aa" lands between "a" and "b"). It replaces an
  // existing key's value in place, even with a value of another type.
  o.set("aa", JsonValue());
  o.set("a", "x");
  EXPECT_EQ(o.to_compact(), "{\"_k\":true,\"a\":\"x\",\"aa\":null,\"b\":3,\"\xC3\xA9\":0}");
}

// Whole doubles keep ".0". Values up to 1e15 are written in plain decimal, while 1e16 and above
// switch to an exponent with '+'. Small values stay plain down to 1e-5, and 1e-6 takes the
// exponent form. -0.0 keeps its sign.
TEST(JsonWriter, NumbersUseTheJsonFloatLayout) {
  JsonValue a = JsonValue::array();
  for (double d : {5.0, 72.5, 1e15, 1e16, 1.5e16, 1e-5, 1e-6, 1.5e-7, 0.0, -0.0, 1e20})
    a.push(d);
  // NaN and infinity have no JSON form and are written as null. Signed and unsigned 64-bit
  // integers are written without ".0", and the uint64 maximum is written exactly.
  a.push(std::nan(""));
  a.push(INFINITY);
  a.push(int64_t{-7});
  a.push(uint64_t{18446744073709551615ull});
  EXPECT_EQ(a.to_compact(),
            "[5.0,72.5,1000000000000000.0,1e+16,1.5e+16,0.00001,1e-6,1.5e-7,0.0,-0.0,1e+20,"
            "null,null,-7,18446744073709551615]");
}

// Keys are sorted in pretty output too, one member per line with ": " after each key. Empty
// containers stay "{}" or "[]" on a single line.
TEST(JsonWriter, PrettyIndentsTwoSpacesPerLevel) {
  auto v = JsonValue::object({{"b", JsonValue::array()},
                              {"a", JsonValue::object({{"x", 1.0}, {"y", JsonValue::object()}})},
                              {"c", JsonValue(JsonValue::Array{1, "s"})}});
  EXPECT_EQ(v.to_pretty(),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": 1.0,\n"
            "    \"y\": {}\n"
            "  },\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    1,\n"
            "    \"s\"\n"
            "  ]\n"
            "}");
  // An empty container or a scalar at the root is written with no newline at all.
  EXPECT_EQ(JsonValue::object().to_pretty(), "{}");
  EXPECT_EQ(JsonValue("x").to_pretty(), "\"x\"");
}

// Reading a null through another type's accessor gives a default: an empty string, an empty array,
// 0.0 or nullptr. Writing changes the type instead: set turns the null into an object, and push
// turns the string "x" into an array holding only the pushed element.
TEST(JsonWriter, AccessorsOfOtherTypesDoNotThrow) {
  JsonValue n;
  EXPECT_EQ(n.as_string(), "");
  EXPECT_TRUE(std::as_const(n).as_array().empty());
  EXPECT_EQ(n.as_double(), 0.0);
  EXPECT_EQ(n.find("a"), nullptr);
  n.set("a", 1);
  EXPECT_EQ(n.to_compact(), "{\"a\":1}");
  JsonValue s("x");
  s.push(2);
  EXPECT_EQ(s.to_compact(), "[2]");
}

// The writer appends straight into the caller's string. Calls must pair begin and end, and each
// object member needs key() before its value. The output follows the same two-space layout as
// to_pretty.
TEST(JsonWriter, StreamingMatchesTree) {
  std::string out;
  JsonWriter w(out, JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("k");
  w.begin_array();
  w.integer(1);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, "{\n  \"k\": [\n    1,\n    {}\n  ]\n}");
}

TEST(JsonReader, ReadsValuesWithTheirNumberForms) {
  auto v = parse_json(" {\"b\":[1,-2,2.5,18446744073709551615,12345678901234567890123],"
                      "\"a\":null,\"a\":\"x\\u00e9\\n\"} \r\n\t");
  ASSERT_TRUE(v) << v.error();
  const auto* b = v->find("b");
  ASSERT_TRUE(b && b->is_array());
  EXPECT_EQ(b->as_array()[0].type(), JsonValue::Type::Int);
  EXPECT_EQ(b->as_array()[2].type(), JsonValue::Type::Double);
  EXPECT_EQ(b->as_array()[3].type(), JsonValue::Type::UInt);
  // An integer beyond 64 bits is read as the nearest float.
  EXPECT_EQ(b->as_array()[4].type(), JsonValue::Type::Double);
  EXPECT_EQ(b->as_array()[4].as_double(), 12345678901234567890123.0);
  ASSERT_TRUE(v->find("a"));
  EXPECT_EQ(v->find("a")->as_string(), "x\xC3\xA9\n");  // the later duplicate wins
}

// Each '[' opens one level, so 127 brackets parse. The 128th bracket sits at column 128, and the
// error names that column.
TEST(JsonReader, NestingLimitIs127Levels) {
  EXPECT_TRUE(parse_json(nested(127)));
  auto e = parse_json(nested(128));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "invalid JSON at line 1, column 128: nesting deeper than 127 levels");
  // With a value at the innermost level, and with objects, counted the same way.
  EXPECT_TRUE(parse_json(nested(127, "1")));
  EXPECT_FALSE(parse_json(nested(128, "1")));
  // Opens n objects with "{\"a\":" before a final 1, so objs(2) is {"a":{"a":1}}.
  auto objs = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"a\":";
    s.append("1");
    s.append(n, '}');
    return s;
  };
  EXPECT_TRUE(parse_json(objs(127)));
  EXPECT_FALSE(parse_json(objs(128)));
  // A huge depth is refused without trouble.
  EXPECT_FALSE(parse_json(nested(200000)));
  // Large documents (read by a parser of their own) keep the same limit.
  std::string pad(9 << 20, 'a');
  pad.front() = pad.back() = '"';
  EXPECT_TRUE(parse_json(nested(127, pad)));
  EXPECT_FALSE(parse_json(nested(128, pad)));
}

// Each text must fail, and its message must start with the given prefix. Lines and columns count
// from 1, so the stray 2 in "1 2" is column 3. A leading UTF-8 byte order mark, a trailing form
// feed and a 0xff byte inside a string are all rejected.
TEST(JsonReader, MalformedTextNamesLineAndColumn) {
  struct Case {
    const char* text;
    const char* starts;
  };
  const Case cases[] = {
      {"1 2", "invalid JSON at line 1, column 3: "},
      {"{}\n x", "invalid JSON at line 2, column 2: "},
      {"[1,]", "invalid JSON at line 1, column 4: "},
      {"", "invalid JSON at line 1, column "},
      {"\"abc", "invalid JSON at line 1, column "},
      {"1e400", "invalid JSON at line 1, column 5: number overflow"},
      {"\xEF\xBB\xBF{}", "invalid JSON at line 1, column 1: "},
      {"1\f", "invalid JSON at line 1, column "},
      {"\"\xff\"", "invalid JSON at line 1, column "},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.text << " -> " << r.error();
  }
}

// A string token of 100002 bytes with 0xff at index 100000. The message must stay under 400 bytes
// and must not echo the invalid byte.
TEST(JsonReader, LongFaultyTokensGiveShortValidMessages) {
  std::string text(100002, 'a');
  text.front() = '"';
  text[100000] = '\xff';
  text.back() = '"';
  auto r = parse_json(text);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().size(), 400u);
  EXPECT_EQ(r.error().find('\xff'), std::string::npos);
}

}  // namespace
