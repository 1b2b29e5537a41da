// Value kinds: equality, number ordering, display and debug texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "quillet/kinds/kind.hpp"
#include "support/builders.hpp"
#include "support/printers.hpp"

using namespace quillet::kinds;
using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;

namespace {

// Quiet NaN and infinity feed the equality, ordering, display and debug cases below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Records a test failure if the date is rejected, then falls back to a default Date so the test
// keeps running instead of reading an empty optional.
Date D(int64_t y, int64_t m, int64_t d) {
  auto r = Date::from_ymd(y, m, d);
  EXPECT_TRUE(r.has_value()) << y << "-" << m << "-" << d;
  return r.value_or(Date{});
}

// The nanosecond count may reach past one second only where from_hms_nano accepts a leap second at
// second 59, as the cases further down show.
Time T(int64_t h, int64_t m, int64_t s, int64_t ns = 0) {
  auto r = Time::from_hms_nano(h, m, s, ns);
  EXPECT_TRUE(r.has_value()) << h << ":" << m << ":" << s << "." << ns;
  return r.value_or(Time{});
}

// A date-time from its local date and time and the offset in seconds.
HDateTime DT(Date d, Time t, int32_t offset, std::string tz) {
  // The offset is in seconds east of UTC, so local 10:00 with 3600 is 09:00 UTC. tz is only a name
  // and is moved into the value.
  return HDateTime(OffsetDateTime::from_local(d, t, offset), std::move(tz));
}

using test_support::dict;
using test_support::num;

// Pairs a value with its expected display or debug text for the table-driven tests.
struct TextCase {
  Kind value;
  std::string text;
};

}  // namespace

// The 18 alternatives are listed in variant order. index(), tag() and tag_name must all agree with
// each position, so inserting or reordering an alternative shifts every later number.
TEST(KindModel, TagOrderAndNames) {
  const std::vector<std::pair<Kind, std::string_view>> cases = {
      {Kind(Null{}), "Null"},         {Kind(Marker{}), "Marker"},
      {Kind(NA{}), "NA"},             {Kind(Remove{}), "Remove"},
      {Kind(true), "Bool"},           {num(1), "Number"},
      {Kind("s"), "Str"},             {Kind(HRef("a")), "Ref"},
      {Kind(Uri("u")), "Uri"},        {Kind(Symbol("s")), "Symbol"},
      {Kind(D(2024, 1, 1)), "Date"},  {Kind(T(1, 2, 3)), "Time"},
      {Kind(DT(D(2024, 1, 1), T(0, 0, 0), 0, "UTC")), "DateTime"},
      {Kind(Coord{1, 2}), "Coord"},   {Kind(XStr("Bin", "x")), "XStr"},
      {Kind(List{}), "List"},         {Kind(HDict()), "Dict"},
      {Kind(HGrid()), "Grid"},
  };
  // Guards the count so a dropped entry fails here instead of misaligning every later index check.
  ASSERT_EQ(cases.size(), 18u);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.index(), i);
    EXPECT_EQ(static_cast<size_t>(cases[i].first.tag()), i);
    EXPECT_EQ(tag_name(cases[i].first.tag()), cases[i].second);
  }
  EXPECT_TRUE(Kind().is_null());
}

TEST(KindEquality, AcrossAndWithinVariants) {
  // Different variants are never equal, even with "the same" payload.
  const std::vector<Kind> distinct = {
      Kind(Null{}), Kind(Marker{}),   Kind(NA{}),         Kind(Remove{}),
      Kind(false),  num(0),           Kind(""),           Kind(HRef("")),
      Kind(Uri("")), Kind(Symbol("")), Kind(XStr("", "")), Kind(List{}),
      Kind(HDict()), Kind(HGrid()),    Kind(Coord{0, 0}),
  };
  // Compares all 15 × 15 ordered pairs; only i == j may be equal.
  for (size_t i = 0; i < distinct.size(); ++i)
    for (size_t j = 0; j < distinct.size(); ++j)
      EXPECT_EQ(distinct[i] == distinct[j], i == j) << i << " vs " << j;

  EXPECT_EQ(Kind(Null{}), Kind(Null{}));
  EXPECT_EQ(Kind(Marker{}), Kind(Marker{}));
  EXPECT_NE(Kind(true), Kind(false));
  EXPECT_EQ(Kind("abc"), Kind(std::string("abc")));
  EXPECT_NE(Kind("abc"), Kind("ABC"));
  EXPECT_EQ(Kind(Uri("x")), Kind(Uri("x")));
  EXPECT_NE(Kind(Symbol("a")), Kind(Symbol("b")));
  EXPECT_EQ(Kind(XStr("Bin", "a")), Kind(XStr("Bin", "a")));
  EXPECT_NE(Kind(XStr("Bin", "a")), Kind(XStr("Foo", "a")));
  EXPECT_NE(Kind(XStr("Bin", "a")), Kind(XStr("Bin", "b")));
  EXPECT_EQ(Kind(D(2024, 2, 29)), Kind(D(2024, 2, 29)));
  EXPECT_NE(Kind(D(2024, 2, 29)), Kind(D(2024, 3, 1)));
  // One extra nanosecond is enough to make two times differ.
  EXPECT_NE(Kind(T(1, 2, 3, 1)), Kind(T(1, 2, 3)));
  EXPECT_EQ(Kind(Coord{1.5, -2}), Kind(Coord{1.5, -2}));
  EXPECT_NE(Kind(Coord{1.5, -2}), Kind(Coord{-2, 1.5}));
  // Coord fields are compared as doubles, so a NaN latitude makes a coord unequal even to an
  // identical coord.
  EXPECT_NE(Kind(Coord{kNaN, 0}), Kind(Coord{kNaN, 0}));
  EXPECT_EQ(Kind(List{num(1), Kind("a")}), Kind(List{num(1), Kind("a")}));
  // Lists compare element by element in order, and their lengths must match.
  EXPECT_NE(Kind(List{num(1), Kind("a")}), Kind(List{Kind("a"), num(1)}));
  EXPECT_NE(Kind(List{num(1)}), Kind(List{num(1), num(1)}));
}

TEST(KindEquality, NumbersNaNZeroAndUnits) {
  // Number equality follows IEEE rules: NaN never equals anything, not even the same object, and
  // 0.0 equals -0.0.
  EXPECT_NE(num(kNaN), num(kNaN));
  const Kind nan = num(kNaN);
  EXPECT_FALSE(nan == nan);
  EXPECT_EQ(num(0.0), num(-0.0));
  // Units must match byte for byte, and an empty unit is still a present unit, unlike none.
  EXPECT_EQ(num(5, "kW"), num(5, "kW"));
  EXPECT_NE(num(5, "kW"), num(5));
  EXPECT_NE(num(5, "kW"), num(5, "kw"));  // units are exact bytes
  EXPECT_NE(num(5, ""), num(5));          // an empty unit is a unit

  // Containers holding NaN are not equal to their own copies.
  const Kind list = Kind(List{num(1), num(kNaN)});
  // Container equality recurses with the number rule, so a NaN anywhere inside a list, dict or
  // grid row makes the container unequal to its own copy.
  const Kind list_copy = list;
  EXPECT_NE(list, list_copy);
  const Kind d = Kind(dict({{"v", num(kNaN)}}));
  const Kind d_copy = d;
  EXPECT_NE(d, d_copy);
  // The grid gets only a row and no columns; the NaN in that row is enough to break equality.
  HGrid g;
  g.rows.push_back(dict({{"v", num(kNaN)}}));
  const Kind gk(g);
  const Kind gk_copy = gk;
  EXPECT_NE(gk, gk_copy);
}

// partial_cmp gives an order only when both units match exactly, either both absent or the same
// bytes. A unit mismatch or a NaN gives unordered, and signed zeros are equivalent.
TEST(NumberOrdering, PartialCmp) {
  const auto lt = std::partial_ordering::less;
  const auto eq = std::partial_ordering::equivalent;
  const auto gt = std::partial_ordering::greater;
  const auto un = std::partial_ordering::unordered;
  struct Case {
    Number a, b;
    std::partial_ordering expected;
  };
  const Case cases[] = {
      {Number(5, "kW"), Number(6, "kW"), lt},
      {Number(6, "kW"), Number(5, "kW"), gt},
      {Number(5, "kW"), Number(5, "kW"), eq},
      {Number(5, "kW"), Number(5), un},
      {Number(5), Number(5, "kW"), un},
      {Number(5, "kW"), Number(6, "W"), un},
      {Number(1), Number(2), lt},
      {Number(0.0), Number(-0.0), eq},
      {Number(kNaN), Number(1), un},
      {Number(1, "m"), Number(kNaN, "m"), un},
      {Number(-kInf), Number(kInf), lt},
  };
  // The failure message shows both numbers through display.
  for (const auto& c : cases)
    EXPECT_EQ(c.a.partial_cmp(c.b), c.expected)
        << display(c.a) << " vs " << display(c.b);
}

TEST(KindEquality, RefsAndDateTimes) {
  // Ref equality looks only at the id and ignores the display text, which display still prints in
  // single quotes after the id.
  EXPECT_EQ(Kind(HRef("a", "x")), Kind(HRef("a", "y")));
  EXPECT_EQ(Kind(HRef("a", "x")), Kind(HRef("a")));
  EXPECT_NE(Kind(HRef("a")), Kind(HRef("b", "a")));
  EXPECT_EQ(display(HRef("a", "x")), "@a 'x'");
  EXPECT_EQ(display(HRef("a")), "@a");

  // 10:00+01:00 and 09:00+00:00 are the same instant.
  const HDateTime plus1 = DT(D(2024, 3, 1), T(10, 0, 0), 3600, "Zone");
  const HDateTime utc = DT(D(2024, 3, 1), T(9, 0, 0), 0, "Zone");
  EXPECT_EQ(plus1, utc);
  EXPECT_EQ(Kind(plus1), Kind(utc));
  EXPECT_NE(display(plus1), display(utc));
  EXPECT_EQ(display(plus1), "2024-03-01T10:00:00+01:00 Zone");
  EXPECT_EQ(display(utc), "2024-03-01T09:00:00+00:00 Zone");
  // Same instant, other zone name: not equal.
  EXPECT_NE(Kind(utc), Kind(DT(D(2024, 3, 1), T(9, 0, 0), 0, "UTC")));
  // The nanoseconds count.
  EXPECT_NE(Kind(utc), Kind(DT(D(2024, 3, 1), T(9, 0, 0, 1), 0, "Zone")));
}

// Copying a Kind duplicates nested dicts. Edits made through the copy, even two levels down, leave
// the original untouched, and dict() returns different addresses.
TEST(KindCopy, IsDeep) {
  Kind original(dict({{"a", num(1)}, {"inner", Kind(dict({{"b", Kind("x")}}))}}));
  Kind copy = original;
  copy.dict()->set("a", num(2));
  copy.dict()->get("inner")->dict()->set("b", Kind("changed"));
  EXPECT_EQ(*original.dict()->get("a"), num(1));
  EXPECT_EQ(*original.dict()->get("inner")->dict()->get("b"), Kind("x"));
  EXPECT_NE(original.dict(), copy.dict());

  // Grid rows are copied as well. After row 0 of gk2 is changed, gk still equals a Kind built
  // fresh from g.
  HGrid g;
  g.cols.emplace_back("a");
  g.rows.push_back(dict({{"a", num(1)}}));
  Kind gk(g);
  Kind gk2 = gk;
  gk2.grid()->rows[0].set("a", num(9));
  EXPECT_EQ(*gk.grid()->rows[0].get("a"), num(1));
  EXPECT_EQ(gk, Kind(g));
}

// A ref's display text and an XStr's type name are held behind a pointer:
// copies stay independent, an empty display text is not an absent one, and
// a moved value keeps its texts.
TEST(KindCopy, BoxedTexts) {
  // dis is an optional string. Appending through the copy r2 leaves r unchanged, and
  // copy-assigning r back restores "Alpha".
  HRef r("a", std::string("Alpha"));
  HRef r2 = r;
  r2.dis->append("!");
  EXPECT_EQ(r.dis, "Alpha");
  EXPECT_EQ(r2.dis, "Alpha!");
  r2 = r;
  EXPECT_EQ(*r2.dis, "Alpha");

  // A present empty text is still shown, as '' after the id. An absent one prints nothing in
  // display and None in debug.
  const HRef blank("b", std::string());
  EXPECT_TRUE(blank.dis.has_value());
  EXPECT_EQ(blank.dis, std::optional<std::string>(""));
  EXPECT_FALSE(HRef("c").dis.has_value());
  EXPECT_EQ(HRef("c").dis, std::nullopt);
  EXPECT_EQ(display(blank), "@b ''");
  EXPECT_EQ(debug(HRef("c")), "HRef { val: \"c\", dis: None }");

  // Changing y's type name leaves x alone, and equality covers the type name, so the two kinds
  // differ. A default XStr equals one built from two empty strings.
  XStr x("Bin", "text/plain");
  XStr y = x;
  y.type_name.assign("Span");
  EXPECT_EQ(x.type_name, "Bin");
  EXPECT_NE(Kind(x), Kind(y));
  EXPECT_EQ(Kind(XStr()), Kind(XStr("", "")));

  std::vector<Kind> moved;
  // Growing to 100 elements makes the vector reallocate and move earlier elements. Each moved ref
  // and XStr must still hold its text afterwards.
  for (int i = 0; i < 100; ++i) moved.emplace_back(i % 2 ? Kind(HRef("r", std::string("R"))) : Kind(x));
  for (int i = 0; i < 100; ++i) {
    if (i % 2) {
      EXPECT_EQ(moved[i].ref()->dis, "R");
    } else {
      EXPECT_EQ(moved[i].get_if<XStr>()->type_name, "Bin");
    }
  }
}

TEST(KindDisplay, EveryKind) {
  HGrid grid;
  // The columns are shown in insertion order ("id" before "dis"), not sorted.
  grid.cols.emplace_back("id");
  grid.cols.emplace_back("dis");
  grid.meta.set("err", Kind(Marker{}));  // meta is not shown
  grid.rows.push_back(dict({{"id", Kind(HRef("a"))}}));
  // An empty row still counts toward "rows: 2".
  grid.rows.push_back(HDict());

  // Numbers print in shortest round-trip digits without an exponent, so 1e21 is a 1 with 21 zeros
  // and 5e-324 has 323 zeros after the point. Whole values drop ".0", -0 keeps its sign, and the
  // unit follows with no space. Years pad to four digits and take '+' above 9999. Display drops
  // fractional seconds, while a leap second shows as 60. Dict keys are sorted.
  const std::vector<TextCase> cases = {
      {Kind(Null{}), "null"},
      {Kind(Marker{}), "\u2713"},
      {Kind(NA{}), "NA"},
      {Kind(Remove{}), "remove"},
      {Kind(true), "true"},
      {Kind(false), "false"},
      {num(72.5, "°F"), "72.5°F"},
      {num(5), "5"},
      {num(-77), "-77"},
      {num(0.0), "0"},
      {num(-0.0), "-0"},
      {num(kInf), "INF"},
      {num(-kInf), "-INF"},
      {num(kNaN), "NaN"},
      {num(kInf, "kW"), "INFkW"},
      {num(1e21), "1" + std::string(21, '0')},
      {num(1e23), "1" + std::string(23, '0')},
      {num(1e-7), "0.0000001"},
      {num(5e-324), "0." + std::string(323, '0') + "5"},
      {num(0.1 + 0.2), "0.30000000000000004"},
      {num(1.5, ""), "1.5"},
      {Kind("hello \"world\"\n"), "hello \"world\"\n"},
      {Kind(""), ""},
      {Kind(HRef("site1", "Main Site")), "@site1 'Main Site'"},
      {Kind(HRef("site1")), "@site1"},
      {Kind(Uri("http://x.com/a b")), "http://x.com/a b"},
      {Kind(Symbol("site")), "^site"},
      {Kind(D(2024, 3, 1)), "2024-03-01"},
      {Kind(D(0, 1, 1)), "0000-01-01"},
      {Kind(D(9999, 12, 31)), "9999-12-31"},
      {Kind(D(10000, 1, 1)), "+10000-01-01"},
      {Kind(D(-1, 12, 31)), "-0001-12-31"},
      {Kind(D(262142, 12, 31)), "+262142-12-31"},
      {Kind(D(-262143, 1, 1)), "-262143-01-01"},
      {Kind(T(14, 30, 5)), "14:30:05"},
      {Kind(T(14, 30, 5, 500'000'000)), "14:30:05"},
      {Kind(T(0, 0, 0)), "00:00:00"},
      {Kind(T(23, 59, 59, 1'500'000'000)), "23:59:60"},  // leap second
      {Kind(DT(D(2024, 3, 1), T(14, 30, 5), -5 * 3600, "New_York")),
       "2024-03-01T14:30:05-05:00 New_York"},
      {Kind(DT(D(2024, 3, 1), T(14, 30, 5, 123'000'000), 0, "UTC")),
       "2024-03-01T14:30:05+00:00 UTC"},
      {Kind(DT(D(2024, 3, 1), T(14, 30, 5), 5 * 3600 + 30 * 60, "Kolkata")),
       "2024-03-01T14:30:05+05:30 Kolkata"},
      {Kind(HDateTime(OffsetDateTime::from_utc(D(2024, 3, 1), T(2, 0, 0), -5 * 3600), "New_York")),
       "2024-02-29T21:00:00-05:00 New_York"},
      {Kind(HDateTime(OffsetDateTime::from_utc(D(1969, 12, 31), T(23, 59, 59, 999'999'999), 0),
                      "UTC")),
       "1969-12-31T23:59:59+00:00 UTC"},
      {Kind(DT(D(-1, 12, 31), T(23, 0, 0), 2 * 3600, "X")), "-0001-12-31T23:00:00+02:00 X"},
      {Kind(DT(D(10000, 1, 1), T(0, 0, 0), 0, "X")), "+10000-01-01T00:00:00+00:00 X"},
      {Kind(Coord{37.55, -77.45}), "C(37.55,-77.45)"},
      {Kind(Coord{1, 2}), "C(1,2)"},
      {Kind(Coord{kInf, -kInf}), "C(inf,-inf)"},
      {Kind(Coord{kNaN, -0.0}), "C(NaN,-0)"},
      {Kind(Coord{1e21, 1e-7}), "C(1" + std::string(21, '0') + ",0.0000001)"},
      {Kind(XStr("Bin", "text/plain")), "Bin(\"text/plain\")"},
      {Kind(List{}), "[]"},
      {Kind(List{num(1), Kind(Marker{}), Kind("abc")}), "[1, \u2713, abc]"},
      {Kind(List{Kind(List{}), Kind(List{num(2, "m")})}), "[[], [2m]]"},
      {Kind(HDict()), "HDict({})"},
      {Kind(List{Kind(dict({{"a", num(-0.0, "kW")}})), Kind(HGrid())}),
       "[HDict({a: -0kW}), HGrid(cols: [], rows: 0)]"},
      {Kind(HDateTime(OffsetDateTime::from_utc(D(2016, 12, 31), T(23, 59, 59, 1'000'000'000), 0),
                      "UTC")),
       "2016-12-31T23:59:60+00:00 UTC"},
      {Kind(dict({{"site", Kind(Marker{})}, {"dis", Kind("Main")}})),
       "HDict({dis: Main, site: \u2713})"},
      {Kind(dict({{"b", Kind(dict({{"x", num(1)}}))}, {"a", Kind(List{Kind(NA{})})}})),
       "HDict({a: [NA], b: HDict({x: 1})})"},
      {Kind(HGrid()), "HGrid(cols: [], rows: 0)"},
      {Kind(grid), "HGrid(cols: [id, dis], rows: 2)"},
  };
  // A failing case prints the value's debug text to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(display(c.value), c.text) << debug(c.value);

  // display_to appends.
  std::string out = "x=";
  display_to(out, num(72.5, "°F"));
  EXPECT_EQ(out, "x=72.5°F");
}

TEST(KindDisplay, StandaloneTypes) {
  EXPECT_EQ(display(Marker{}), "\u2713");
  // The check mark U+2713 takes three bytes in UTF-8.
  EXPECT_EQ(display(Marker{}).size(), 3u);
  EXPECT_EQ(display(NA{}), "NA");
  EXPECT_EQ(display(Remove{}), "remove");
  EXPECT_EQ(display(Number(72.5, "°F")), "72.5°F");
  EXPECT_EQ(display(XStr("Bin", "a")), "Bin(\"a\")");
  EXPECT_EQ(display(Coord{1, 2}), "C(1,2)");
  EXPECT_EQ(display(Symbol("s")), "^s");
  EXPECT_EQ(display(Uri("u")), "u");
  EXPECT_EQ(display(DT(D(2024, 3, 1), T(14, 30, 5), 0, "UTC")), "2024-03-01T14:30:05+00:00 UTC");
}

// An offset with a seconds part cannot be written as +HH:MM; whatever the
// text shows, its local time and offset must denote the value's instant.
TEST(KindDisplay, OffsetWithSecondsDenotesSameInstant) {
  // 3630 seconds is one hour and 30 seconds; 45 and 5 * 3600 + 59 also carry a seconds part.
  for (int32_t offset : {3630, -3630, 45, -45, 5 * 3600 + 59}) {
    const HDateTime v(OffsetDateTime::from_utc(D(2024, 1, 1), T(12, 0, 0), offset), "X");
    const std::string text = display(v);
    // The text must keep the fixed width of the +HH:MM layout, so the fields can be read at fixed
    // positions below.
    ASSERT_EQ(text.size(), std::string("2024-01-01T12:00:00+00:00 X").size()) << text;
    const int64_t h = std::stoi(text.substr(11, 2)), m = std::stoi(text.substr(14, 2)),
                  s = std::stoi(text.substr(17, 2)), day = std::stoi(text.substr(8, 2));
    const int64_t oh = std::stoi(text.substr(20, 2)), om = std::stoi(text.substr(23, 2));
    const int64_t sign = text[19] == '-' ? -1 : 1;
    // Day 1 is counted as zero seconds so a local time past midnight into Jan 2 still adds up. A
    // text such as 13:00:00+01:00 gives 46800 − 3600 = 43200, which is 12:00 UTC.
    const int64_t local = (day - 1) * 86400 + h * 3600 + m * 60 + s;
    const int64_t utc = local - sign * (oh * 3600 + om * 60);
    EXPECT_EQ(utc, 12 * 3600) << offset << ": " << text;
  }
}

// Debug numbers keep ".0" on whole values and use a bare exponent from 1e16 up and below 1e-4:
// 0.0001 stays plain, while 1e-5 and 9.999e-5 use the exponent. Infinity is lowercase. Fractional
// seconds trim to 3, 6 or 9 digits (.500, .000123, .000000001), and a leap second shows as second
// 60.
TEST(KindDebug, EveryKind) {
  HGrid grid;
  grid.meta.set("ver", Kind("3.0"));
  grid.cols.emplace_back("a");
  grid.rows.push_back(dict({{"a", Kind(Marker{})}}));

  const std::vector<TextCase> cases = {
      {Kind(Null{}), "Null"},
      {Kind(Marker{}), "Marker"},
      {Kind(NA{}), "NA"},
      {Kind(Remove{}), "Remove"},
      {Kind(true), "Bool(true)"},
      {Kind(false), "Bool(false)"},
      {num(72.5, "°F"), "Number(Number { val: 72.5, unit: Some(\"°F\") })"},
      {num(5), "Number(Number { val: 5.0, unit: None })"},
      {num(-0.0), "Number(Number { val: -0.0, unit: None })"},
      {num(0.0), "Number(Number { val: 0.0, unit: None })"},
      {num(1e16), "Number(Number { val: 1e16, unit: None })"},
      {num(1e15), "Number(Number { val: 1000000000000000.0, unit: None })"},
      {num(1e21), "Number(Number { val: 1e21, unit: None })"},
      {num(0.0001), "Number(Number { val: 0.0001, unit: None })"},
      {num(1e-5), "Number(Number { val: 1e-5, unit: None })"},
      {num(1.5e-7), "Number(Number { val: 1.5e-7, unit: None })"},
      {num(-2.5e20), "Number(Number { val: -2.5e20, unit: None })"},
      {num(5e-324), "Number(Number { val: 5e-324, unit: None })"},
      {num(9999999999999998.0), "Number(Number { val: 9999999999999998.0, unit: None })"},
      {num(0.00009999), "Number(Number { val: 9.999e-5, unit: None })"},
      {num(1.2345678901234568e20), "Number(Number { val: 1.2345678901234568e20, unit: None })"},
      {num(-123.456), "Number(Number { val: -123.456, unit: None })"},
      {num(kNaN), "Number(Number { val: NaN, unit: None })"},
      {num(kInf), "Number(Number { val: inf, unit: None })"},
      {num(-kInf, "kW"), "Number(Number { val: -inf, unit: Some(\"kW\") })"},
      {Kind("hello"), "Str(\"hello\")"},
      {Kind("q\"b\\n\nt\tr\r"), "Str(\"q\\\"b\\\\n\\nt\\tr\\r\")"},
      {Kind("°F ✓"), "Str(\"°F ✓\")"},
      {Kind(HRef("a")), "Ref(HRef { val: \"a\", dis: None })"},
      {Kind(HRef("a", "Alpha")), "Ref(HRef { val: \"a\", dis: Some(\"Alpha\") })"},
      {Kind(Uri("http://x")), "Uri(Uri(\"http://x\"))"},
      {Kind(Symbol("site")), "Symbol(Symbol(\"site\"))"},
      {Kind(D(2024, 3, 1)), "Date(2024-03-01)"},
      {Kind(D(10000, 1, 1)), "Date(+10000-01-01)"},
      {Kind(D(-1, 1, 1)), "Date(-0001-01-01)"},
      {Kind(T(14, 30, 5)), "Time(14:30:05)"},
      {Kind(T(14, 30, 5, 500'000'000)), "Time(14:30:05.500)"},
      {Kind(T(14, 30, 5, 123'000)), "Time(14:30:05.000123)"},
      {Kind(T(14, 30, 5, 1)), "Time(14:30:05.000000001)"},
      {Kind(T(14, 30, 5, 120'000'000)), "Time(14:30:05.120)"},
      {Kind(T(23, 59, 59, 1'500'000'000)), "Time(23:59:60.500)"},  // leap second
      {Kind(T(23, 59, 59, 1'000'000'000)), "Time(23:59:60)"},
      {Kind(DT(D(2024, 3, 1), T(14, 30, 5), -5 * 3600, "New_York")),
       "DateTime(HDateTime { dt: 2024-03-01T14:30:05-05:00, tz_name: \"New_York\" })"},
      {Kind(DT(D(2024, 3, 1), T(14, 30, 5, 250'000'000), 0, "UTC")),
       "DateTime(HDateTime { dt: 2024-03-01T14:30:05.250+00:00, tz_name: \"UTC\" })"},
      {Kind(Coord{37.55, -77.45}), "Coord(Coord { lat: 37.55, lng: -77.45 })"},
      {Kind(Coord{1, 2}), "Coord(Coord { lat: 1.0, lng: 2.0 })"},
      {Kind(Coord{kNaN, kInf}), "Coord(Coord { lat: NaN, lng: inf })"},
      {Kind(XStr("Bin", "text/plain")), "XStr(XStr { type_name: \"Bin\", val: \"text/plain\" })"},
      {Kind(List{}), "List([])"},
      {Kind(List{num(1), Kind(Marker{})}),
       "List([Number(Number { val: 1.0, unit: None }), Marker])"},
      {Kind(HDict()), "Dict(HDict { tags: {} })"},
      {Kind(dict({{"a", Kind(Marker{})}})), "Dict(HDict { tags: {\"a\": Marker} })"},
      {Kind(HGrid()), "Grid(HGrid { meta: HDict { tags: {} }, cols: [], rows: [] })"},
      {Kind(grid),
       "Grid(HGrid { meta: HDict { tags: {\"ver\": Str(\"3.0\")} }, cols: [HCol { name: \"a\", "
       "meta: HDict { tags: {} } }], rows: [HDict { tags: {\"a\": Marker} }] })"},
  };
  // Each case must match the full debug string exactly, including the nested wrapper names.
  for (const auto& c : cases) EXPECT_EQ(debug(c.value), c.text);
}

TEST(KindDebug, StandaloneTypes) {
  // The standalone forms leave out the outer variant wrapper. Dates and times print as bare text.
  EXPECT_EQ(debug(Number(5, "kW")), "Number { val: 5.0, unit: Some(\"kW\") }");
  EXPECT_EQ(debug(HRef("a")), "HRef { val: \"a\", dis: None }");
  EXPECT_EQ(debug(XStr("T", "v")), "XStr { type_name: \"T\", val: \"v\" }");
  EXPECT_EQ(debug(Coord{0.5, -1}), "Coord { lat: 0.5, lng: -1.0 }");
  EXPECT_EQ(debug(D(2024, 2, 29)), "2024-02-29");
  EXPECT_EQ(debug(T(1, 2, 3, 4000)), "01:02:03.000004");
  EXPECT_EQ(debug(DT(D(2024, 2, 29), T(1, 2, 3), 0, "UTC")),
            "HDateTime { dt: 2024-02-29T01:02:03+00:00, tz_name: \"UTC\" }");
  // debug_str wraps the text in double quotes and escapes the quote and the backslash.
  // debug_str_to appends the same text after whatever out already holds.
  EXPECT_EQ(debug_str("a\"b"), "\"a\\\"b\"");
  std::string out = "<";
  debug_str_to(out, "x\\");
  EXPECT_EQ(out, "<\"x\\\\\"");
}

TEST(KindDebug, TextEscapes) {
  // Printable text stays as it is; controls, separators other than the space,
  // format characters and combining marks are shown as \u{..}.
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "\"a b\""},
      {"\u00b0F \u2713", "\"\u00b0F \u2713\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\u2028x\u0301", "\"\\u{2028}x\\u{301}\""},
      {"\u00a0\u00ad", "\"\\u{a0}\\u{ad}\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(debug_str(in), want) << in;
}

TEST(DateTimeModel, ValidationAndInstants) {
  // Feb 29 exists only in Gregorian leap years: 2000 is one and 1900 is not. Valid years run from
  // -262143 to 262142.
  EXPECT_FALSE(Date::from_ymd(2023, 2, 29));
  EXPECT_TRUE(Date::from_ymd(2000, 2, 29));
  EXPECT_FALSE(Date::from_ymd(1900, 2, 29));
  EXPECT_FALSE(Date::from_ymd(2024, 13, 1));
  EXPECT_FALSE(Date::from_ymd(2024, 4, 31));
  EXPECT_FALSE(Date::from_ymd(2024, 1, 0));
  EXPECT_FALSE(Date::from_ymd(262143, 1, 1));
  EXPECT_FALSE(Date::from_ymd(-262144, 12, 31));
  // Day numbers count from 1970-01-01 as 0, so earlier dates are negative.
  EXPECT_EQ(D(1970, 1, 1).days_since_epoch(), 0);
  EXPECT_EQ(D(1969, 12, 31).days_since_epoch(), -1);
  // Converting to a day count and back gives the same date, even at the upper end of the range.
  EXPECT_EQ(Date::from_days_since_epoch(D(-100, 3, 1).days_since_epoch()), D(-100, 3, 1));
  EXPECT_EQ(Date::from_days_since_epoch(D(262142, 12, 31).days_since_epoch()),
            D(262142, 12, 31));
  // One day past either end, and both int64 extremes, give an empty result.
  EXPECT_FALSE(Date::from_days_since_epoch(D(262142, 12, 31).days_since_epoch() + 1));
  EXPECT_FALSE(Date::from_days_since_epoch(D(-262143, 1, 1).days_since_epoch() - 1));
  EXPECT_FALSE(Date::from_days_since_epoch(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(Date::from_days_since_epoch(std::numeric_limits<int64_t>::min()));

  // Hours, minutes and seconds have the usual bounds. A leap second is written as second 59 with
  // nanos from 1e9 up to just below 2e9, and only at second 59.
  EXPECT_FALSE(Time::from_hms_nano(24, 0, 0, 0));
  EXPECT_FALSE(Time::from_hms_nano(0, 60, 0, 0));
  EXPECT_FALSE(Time::from_hms_nano(0, 0, 60, 0));
  EXPECT_FALSE(Time::from_hms_nano(0, 0, 0, 1'000'000'000));  // leap only at second 59
  EXPECT_TRUE(Time::from_hms_nano(0, 0, 59, 1'999'999'999));
  EXPECT_FALSE(Time::from_hms_nano(0, 0, 59, 2'000'000'000));
  EXPECT_FALSE(Time::from_hms_nano(-1, 0, 0, 0));
  const Time t = T(14, 30, 5, 7);
  // secs holds the seconds of the day, 14 × 3600 + 30 × 60 + 5 = 52205, with nanos kept apart.
  EXPECT_EQ(t.secs, 14u * 3600 + 30 * 60 + 5);
  EXPECT_EQ(t.nanos, 7u);
  EXPECT_EQ(t.hour(), 14u);
  EXPECT_EQ(t.minute(), 30u);
  EXPECT_EQ(t.second(), 5u);

  // Local and UTC views of one instant.
  const OffsetDateTime dt = OffsetDateTime::from_local(D(2024, 1, 1), T(1, 0, 0, 5), 2 * 3600);
  EXPECT_EQ(dt.utc_date(), D(2023, 12, 31));
  EXPECT_EQ(dt.utc_time(), T(23, 0, 0, 5));
  EXPECT_EQ(dt.local_date(), D(2024, 1, 1));
  EXPECT_EQ(dt.local_time(), T(1, 0, 0, 5));
  const OffsetDateTime before = OffsetDateTime::from_utc(D(1969, 12, 31), T(23, 59, 59), 0);
  // utc_secs counts seconds from the epoch, so one second before 1970 is -1, while utc_time still
  // reads 23:59:59.
  EXPECT_EQ(before.utc_secs, -1);
  EXPECT_EQ(before.utc_time(), T(23, 59, 59));
}
