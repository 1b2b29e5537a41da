// The Zinc value reader: every form, its messages and positions.
#include <gtest/gtest.h>

#include "quillet/codecs/zinc.hpp"
#include "quillet/util/utf8.hpp"
#include "quillet/zinc/helpers.hpp"

namespace {

using namespace zinc_test;  // NOLINT
namespace z = quillet::codecs::zinc;
using quillet::codecs::CodecError;

// Parses the text as exactly one scalar. The Errors cases show that anything left after the value
// fails as trailing input, and that error positions are byte offsets into the text.
quillet::codecs::CodecResult<Kind> scalar(std::string_view text) {
  z::ZincParser p(text);
  return p.parse_scalar();
}

// Each text must parse to its value. Unclosed lists, dicts and XStr arguments still parse up to
// the end of input, and blank or empty input reads as null.
TEST(ZincReader, Values) {
  const double inf = std::numeric_limits<double>::infinity();
  // Worked cases: "1_000_000" drops the underscores; "-05:00" is an offset of -18000 s; an offset
  // with no zone name gets "UTC"; fraction digits past the ninth are dropped; a repeated dict name
  // keeps its last value, "a:2".
  const struct {
    std::string text;
    Kind want;
  } cases[] = {
      {"", Kind()},
      {"  \t ", Kind()},
      {"N", Kind()},
      {"M", marker()},
      {"R", Kind(k::Remove{})},
      {"T", Kind(true)},
      {"F", Kind(false)},
      {"NA", Kind(k::NA{})},
      {" NA ", Kind(k::NA{})},
      {"INF", num(inf)},
      {"-INF", num(-inf)},
      {"1_000_000", num(1e6)},
      {"-5", num(-5)},
      {"12.5kW", num(12.5, "kW")},
      {"5%", num(5, "%")},
      {"5$", num(5, "$")},
      {"72\u00b0F", num(72, "\u00b0F")},
      {"3m/s_2", num(3, "m/s_2")},
      {"1e3", num(1000)},
      {"1E-2", num(0.01)},
      {"2e+2", num(200)},
      {"2024-01-01", date(2024, 1, 1)},
      {"2024-01-01T12:00:00Z", datetime(2024, 1, 1, 12, 0, 0, 0, 0, "UTC")},
      {"2024-01-01T12:00:00-05:00 New_York", datetime(2024, 1, 1, 12, 0, 0, 0, -18000, "New_York")},
      {"2024-01-01T12:00:00+05:00", datetime(2024, 1, 1, 12, 0, 0, 0, 18000, "UTC")},
      {"2024-01-01T12:00:00.5Z UTC", datetime(2024, 1, 1, 12, 0, 0, 500'000'000, 0, "UTC")},
      {"2024-01-01T12:00:00.123456789123Z", datetime(2024, 1, 1, 12, 0, 0, 123'456'789, 0, "UTC")},
      {"12:30", Kind(time_of(12, 30, 0))},
      {"12:30:15.25", Kind(time_of(12, 30, 15, 250'000'000))},
      {"C(37.5,-77.25)", Kind(k::Coord{37.5, -77.25})},
      {"C(90,-180)", Kind(k::Coord{90, -180})},
      {"C( -90 , 180 )", Kind(k::Coord{-90, 180})},
      {R"("caf\u00e9 \u+0e9")", str("caf\u00e9 \u00e9")},
      {R"("\" \\ \$ \b \f \n \r \t")", str("\" \\ $ \b \f \n \r \t")},
      {"\"line\nfeed\"", str("line\nfeed")},
      {"`a\\`b`", Kind(k::Uri("a`b"))},
      {"`a\\nb`", Kind(k::Uri("a\nb"))},
      // "e" or "E" without digits after it starts a unit.
      {"5em", num(5, "em")},
      {"1e", num(1, "e")},
      {"5EUR", num(5, "EUR")},
      {"@a-b.c:d_e~f9", ref("a-b.c:d_e~f9")},
      {"@abc \"Dis \\\"x\\\"\"", ref("abc", "Dis \"x\"")},
      {"@ ", ref("")},
      {"^elec-meter", Kind(k::Symbol("elec-meter"))},
      {"[1 2,3]", list({num(1), num(2), num(3)})},
      {"[1, 2", list({num(1), num(2)})},
      {"[]", list({})},
      {"{a b:1 c:\"x\"}", Kind(dict({{"a", marker()}, {"b", num(1)}, {"c", str("x")}}))},
      {"{a b", Kind(dict({{"a", marker()}, {"b", marker()}}))},
      {"{a:", Kind(dict({{"a", Kind()}}))},
      {"{a:1, a:2}", Kind(dict({{"a", num(2)}}))},
      {"Bin(\"text/plain\")", Kind(k::XStr("Bin", "text/plain"))},
      {"Bin( \"x\"", Kind(k::XStr("Bin", "x"))},
      {"\u00c9t(\"x\")", Kind(k::XStr("\u00c9t", "x"))},
      // A unit right after INF, -INF and NaN (the writer writes them so).
      {"INFkW", num(inf, "kW")},
      {"-INF\u00b0F", num(-inf, "\u00b0F")},
      {"INF%", num(inf, "%")},
      // Zone names with '+'.
      {"2024-01-01T00:00:00+05:00 GMT+5", datetime(2024, 1, 1, 0, 0, 0, 0, 18000, "GMT+5")},
      // Huge numbers saturate.
      {"1e999999999999", num(inf)},
      {"-1e999999999999", num(-inf)},
      {std::string(400, '9'), num(inf)},
      {"0." + std::string(400, '0') + "1", num(0)},
  };
  // Every case is parsed on its own, so a failing case does not affect the next.
  for (const auto& c : cases) {
    auto r = scalar(c.text);
    // ASSERT stops at the first text that fails to parse, because the lines below dereference the
    // result.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    // When the values differ, the message shows the debug text of what was read.
    EXPECT_EQ(*r, c.want) << c.text << " read as " << show(*r);
    // Units, display texts and zone names are exact.
    if (auto* n = r->number()) {
      // Units are compared as optionals, so a unit that is missing and one that is present do not
      // match.
      EXPECT_EQ(n->unit, c.want.number()->unit) << c.text;
    }
    if (auto* rf = r->ref()) {
      EXPECT_EQ(rf->dis, c.want.ref()->dis) << c.text;
    }
    if (auto* dt = r->get_if<k::HDateTime>()) {
      // Offsets are in seconds east of UTC: "+05:00" gives 18000 and "-05:00" gives -18000.
      EXPECT_EQ(dt->dt.offset, c.want.get_if<k::HDateTime>()->dt.offset) << c.text;
    }
  }
}

// NaN never equals itself, so it cannot go in the Values table. Here it is checked with isnan, and
// the unit is checked separately.
TEST(ZincReader, NaNWithAndWithoutUnit) {
  // Each pair holds a text and the unit it must yield: none for a bare NaN, and "kW" when the unit
  // follows directly.
  for (auto [text, unit] : {std::pair{"NaN", std::optional<std::string>()},
                            std::pair{"NaNkW", std::optional<std::string>("kW")}}) {
    auto r = scalar(text);
    ASSERT_TRUE(r.has_value()) << text;
    ASSERT_NE(r->number(), nullptr);
    EXPECT_TRUE(std::isnan(r->number()->val));
    EXPECT_EQ(r->number()->unit, unit);
  }
}

// Each bad text must fail with exactly this message and byte position.
TEST(ZincReader, Errors) {
  // Positions depend on the error. A keyword error points past the word ("Marker" at 6). An
  // unexpected character points at that character. Trailing input points at its first non-blank
  // byte ("12.5 kW" at 5). "12:3" reads the number 12, because a time needs two minute digits.
  const struct {
    std::string text;
    std::string message;
    size_t pos;
  } cases[] = {
      {"Marker", "unknown keyword 'Marker'", 6},
      {"True", "unknown keyword 'True'", 4},
      {"Null", "unknown keyword 'Null'", 4},
      {"NAx", "unknown keyword 'NAx'", 3},
      {"INF5", "unknown keyword 'INF5'", 4},
      {"true", "unexpected character 't'", 0},
      {"inf", "unexpected character 'i'", 0},
      {"nan", "unexpected character 'n'", 0},
      {"  .5", "unexpected character '.'", 2},
      {"<grid>", "unexpected character '<'", 0},
      {"-x", "unexpected character '-'", 0},
      {"\u00e9", "unexpected character '\u00e9'", 0},
      {"M_", "unexpected trailing input: \"_\"", 1},
      {"12.5 kW", "unexpected trailing input: \"kW\"", 5},
      {"1 \"a\\b\"", "unexpected trailing input: \"\\\"a\\\\b\\\"\"", 2},
      {"12:3", "unexpected trailing input: \":3\"", 2},
      {"1.", "expected digits", 2},
      {"1.x", "expected digits", 2},
      {"1.e5", "expected digits", 2},
      {"2024-02-30", "invalid date: input is out of range", 0},
      {"2024-13-01", "invalid date: input is out of range", 0},
      {"2024-01-01T12:0", "expected time HH:MM", 11},
      {"2024-01-01T12:00:0", "incomplete seconds in time", 16},
      {"2024-01-01T12:00:00+0", "incomplete UTC offset", 19},
      {"2024-01-01T12:00:00+05:0", "incomplete UTC offset minutes", 22},
      {"2024-01-01T12:00Z",
       "invalid datetime: input contains invalid characters (from '2024-01-01T12:00+00:00')", 17},
      {"2024-01-01T12:00:00",
       "invalid datetime: premature end of input (from '2024-01-01T12:00:00')", 19},
      {"2024-01-01T25:00:00Z",
       "invalid datetime: input is out of range (from '2024-01-01T25:00:00+00:00')", 20},
      {"25:00", "invalid time: input is out of range", 5},
      {"12:00:xx", "invalid time: input contains invalid characters", 8},
      {"\"abc", "unterminated string", 4},
      {"\"abc\\", "unexpected end of escape sequence", 5},
      {"\"\\q\"", "unknown escape sequence: \\q", 3},
      {"\"\\u00\"", "incomplete unicode escape", 3},
      {"\"\\uzzzz\"", "invalid unicode escape: zzzz", 7},
      {"\"\\ud800\"", "invalid unicode codepoint: 55296", 7},
      {"`abc", "unterminated URI", 4},
      {"{a, ,b}", "expected tag name", 4},
      {"{a:}", "unexpected character '}'", 3},
      {"[1,,2]", "unexpected character ','", 3},
      {"C(37.5", "unterminated coord literal, expected ','", 6},
      {"C(37.5,-77.25", "unterminated coord literal, expected ')'", 13},
      {"C(abc,0)", "invalid coord latitude", 5},
      {"C(91,0)", "coord latitude must be between -90 and 90", 4},
      {"C(nan,0)", "coord latitude must be between -90 and 90", 5},
      {"C(0,x)", "invalid coord longitude", 5},
      {"C(0,181)", "coord longitude must be between -180 and 180", 7},
      {"Bin(x)", "unexpected character 'x'", 4},
      {"Bin(", "unterminated string", 4},
  };
  for (const auto& c : cases) {
    auto r = scalar(c.text);
    // On an unexpected success, the message shows what was read.
    ASSERT_FALSE(r.has_value()) << c.text << " read as " << show(*r);
    // CodecError::parse builds the expected error from the message and the position, so both must
    // match.
    EXPECT_EQ(r.error(), CodecError::parse(c.message, c.pos)) << c.text << ": " << r.error().to_string();
  }
  // to_string puts "parse error at position N: " before the message.
  EXPECT_EQ(scalar("true").error().to_string(), "parse error at position 0: unexpected character 't'");
}

// read_val reads one value and does not require the end of input. Most values leave pos right
// after their last byte. Refs and date-times also take the blanks that follow, along with a
// display text or zone name.
TEST(ZincReader, ReadValLeavesPositionBehindTheValue) {
  const struct {
    std::string text;
    size_t pos;
  } cases[] = {
      {"12 x", 2},
      {"  M x", 3},
      {"\"a\" x", 3},
      {"@abc   x", 7},                       // a ref takes the blanks after it
      {"@abc  \"dis\" x", 11},              // and its display text
      {"2024-01-01T00:00:00Z  ,x", 22},      // a date-time the blanks...
      {"2024-01-01T00:00:00Z  Paris x", 27}, // ...and its zone name
      {"Bin( \"x\" ) y", 10},                // an XStr its closing parenthesis
      {"[1,2] x", 5},
      {"-INF x", 4},
      {"2024-01-01 x", 10},
  };
  for (const auto& c : cases) {
    z::ZincParser p(c.text);
    ASSERT_TRUE(p.read_val().has_value()) << c.text;
    // pos is a byte offset: after "@abc" and three blanks it is 7, and the "x" is left unread.
    EXPECT_EQ(p.pos, c.pos) << c.text;
  }
}

// Each helper advances pos from where the previous call left it, so these calls must keep this
// order.
TEST(ZincReader, SmallSteps) {
  z::ZincParser p("ab\u00e9c_1 \t9_8x");
  // peek_ahead looks one character past the current one and does not move pos.
  EXPECT_EQ(p.peek_ahead(), U'b');
  // is_alpha_at takes a byte index. Index 2 is the first byte of the two-byte é, and it counts as
  // a letter.
  EXPECT_TRUE(p.is_alpha_at(1));
  EXPECT_TRUE(p.is_alpha_at(2));
  // read_id takes letters (é included), digits and '_' up to the blank: a, b, é (2 bytes), c, _
  // and 1 make 7 bytes, so pos becomes 7.
  EXPECT_EQ(p.read_id(), "ab\u00e9c_1");
  // Both the space and the tab are skipped: 7 + 2 = 9.
  p.skip_spaces();
  EXPECT_EQ(p.pos, 9u);
  // read_digits drops the underscore separator, so "9_8" gives "98" and stops before "x".
  EXPECT_EQ(*p.read_digits(), "98");
  // consume_if moves only on a match: 'y' leaves pos alone, and 'x' advances past the last byte.
  EXPECT_FALSE(p.consume_if('y'));
  EXPECT_TRUE(p.consume_if('x'));
  // At the end of input, consume returns nullopt instead of an error.
  EXPECT_EQ(p.consume(), std::nullopt);
  // With no digit at pos 0, read_digits fails with a parse error at 0.
  auto none = z::ZincParser("x").read_digits();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), CodecError::parse("expected digits", 0));
}

// Both "[" and "{a:" open one nesting level. Exactly kMaxDepth levels parse, and one more fails.
TEST(ZincReader, NestingIsBounded) {
  const size_t limit = z::ZincParser::kMaxDepth;
  for (const char* open : {"[", "{a:"}) {
    std::string ok, deep;
    for (size_t i = 0; i < limit; ++i) ok += open;
    // deep has exactly one opener more than ok, so the limit is inclusive. Unclosed openers are
    // used because the reader accepts input that ends inside a list or dict.
    deep = ok + (open[0] == '[' ? "[" : "{a:");
    EXPECT_TRUE(scalar(ok).has_value()) << open;
    auto r = scalar(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "maximum nesting depth exceeded");
    // Far deeper input fails the same way instead of exhausting the stack.
    std::string huge;
    // 200000 openers, far past the limit.
    for (int i = 0; i < 200000; ++i) huge += open;
    EXPECT_FALSE(scalar(huge).has_value());
  }
  // Depth is nesting, not count: many siblings are fine.
  std::string wide = "[";
  // A thousand siblings each one level deep, so the depth never goes past 2.
  for (int i = 0; i < 1000; ++i) wide += "[1],";
  EXPECT_TRUE(scalar(wide + "]").has_value());
}

// Invalid bytes fail with the same message in every place tried: inside a string, in a URI, as
// bare input, after an escape backslash, and in a ref's display text.
TEST(ZincReader, InvalidUtf8IsRefused) {
  for (std::string text : {std::string("\"a\xff\""), std::string("`\xc3`"), std::string("\xff"),
                           std::string("\"\\\xe9\""), std::string("@a \"\xed\xa0\x80\"")}) {
    auto r = scalar(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, "invalid UTF-8");
  }
  // Bytes left after a value are quoted with replacement characters, so the
  // message itself stays valid UTF-8.
  auto r = scalar("M\xff");
  ASSERT_FALSE(r.has_value());
  // The one bad byte is quoted as one replacement character.
  EXPECT_EQ(r.error().message, "unexpected trailing input: \"\xEF\xBF\xBD\"");
}

TEST(ZincReader, PiecesCutInsideACharacterFail) {
  // Byte-counted pieces (time, seconds, offset, \u digits) that end inside a
  // multi-byte character give parse errors.
  for (const char* text : {"2024-01-01T12:0\u00e9", "2024-01-01T12:00:\u00e9",
                           "2024-01-01T12:00:00+\u00e9", "2024-01-01T12:00:00+05:\u00e9",
                           "\"\\u00\u00e9\""}) {
    // Only the message is checked here, and only that it is valid UTF-8.
    auto r = scalar(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(quillet::util::is_valid_utf8(r.error().message)) << text;
  }
}

// The codec trims Unicode white space at both ends before parsing, including no-break space,
// ideographic space, CR and LF. Empty input reads as null.
TEST(ZincReader, CodecDecodeScalarTrimsUnicodeWhiteSpace) {
  const auto& zc = quillet::codecs::ZINC;
  EXPECT_EQ(*zc.decode_scalar("\u00a0\n 42kW \r\n\u3000"), num(42, "kW"));
  EXPECT_EQ(*zc.decode_scalar(""), Kind());
  // Positions count from the first character that is not white space.
  EXPECT_EQ(zc.decode_scalar("\n\n  1 2").error(), CodecError::parse("unexpected trailing input: \"2\"", 2));
}

// Each value is written, read back, and written again. Both the value and the text must come back
// unchanged, so the written form is stable.
TEST(ZincReader, RoundTripsEveryScalarKind) {
  const double inf = std::numeric_limits<double>::infinity();
  // The values include the extremes: the smallest subnormal and the largest finite double, year 1,
  // the last nanosecond of a day, and offsets of -09:30 and +01:00 with zone names that contain
  // signs.
  const Kind values[] = {
      Kind(), marker(), Kind(k::NA{}), Kind(k::Remove{}), Kind(true), num(-0.125, "\u00b0C"),
      num(inf, "kW"), num(-inf, "m"), num(5e-324), num(1.7976931348623157e308),
      str("tab\there \"q\" $x \\ \u00e9 \x01"), ref("a.b:c", "Dis"), Kind(k::Uri("a`b\\c,d")),
      Kind(k::Symbol("a-b")), date(1, 1, 1), Kind(time_of(23, 59, 59, 999'999'999)),
      datetime(2024, 2, 29, 23, 59, 59, 1, -(9 * 3600 + 30 * 60), "GMT-9"),
      datetime(2024, 2, 29, 23, 59, 59, 1, 3600, "Etc/GMT+1"), Kind(k::Coord{-90, 180}),
      Kind(k::XStr("Span", "a\nb")),
      list({list({}), Kind(dict({{"x", list({num(1), Kind(HDict())})}}))}),
  };
  for (const Kind& v : values) {
    auto text = z::encode_scalar(v);
    ASSERT_TRUE(text.has_value());
    auto back = scalar(*text);
    ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().to_string();
    EXPECT_EQ(*back, v) << *text;
    // Writing the value that was read back must give the same text again.
    EXPECT_EQ(*z::encode_scalar(*back), *text);
  }
}

}  // namespace
