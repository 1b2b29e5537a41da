// JSON version 4 codec.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"

using namespace jt;  // NOLINT
using quillet::codecs::JSON4;
using quillet::codecs::json::JsonValue;
namespace v4 = quillet::codecs::json::v4;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Encodes one value with the v4 codec and unwraps with value(), so it is only used for values the
// codec accepts.
std::string enc(const Kind& k) { return JSON4.encode_scalar(k).value(); }

// Decodes one scalar. On failure it records the error text and returns the null Kind, so the
// caller's comparison still reports the case.
Kind dec(std::string_view text) {
  auto r = JSON4.decode_scalar(text);
  EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error().to_string());
  return r ? *r : Kind();
}

// Null, booleans and strings stay plain JSON. Every other kind becomes an object with members in
// ascending key order, which puts _kind before the lowercase names. A finite number always shows a
// fraction or an exponent: 5 gives 5.0, 1e15 gives 1000000000000000.0 and 1e20 gives 1e+20.
// Non-finite numbers become strings, INF for numbers but inf inside coords. An empty ref display
// or an empty zone name is still written.
TEST(JsonV4, EncodesKindsAsTypedObjects) {
  const std::pair<Kind, const char*> cases[] = {
      {Kind(), "null"},
      {Kind(false), "false"},
      {Kind("hello"), R"("hello")"},
      {Kind(k::Marker{}), R"({"_kind":"marker"})"},
      {Kind(k::NA{}), R"({"_kind":"na"})"},
      {Kind(k::Remove{}), R"({"_kind":"remove"})"},
      {num(72.5, "\xC2\xB0" "F"), "{\"_kind\":\"number\",\"unit\":\"\xC2\xB0" "F\",\"val\":72.5}"},
      {num(5), R"({"_kind":"number","val":5.0})"},
      {num(1e20), R"({"_kind":"number","val":1e+20})"},
      {num(1e15), R"({"_kind":"number","val":1000000000000000.0})"},
      {num(-1.5e-7), R"({"_kind":"number","val":-1.5e-7})"},
      {num(kInf), R"({"_kind":"number","val":"INF"})"},
      {num(-kInf, "kW"), R"({"_kind":"number","unit":"kW","val":"-INF"})"},
      {num(kNaN), R"({"_kind":"number","val":"NaN"})"},
      {ref("a"), R"({"_kind":"ref","val":"a"})"},
      {ref("a", ""), R"({"_kind":"ref","dis":"","val":"a"})"},
      {Kind(k::Uri("http://x/")), R"({"_kind":"uri","val":"http://x/"})"},
      {Kind(k::Symbol("site")), R"({"_kind":"symbol","val":"site"})"},
      {date(2024, 3, 1), R"({"_kind":"date","val":"2024-03-01"})"},
      {time(14, 30, 5, 250'000'000), R"({"_kind":"time","val":"14:30:05.25"})"},
      // An empty zone name is written too: without one the reader takes UTC.
      {dt(2024, 1, 1, 10, 0, 0, 0, 0, ""), R"({"_kind":"dateTime","tz":"","val":"2024-01-01T10:00:00+00:00"})"},
      {dt(2024, 1, 1, 10, 0, 0, 1000, -18000, "New_York"),
       R"({"_kind":"dateTime","tz":"New_York","val":"2024-01-01T10:00:00.000001-05:00"})"},
      {coord(37.55, -77), R"({"_kind":"coord","lat":37.55,"lng":-77.0})"},
      {coord(kNaN, kInf), R"({"_kind":"coord","lat":"NaN","lng":"inf"})"},
      {Kind(k::XStr("Bin", "x")), R"({"_kind":"xstr","type":"Bin","val":"x"})"},
      {Kind(k::List{num(1), Kind("s")}), R"([{"_kind":"number","val":1.0},"s"])"},
      {Kind(dict({{"b", Kind()}, {"a", Kind(true)}})), R"({"a":true,"b":null})"},
  };
  for (const auto& [val, text] : cases) EXPECT_EQ(enc(val), text);
}

// Member order in the text does not matter, and a number's val may be a string. A unit or dis of
// the wrong type is ignored rather than refused, and unknown members are skipped. An integer
// beyond 64 bits still reads as a double. A datetime without tz takes UTC. 23:59:60 becomes
// 23:59:59 plus 1,000,000,000 ns. A non-string _kind leaves the object a plain dict.
TEST(JsonV4, DecodesTypedObjects) {
  const std::pair<const char*, Kind> cases[] = {
      {"42", num(42)},
      {"12345678901234567890123", num(12345678901234567890123.0)},
      {R"("r:abc")", Kind("r:abc")},
      {R"({"_kind":"number","val":"12.5"})", num(12.5)},
      {R"({"_kind":"number","val":"-INF","unit":"kW"})", num(-kInf, "kW")},
      {R"({"_kind":"number","val":3,"unit":5})", num(3)},
      {R"({"_kind":"ref","val":"a","dis":7})", ref("a")},
      {R"({"_kind":"dateTime","val":"2024-01-01T10:00:00Z","tz":"UTC"})", dt(2024, 1, 1, 10, 0, 0, 0, 0, "UTC")},
      {R"({"_kind":"dateTime","val":"2024-01-01T10:00:00.5-05:00"})", dt(2024, 1, 1, 10, 0, 0, 500'000'000, -18000, "UTC")},
      {R"({"_kind":"dateTime","val":"2024-01-01T10:00:00Z","tz":""})", dt(2024, 1, 1, 10, 0, 0, 0, 0, "")},
      {R"({"_kind":"time","val":"23:59:60"})", time(23, 59, 59, 1'000'000'000)},
      {R"({"_kind":"coord","lat":1,"lng":-2.5,"x":"ignored"})", coord(1, -2.5)},
      {R"({"_kind":"xstr","type":"Bin","val":"a:b"})", Kind(k::XStr("Bin", "a:b"))},
      {R"({"_kind":3})", Kind(dict({{"_kind", num(3)}}))},
      {R"({"a":{"_kind":"marker"},"b":[null]})", Kind(dict({{"a", Kind(k::Marker{})}, {"b", Kind(k::List{Kind()})}}))},
  };
  for (const auto& [text, want] : cases) EXPECT_TRUE(same(dec(text), want)) << text;
  // An empty display text stays present, while a display of the wrong type reads as absent.
  EXPECT_EQ(dec(R"({"_kind":"ref","val":"a","dis":""})").ref()->dis, std::optional<std::string>(""));
  EXPECT_EQ(dec(R"({"_kind":"ref","val":"a","dis":7})").ref()->dis, std::nullopt);
}

// Covers edge values in a single trip each: -0.0, a large number with a unit, NaN and -INF
// numbers, a negative year, a 1 ns time, a leap-day datetime, an empty xstr value, and a grid
// whose column meta has a tag named _kind.
TEST(JsonV4, RoundTripsEveryKind) {
  const Kind values[] = {
      Kind(), Kind(k::Marker{}), Kind(k::NA{}), Kind(k::Remove{}), Kind(true), num(-0.0),
      num(1e300, "m"), num(kNaN), num(-kInf), Kind(""), ref("x", "y"), Kind(k::Uri("u")),
      Kind(k::Symbol("s")), date(-5, 12, 31), time(0, 0, 0, 1),
      dt(2000, 2, 29, 23, 59, 59, 999'999'999, 3600, "Paris"),
      // Non-finite coordinates read back.
      coord(kNaN, kInf), coord(-kInf, 0.1), Kind(k::XStr("T", "")),
      Kind(k::List{Kind(k::List{})}), Kind(HDict()),
      Kind(HGrid(dict({{"m", Kind(k::Marker{})}}), {HCol("a", dict({{"_kind", Kind("z")}}))},
                 {dict({{"a", num(1)}})})),
  };
  for (const Kind& v : values) EXPECT_TRUE(same(dec(enc(v)), v)) << enc(v);
}

// These messages carry no v3-style kind prefix. dict and list are not valid _kind names, since
// those values are plain JSON objects and arrays. An error inside an array element is reported the
// same way as at the top.
TEST(JsonV4, DecodingFailuresHaveFixedMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"_kind":"number"})", "number missing 'val' field"},
      {R"({"_kind":"number","val":true})", "number 'val' must be a number or string"},
      {R"({"_kind":"number","val":"abc"})", "invalid number string: invalid float literal"},
      {R"({"_kind":"ref"})", "missing or invalid string field 'val'"},
      {R"({"_kind":"symbol","val":1})", "missing or invalid string field 'val'"},
      {R"({"_kind":"date","val":"2024-1-32"})", "invalid date: input is out of range"},
      {R"({"_kind":"time","val":"1:2"})", "invalid time: premature end of input"},
      {R"({"_kind":"dateTime","val":"2024-01-01T10:00:00"})", "invalid datetime: premature end of input"},
      {R"({"_kind":"dateTime","val":"2024-01-01T10:00:00+25:00"})", "invalid datetime: input is out of range"},
      {R"({"_kind":"coord","lat":"NaN"})", "missing or invalid number field 'lng'"},
      {R"({"_kind":"coord","lat":"x","lng":1})", "missing or invalid number field 'lat'"},
      {R"({"_kind":"xstr","val":"v"})", "missing or invalid string field 'type'"},
      {R"({"_kind":"dict"})", "unknown _kind: dict"},
      {R"({"_kind":"foo"})", "unknown _kind: foo"},
      {R"([{"_kind":"list"}])", "unknown _kind: list"},
      // Members in ascending key order: `a` fails before `b`.
      {R"({"b":{"_kind":"x"},"a":{"_kind":"y"}})", "unknown _kind: y"},
  };
  for (const auto& [text, msg] : cases) {
    auto r = JSON4.decode_scalar(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), std::string("parse error at position 0: ") + msg) << text;
  }
}

// An empty grid is written with no meta member at all, unlike v3, which always writes ver. Column
// meta goes in a nested meta object beside name.
TEST(JsonV4, Grids) {
  EXPECT_EQ(JSON4.encode_grid(HGrid()).value(), R"({"_kind":"grid","cols":[],"rows":[]})");
  HGrid g;
  g.meta = dict({{"dis", Kind("G")}});
  g.cols.emplace_back("id", dict({{"dis", Kind("I")}}));
  g.cols.emplace_back("v");
  g.rows.push_back(dict({{"id", ref("a")}, {"n", Kind()}}));
  const char* text =
      R"({"_kind":"grid","cols":[{"meta":{"dis":"I"},"name":"id"},{"name":"v"}],)"
      R"("meta":{"dis":"G"},"rows":[{"id":{"_kind":"ref","val":"a"},"n":null}]})";
  EXPECT_EQ(JSON4.encode_grid(g).value(), text);
  auto back = JSON4.decode_grid(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
  // `ver` is the format's version, not a meta tag: it is passed over when
  // read, and a meta tag of that name is refused when written.
  auto with_ver = JSON4.decode_grid(R"({"_kind":"grid","meta":{"ver":"3.0","dis":"G"},"cols":[],"rows":[]})");
  ASSERT_TRUE(with_ver);
  EXPECT_EQ(with_ver->meta, g.meta);
  HGrid ver_tag;
  ver_tag.meta = dict({{"ver", Kind("3.0")}});
  ASSERT_FALSE(JSON4.encode_grid(ver_tag).has_value());
  EXPECT_EQ(JSON4.encode_grid(ver_tag).error().to_string(),
            "encoding error: grid meta tag 'ver' cannot be written as JSON");
  // A null cell is kept on read as a present tag, not dropped.
  ASSERT_TRUE(back->rows[0].has("n"));
  // As in v3, the header call carries the whole grid and a row call yields nothing.
  EXPECT_EQ(JSON4.encode_grid_header(g), JSON4.encode_grid(g));
  EXPECT_EQ(JSON4.encode_grid_row(g.cols, g.rows[0]).value(), "");

  // No `_kind` needed at the top; other column members ignored; the grid's
  // meta `_kind` is dropped.
  auto plain = JSON4.decode_grid(R"({"cols":[{"name":"a","x":1,"meta":7}],"meta":{"_kind":"q","m":1}})");
  ASSERT_TRUE(plain);
  // The unknown column member x and the non-object meta 7 are ignored, leaving a column with no
  // meta.
  EXPECT_EQ(plain->cols, std::vector<HCol>{HCol("a")});
  EXPECT_EQ(plain->meta, dict({{"m", num(1)}}));
  // A nested grid reads the same way.
  EXPECT_EQ(dec(text), Kind(g));

  // Only the bare message is compared here. Meta is decoded before cols and rows, so its bad _kind
  // decides the error even though cols and rows are also invalid.
  const std::pair<const char*, const char*> errors[] = {
      {"[]", "grid must be a JSON object"},
      {R"({"cols":["a"]})", "col must be a JSON object"},
      {R"({"cols":[{"meta":{}}]})", "missing or invalid string field 'name'"},
      {R"({"rows":[null]})", "row must be a JSON object"},
      {R"({"rows":[1],"cols":[1],"meta":{"a":{"_kind":"?"}}})", "unknown _kind: ?"},
  };
  for (const auto& [t, msg] : errors) {
    auto e = JSON4.decode_grid(t);
    ASSERT_FALSE(e) << t;
    EXPECT_EQ(e.error().message, msg) << t;
  }
}

// Depth 127 passes and 128 fails. Each malformed text fails at JSON level, at position 0, with a
// line and column: empty or unterminated text, a missing value, a second value, a bad literal, a
// lone surrogate escape, and 1e999, which is refused rather than read as infinity.
TEST(JsonV4, MalformedTextAndLimits) {
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(JSON4.decode_scalar(deep(127)));
  EXPECT_FALSE(JSON4.decode_scalar(deep(128)));
  for (const char* bad : {"", "{", "{\"a\":}", "[1] [2]", "nul", "\"\\ud800\"", "1e999"}) {
    auto r = JSON4.decode_grid(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().pos, 0u);
    EXPECT_TRUE(r.error().message.starts_with("invalid JSON at line 1, column ")) << r.error().message;
  }
}

// get_str reports a missing or non-string field with one fixed message. decode_typed takes the
// kind name apart from the body, so a marker ignores a body of 5 while ref, which needs val, fails
// on it. Plain application/json maps to v4, and ";v=4" is not recognised.
TEST(JsonV4, TreeFunctions) {
  Kind v(k::List{num(2, "s"), coord(kNaN, 1)});
  auto j = v4::encode_kind(v).value();
  EXPECT_EQ(j.to_compact(), enc(v));
  EXPECT_TRUE(same(v4::decode_kind(j).value().list()->at(1), coord(kNaN, 1)));
  auto obj = JsonValue::object({{"val", "x"}, {"type", 3}});
  EXPECT_EQ(v4::get_str(obj, "val").value(), "x");
  EXPECT_EQ(v4::get_str(obj, "type").error().message, "missing or invalid string field 'type'");
  EXPECT_EQ(v4::decode_typed("symbol", obj).value(), Kind(k::Symbol("x")));
  EXPECT_EQ(v4::decode_typed("xstr", obj).error().message, "missing or invalid string field 'type'");
  EXPECT_EQ(v4::decode_typed("marker", JsonValue(5)).value(), Kind(k::Marker{}));
  EXPECT_EQ(v4::decode_typed("ref", JsonValue(5)).error().message, "missing or invalid string field 'val'");
  EXPECT_EQ(v4::decode_grid_value(v4::encode_grid_value(HGrid()).value()).value(), HGrid());
  EXPECT_EQ(quillet::codecs::codec_for("application/json"), &JSON4);
  EXPECT_EQ(quillet::codecs::codec_for("application/json;v=4"), nullptr);
}

}  // namespace
