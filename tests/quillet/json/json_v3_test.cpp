// JSON version 3 codec.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"

using namespace jt;  // NOLINT
using quillet::codecs::JSON3;
using quillet::codecs::json::JsonValue;
namespace v3 = quillet::codecs::json::v3;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Encodes one value with the v3 codec and unwraps the result with value(), so it is only used for
// values the codec accepts.
std::string enc(const Kind& k) { return JSON3.encode_scalar(k).value(); }

// Decodes one scalar. On failure it records a test failure carrying the error text and returns the
// default (null) Kind, so the caller's own comparison still runs and reports the case.
Kind dec(std::string_view text) {
  auto r = JSON3.decode_scalar(text);
  EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error().to_string());
  return r ? *r : Kind();
}

// Decodes text that must fail and returns just the message. Every v3 decoding error here is
// expected at position 0. An unexpected success returns an empty string, so the caller's message
// comparison fails too.
std::string dec_err(std::string_view text) {
  auto r = JSON3.decode_scalar(text);
  EXPECT_FALSE(r) << text;
  if (r) return "";
  EXPECT_EQ(r.error().pos, 0u);
  return r.error().message;
}

// Each kind becomes one letter and a colon followed by its text. A string gets s: even when it
// already looks prefixed, which is why "m:" is written as "s:m:" and is not read back as a marker.
// A unit follows the number after one space. 1e21 is written in positional digits, not exponent
// form. A ref with an empty display still writes the separating space.
TEST(JsonV3, EncodesScalarsAsPrefixedStrings) {
  const std::pair<Kind, const char*> cases[] = {
      {Kind(), "null"},
      {Kind(k::Marker{}), R"("m:")"},
      {Kind(k::NA{}), R"("z:")"},
      {Kind(k::Remove{}), R"("-:")"},
      {Kind(true), "true"},
      {Kind("hello"), R"("s:hello")"},
      {Kind("m:"), R"("s:m:")"},
      {num(72.5, "\xC2\xB0" "F"), "\"n:72.5 \xC2\xB0" "F\""},
      {num(5), R"("n:5")"},
      {num(kInf), R"("n:INF")"},
      {num(-kInf), R"("n:-INF")"},
      {num(kNaN), R"("n:NaN")"},
      {num(1e21), R"("n:1000000000000000000000")"},
      {ref("abc"), R"("r:abc")"},
      {ref("abc", "Main Site"), R"("r:abc Main Site")"},
      {ref("abc", ""), R"("r:abc ")"},
      {Kind(k::Uri("http://x/a b")), R"("u:http://x/a b")"},
      {Kind(k::Symbol("site")), R"("y:site")"},
      {date(2024, 3, 1), R"("d:2024-03-01")"},
      {date(-1, 1, 2), R"("d:-0001-01-02")"},
      {date(10000, 1, 2), R"("d:+10000-01-02")"},
      {time(14, 30, 5, 250'000'000), R"("h:14:30:05.25")"},
      {time(0, 0, 0), R"("h:00:00:00")"},
      {dt(2024, 1, 1, 10, 0, 0, 0, 0, "UTC"), R"("t:2024-01-01T10:00:00+00:00 UTC")"},
      // An empty zone name is written too: without a name the reader takes UTC.
      {dt(2024, 1, 1, 10, 0, 0, 500'000'000, -5 * 3600, ""), R"("t:2024-01-01T10:00:00.5-05:00 ")"},
      {coord(37.55, -77.45), R"("c:37.55,-77.45")"},
      {coord(kNaN, -kInf), R"("c:NaN,-inf")"},
      {Kind(k::XStr("Bin", "text/plain")), R"("x:Bin:text/plain")"},
      {Kind(k::List{num(1), Kind(k::Marker{}), Kind("a\"b\n")}), R"(["n:1","m:","s:a\"b\n"])"},
      {Kind(dict({{"b", num(1)}, {"a", Kind()}, {"_x", Kind(k::Marker{})}})),
       R"({"_x":"m:","a":null,"b":"n:1"})"},
  };
  for (const auto& [val, text] : cases) EXPECT_EQ(enc(val), text);
}

TEST(JsonV3, RefusesTextsThatWouldReadBackOtherwise) {
  // An empty unit, a space in a ref id and a colon in an XStr type name
  // cannot be told apart from what follows them in the prefixed text.
  const std::pair<Kind, const char*> cases[] = {
      {num(5, ""), "unit \"\" cannot be written as JSON"},
      {ref("a b"), "ref id \"a b\" cannot be written as JSON"},
      {Kind(k::XStr("A:B", "x")), "XStr type name \"A:B\" cannot be written as JSON"},
  };
  // Each refusal must come back as an encoding error whose text names the offending unit, id or
  // type name; the test stops at the first value that encodes instead.
  for (const auto& [val, msg] : cases) {
    auto r = quillet::codecs::JSON3.encode_scalar(val);
    ASSERT_FALSE(r.has_value()) << msg;
    EXPECT_EQ(r.error().to_string(), std::string("encoding error: ") + msg);
  }
}

// Plain JSON numbers and booleans are taken as they stand. A string becomes another kind only with
// a known one-letter prefix and a colon, so "x", "b:abc" and a two-byte first character stay
// strings, and so does "m:x", where a marker would have no text. A unit runs to the end after the
// first space: "5 kW h" has unit "kW h". A datetime with no zone name takes UTC, while a trailing
// space gives an empty name. Fraction digits past nine are cut off, and coordinates are not
// range-checked.
TEST(JsonV3, DecodesPrefixedStrings) {
  const std::pair<const char*, Kind> cases[] = {
      {"null", Kind()},
      {"true", Kind(true)},
      {"42", num(42)},
      {"-2.5e1", num(-25)},
      {R"("hello")", Kind("hello")},
      {R"("x")", Kind("x")},
      {R"("")", Kind("")},
      {"\"\xC3\xA9:abc\"", Kind("\xC3\xA9:abc")},
      {R"("b:abc")", Kind("b:abc")},
      {R"("m:")", Kind(k::Marker{})},
      {R"("m:x")", Kind("m:x")},
      {R"("z:")", Kind(k::NA{})},
      {R"("-:")", Kind(k::Remove{})},
      {R"("s:m:")", Kind("m:")},
      {R"("n:12 ")", num(12)},
      {R"("n:1e3")", num(1000)},
      {R"("n:+1.5")", num(1.5)},
      {R"("n:-INF")", num(-kInf)},
      {R"("n:infinity")", num(kInf)},
      {"\"n:72.5 \xC2\xB0" "F\"", num(72.5, "\xC2\xB0" "F")},
      {R"("n:5 kW h")", num(5, "kW h")},
      {R"("r:abc")", ref("abc")},
      {R"("r:abc Main Site")", ref("abc", "Main Site")},
      {R"("u:a b")", Kind(k::Uri("a b"))},
      {R"("y:site")", Kind(k::Symbol("site"))},
      {R"("d:2024-03-01")", date(2024, 3, 1)},
      {R"("d:-0001-01-02")", date(-1, 1, 2)},
      {R"("h:14:30:05")", time(14, 30, 5)},
      {R"("h:14:30:05.123456789123")", time(14, 30, 5, 123456789)},
      {R"("t:2024-01-01T10:00:00-05:00 New_York")", dt(2024, 1, 1, 10, 0, 0, 0, -18000, "New_York")},
      {R"("t:2024-01-01T10:00:00-05:00 New York")", dt(2024, 1, 1, 10, 0, 0, 0, -18000, "New York")},
      {R"("t:2024-01-01T10:00:00Z")", dt(2024, 1, 1, 10, 0, 0, 0, 0, "UTC")},
      {R"("t:2024-01-01T10:00:00Z ")", dt(2024, 1, 1, 10, 0, 0, 0, 0, "")},
      {R"("t:2024-01-01T10:00:00Z UTC")", dt(2024, 1, 1, 10, 0, 0, 0, 0, "UTC")},
      {R"("t:2024-01-01T10:00:00.5+05:00 GMT+5")", dt(2024, 1, 1, 10, 0, 0, 500'000'000, 18000, "GMT+5")},
      {R"("t:2024-01-01T10:00:00+01:00")", dt(2024, 1, 1, 10, 0, 0, 0, 3600, "UTC")},
      {R"("c:37.5,-77.4")", coord(37.5, -77.4)},
      {R"("c:100,200")", coord(100, 200)},
      {R"("x:Bin:text/plain:x")", Kind(k::XStr("Bin", "text/plain:x"))},
      {R"(["n:1",null,["m:"]])", Kind(k::List{num(1), Kind(), Kind(k::List{Kind(k::Marker{})})})},
      {R"({"b":"n:1","a":null})", Kind(dict({{"a", Kind()}, {"b", num(1)}}))},
  };
  // same() lets a NaN from the text match the NaN in the expected value, which plain == would not.
  for (const auto& [text, want] : cases) EXPECT_TRUE(same(dec(text), want)) << text;
  // The reference keeps an empty display text present.
  EXPECT_EQ(dec(R"("r:abc ")").ref()->dis, std::optional<std::string>(""));
  // An empty unit after the space becomes no unit at all, unlike the ref's empty display text just
  // above, which stays present.
  EXPECT_EQ(dec(R"("n:5 ")").number()->unit, std::nullopt);
}

// Messages join the kind name with the underlying parser's reason. A space right after the prefix
// or the comma is not skipped, so "n: 5" parses an empty number and "c:37.5, -77.4" fails on lng.
// A coord must split into exactly two parts on commas, and an xstr needs a colon after its type.
TEST(JsonV3, DecodingFailuresHaveFixedMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("n:abc")", "invalid v3 number: invalid float literal"},
      {R"("n:")", "invalid v3 number: cannot parse float from empty string"},
      {R"("n: 5")", "invalid v3 number: cannot parse float from empty string"},
      {R"("d:2024-13-01")", "invalid v3 date: input is out of range"},
      {R"("d:2024-02-30")", "invalid v3 date: input is out of range"},
      {R"("d:2024-01")", "invalid v3 date: premature end of input"},
      {R"("d:2024-01-01x")", "invalid v3 date: trailing input"},
      {R"("h:25:00:00")", "invalid v3 time: input is out of range"},
      {R"("h:10:0a:00")", "invalid v3 time: input contains invalid characters"},
      {R"("t:2024-01-01T10:00:00")", "invalid v3 datetime: premature end of input"},
      {R"("t:2024-01-01T10:00:00 New_York")", "invalid v3 datetime: input contains invalid characters"},
      {R"("c:37.5, -77.4")", "invalid v3 coord lng: invalid float literal"},
      {R"("c:x,1")", "invalid v3 coord lat: invalid float literal"},
      {R"("c:1,2,3")", "invalid v3 coord: expected 'lat,lng', got '1,2,3'"},
      {R"("c:12")", "invalid v3 coord: expected 'lat,lng', got '12'"},
      {R"("x:Bin")", "invalid v3 xstr: expected 'Type:value', got 'Bin'"},
  };
  for (const auto& [text, msg] : cases) EXPECT_EQ(dec_err(text), msg) << text;
}

TEST(JsonV3, DateTimeOffsetWithSecondsKeepsTheInstant) {
  // +01:02:03 cannot be written; the text shows +01:02 and the local time of
  // that offset, so it reads back as the same instant.
  Kind v = dt(2024, 1, 1, 10, 0, 0, 0, 3723, "X");
  // The offset 3723 s (+01:02:03) is written as +01:02 (3720 s). The local time moves back 3 s,
  // from 10:00:00 to 09:59:57, so the UTC instant stays 08:57:57, and the read-back value compares
  // equal to v.
  EXPECT_EQ(enc(v), R"("t:2024-01-01T09:59:57+01:02 X")");
  EXPECT_EQ(dec(enc(v)), v);
  Kind w = dt(2024, 1, 1, 0, 0, 30, 0, -30, "Y");  // -00:00:30 shows as +00:00
  // The offset -30 s truncates to +00:00. Local 00:00:30 at -00:00:30 is 00:01:00 UTC, so the text
  // shows 00:01:00.
  EXPECT_EQ(enc(w), R"("t:2024-01-01T00:01:00+00:00 Y")");
  EXPECT_EQ(dec(enc(w)), w);
}

// An empty grid still gets meta {"ver":"3.0"}. Keys are written ascending at every level, which
// places name among a column's meta tags and ver among the grid's meta tags.
TEST(JsonV3, EncodesGridObjects) {
  EXPECT_EQ(JSON3.encode_grid(HGrid()).value(), R"({"cols":[],"meta":{"ver":"3.0"},"rows":[]})");

  HGrid g;
  g.meta = dict({{"dis", Kind("T")}, {"aa", Kind(k::Marker{})}, {"zz", num(1)}});
  g.cols.emplace_back("id");
  g.cols.emplace_back("dis", dict({{"a", num(1)}, {"z", Kind(k::Marker{})}}));
  // A row tag with no matching column ("extra") is still written, a null value stays JSON null,
  // and the empty row becomes {}.
  g.rows.push_back(dict({{"id", ref("a", "A")}, {"dis", Kind("x")}, {"extra", Kind()}}));
  g.rows.push_back(HDict());
  EXPECT_EQ(JSON3.encode_grid(g).value(),
            R"({"cols":[{"name":"id"},{"a":"n:1","name":"dis","z":"m:"}],)"
            R"("meta":{"aa":"m:","dis":"s:T","ver":"3.0","zz":"n:1"},)"
            R"("rows":[{"dis":"s:x","extra":null,"id":"r:a A"},{}]})");

  HGrid v;
  v.meta = dict({{"ver", Kind("2.0")}});
  // A meta tag ver is written with its s: prefix, unlike the format's own plain "3.0".
  EXPECT_EQ(JSON3.encode_grid(v).value(), R"({"cols":[],"meta":{"ver":"s:2.0"},"rows":[]})");
  // A meta tag `ver` is written with its prefix and read back; only the
  // plain "3.0" is the format's own.
  EXPECT_EQ(JSON3.decode_grid(JSON3.encode_grid(v).value())->meta, v.meta);
  // Even the string "3.0" survives as a tag, because it is written prefixed. Only the unprefixed
  // value is dropped on read, as the decoding test below shows.
  v.meta = dict({{"ver", Kind("3.0")}});
  EXPECT_EQ(JSON3.decode_grid(JSON3.encode_grid(v).value())->meta, v.meta);

  // A column meta tag `name` cannot be told from the column's name: the
  // grid is refused rather than the tag lost.
  HGrid named;
  named.cols.emplace_back("dis", dict({{"name", Kind("other")}}));
  auto refused = JSON3.encode_grid(named);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "encoding error: column meta tag 'name' cannot be written as JSON");

  // The streaming interface keeps its defaults.
  EXPECT_EQ(JSON3.encode_grid_header(g), JSON3.encode_grid(g));
  EXPECT_EQ(JSON3.encode_grid_row(g.cols, g.rows[0]).value(), "");
}

// The row mixes a nested grid with meta, a dict holding an xstr, a list of date, time and NA, a
// coord, and a tiny negative number with a unit. The meta holds a datetime with a 1000 ns fraction
// and a +02:00 offset. The whole grid must compare equal after one trip.
TEST(JsonV3, GridsRoundTrip) {
  HGrid g;
  g.meta = dict({{"err", Kind(false)}, {"when", dt(2024, 5, 6, 7, 8, 9, 1000, 7200, "Berlin")}});
  g.cols.emplace_back("id", dict({{"dis", Kind("Ident")}}));
  g.cols.emplace_back("v");
  g.rows.push_back(dict({{"id", ref("p1", "Point 1")},
                         {"v", num(-0.001, "kW")},
                         {"geo", coord(1.5, -2)},
                         {"l", Kind(k::List{date(2024, 1, 1), time(1, 2, 3), Kind(k::NA{})})},
                         {"nested", Kind(HGrid(dict({{"x", num(1)}}), {HCol("c")}, {dict({{"c", Kind("q")}})}))},
                         {"d", Kind(dict({{"inner", Kind(k::XStr("Span", "today"))}}))}}));
  auto text = JSON3.encode_grid(g).value();
  auto back = JSON3.decode_grid(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, g);
}

TEST(JsonV3, DecodesGridObjects) {
  // `meta` and `cols` make a grid whatever they hold.
  auto g = dec(R"({"meta":"x","cols":5,"rows":[{"a":"n:1"}]})");
  ASSERT_TRUE(g.grid());
  EXPECT_TRUE(g.grid()->meta.empty());
  EXPECT_TRUE(g.grid()->cols.empty());
  EXPECT_EQ(g.grid()->rows.size(), 1u);
  // A dict with tags named meta and cols therefore comes back as a grid.
  EXPECT_TRUE(dec(enc(Kind(dict({{"meta", Kind(k::Marker{})}, {"cols", Kind(k::Marker{})}})))).grid());

  // In a column object, every member except name becomes column meta, and with duplicate name keys
  // only the last one counts. The grid meta's plain ver "3.0" is removed rather than kept as a
  // tag.
  auto r = JSON3.decode_grid(R"({"cols":[{"name":"a","dis":"s:A","name":"b"}],"meta":{"ver":"3.0","x":"m:"},"rows":[{"a":null}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->cols.size(), 1u);
  EXPECT_EQ(r->cols[0].name, "b");  // the later duplicate wins
  EXPECT_EQ(r->cols[0].meta, dict({{"dis", Kind("A")}}));
  EXPECT_EQ(r->meta, dict({{"x", Kind(k::Marker{})}}));
  ASSERT_TRUE(r->rows[0].has("a"));
  EXPECT_TRUE(r->rows[0].get("a")->is_null());

  // Every grid error carries the "parse error at position 0" prefix. A non-string name is reported
  // as missing. When several parts are bad, the first one decoded in the fixed order decides the
  // message.
  const std::pair<const char*, const char*> errors[] = {
      {"[]", "grid must be a JSON object"},
      {R"("m:")", "grid must be a JSON object"},
      {R"({"cols":[1]})", "col must be a JSON object"},
      {R"({"cols":[{"dis":"s:x"}]})", "col missing 'name' field"},
      {R"({"cols":[{"name":5}]})", "col missing 'name' field"},
      {R"({"rows":[[]]})", "row must be a JSON object"},
      // Meta before columns before rows.
      {R"({"rows":[1],"cols":[1],"meta":{"a":"n:x"}})", "invalid v3 number: invalid float literal"},
      {R"({"rows":[1],"cols":[1]})", "col must be a JSON object"},
      // Members in ascending key order, whatever the text order.
      {R"({"rows":[{"b":"d:x","a":"h:x"}]})", "invalid v3 time: input contains invalid characters"},
  };
  for (const auto& [text, msg] : errors) {
    auto e = JSON3.decode_grid(text);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().to_string(), std::string("parse error at position 0: ") + msg) << text;
  }
  // An earlier duplicate that would fail is replaced before decoding.
  EXPECT_EQ(dec(R"({"a":"n:bad","a":"n:1"})"), Kind(dict({{"a", num(1)}})));
}

// A depth of 127 nested arrays is accepted and 128 is refused.
TEST(JsonV3, ReaderLimits) {
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(JSON3.decode_scalar(deep(127)));
  auto e = JSON3.decode_scalar(deep(128));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("nesting deeper than 127"), std::string::npos);
  // Text after the grid object is an error. Column 23 (counted from 1) is the second opening
  // brace.
  auto t = JSON3.decode_grid(R"({"cols":[],"meta":{}} {})");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find("line 1, column 23"), std::string::npos) << t.error().message;
  // Space, tab, CR and LF around the value are allowed. The form feed below is not JSON
  // whitespace, so that text is refused.
  EXPECT_TRUE(JSON3.decode_grid(" {\"cols\":[],\"meta\":{}}\r\n\t "));
  EXPECT_FALSE(JSON3.decode_grid("{\"cols\":[],\"meta\":{}}\f"));
}

// write_dict and write_kind put v3 values into a writer the caller already has open, here as array
// elements and as a member value, without adding any grid framing.
TEST(JsonV3, WritesValuesInsideOtherMessages) {
  std::string out;
  quillet::util::JsonWriter w(out);
  w.begin_object();
  w.key("rows");
  w.begin_array();
  ASSERT_TRUE(v3::write_dict(w, dict({{"id", ref("a")}, {"v", num(1)}})));
  ASSERT_TRUE(v3::write_kind(w, Kind(k::Marker{})));
  w.end_array();
  w.key("x");
  ASSERT_TRUE(v3::write_kind(w, Kind(k::List{})));
  w.end_object();
  EXPECT_EQ(out, R"({"rows":[{"id":"r:a","v":"n:1"},"m:"],"x":[]})");
  // A value that cannot be written is reported.
  std::string bad;
  quillet::util::JsonWriter wb(bad);
  // A value the codec refuses reports the same encoding error through the writer as through
  // encode_scalar.
  auto r = v3::write_kind(wb, ref("a b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "encoding error: ref id \"a b\" cannot be written as JSON");
}

// encode_kind builds a JSON tree whose compact text matches the codec's text exactly.
// decode_grid_from_map refuses a non-object. codec_for matches the mime type character by
// character, so a space after the semicolon finds nothing.
TEST(JsonV3, TreeFunctionsMatchTheCodec) {
  Kind v(dict({{"n", num(1, "m")}, {"g", Kind(HGrid())}}));
  auto j = v3::encode_kind(v).value();
  EXPECT_EQ(j.to_compact(), enc(v));
  EXPECT_EQ(v3::decode_kind(j).value(), v);
  auto gv = v3::encode_grid_value(HGrid()).value();
  EXPECT_EQ(v3::decode_grid_from_map(gv).value(), HGrid());
  EXPECT_FALSE(v3::decode_grid_from_map(JsonValue(1)));
  EXPECT_EQ(v3::decode_number_str("1 kW").value(), num(1, "kW"));
  EXPECT_EQ(quillet::codecs::codec_for("application/json;v=3"), &JSON3);
  EXPECT_EQ(quillet::codecs::codec_for("application/json; v=3"), nullptr);
  EXPECT_EQ(JSON3.mime_type(), "application/json;v=3");
}

}  // namespace
