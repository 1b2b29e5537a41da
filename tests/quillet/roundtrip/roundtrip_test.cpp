// Whatever a writer writes, its reader reads back as the same value; a value
// that a format cannot carry makes the writer fail clearly instead.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quillet/codecs/hbf.hpp"
#include "quillet/codecs/json.hpp"
#include "quillet/codecs/trio.hpp"
#include "quillet/codecs/zinc.hpp"
#include "quillet/kinds/units.hpp"
#include "support/builders.hpp"

namespace {

namespace k = quillet::kinds;
namespace c = quillet::codecs;
using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using k::Kind;
using test_support::date;
using test_support::datetime;
using test_support::dict;
using test_support::marker;
using test_support::num;
using test_support::ref;

// One format: writes a grid, reads it back; the error text of either step.
struct Format {
  std::string name;
  // Both steps report failure as a plain error text; write returns the encoded text, read the
  // decoded grid.
  std::function<std::expected<std::string, std::string>(const HGrid&)> write;
  std::function<std::expected<HGrid, std::string>(const std::string&)> read;
};

// The lambdas hold the codec by reference, so it must outlive the Format. The codecs passed in
// formats() are namespace-scope objects.
template <class Codec>
Format text_format(std::string name, const Codec& codec) {
  return Format{
      std::move(name),
      [&codec](const HGrid& g) -> std::expected<std::string, std::string> {
        auto r = codec.encode_grid(g);
        if (!r) return std::unexpected(r.error().to_string());
        return *r;
      },
      [&codec](const std::string& t) -> std::expected<HGrid, std::string> {
        auto r = codec.decode_grid(t);
        if (!r) return std::unexpected(r.error().to_string());
        return *r;
      }};
}

// Four text codecs plus the binary codec.
std::vector<Format> formats() {
  return {
      text_format("zinc", c::ZINC),
      text_format("trio", c::TRIO),
      text_format("json3", c::JSON3),
      text_format("json4", c::JSON4),
      Format{"binary",
             [](const HGrid& g) -> std::expected<std::string, std::string> {
               auto r = c::hbf::encode_grid(g);
               if (!r) return std::unexpected(r.error().to_string());
               // The binary bytes are copied into a std::string, so every Format shares the same
               // string-based signature.
               return std::string(r->begin(), r->end());
             },
             [](const std::string& t) -> std::expected<HGrid, std::string> {
               auto r = c::hbf::decode_grid(std::string_view(t));
               if (!r) return std::unexpected(r.error().to_string());
               return *r;
             }},
  };
}

// The tag is copied into the column before it is moved into the row, so the order of these two
// lines matters.
HGrid one_row(std::string tag, Kind v) {
  HGrid g;
  g.cols.emplace_back(tag);
  g.rows.push_back(dict({{std::move(tag), std::move(v)}}));
  return g;
}

// The grid reads back equal, or the writer refused it with a message.  The
// refusal is counted in `refused` (per format name).
void expect_round_trip(const Format& f, const HGrid& g, const std::string& what,
                       bool must_write, int* refused = nullptr) {
  auto text = f.write(g);
  if (!text) {
    // A refusal is allowed only when must_write is false, and its message must not be empty.
    EXPECT_FALSE(must_write) << f.name << " refused " << what << ": " << text.error();
    EXPECT_FALSE(text.error().empty());
    if (refused) ++*refused;
    return;
  }
  auto back = f.read(*text);
  // An ASSERT here returns from this helper only: the calling test goes on to its next value or
  // format.
  ASSERT_TRUE(back.has_value()) << f.name << " cannot read what it wrote for " << what << ": "
                                << back.error() << "\n" << *text;
  ASSERT_EQ(back->rows.size(), g.rows.size()) << f.name << " " << what << "\n" << *text;
  // Compared by debug text: NaN is the same value, and a Ref's display text
  // must come back too.
  for (size_t i = 0; i < g.rows.size(); ++i) {
    // The whole row is wrapped as a Kind, so tag names and every value in it are compared.
    EXPECT_EQ(k::debug(Kind(back->rows[i])), k::debug(Kind(g.rows[i])))
        << f.name << " reads back another value for " << what << "\n" << *text;
  }
}

TEST(RoundTrip, EveryUnitOfTheDatabase) {
  const auto& db = k::units::units_db();
  std::vector<std::string> texts;
  // Every unit name and every non-empty symbol of the units database becomes one case.
  for (const auto& u : db.units) {
    texts.push_back(u.name);
    for (const auto& s : u.symbols)
      if (!s.empty()) texts.push_back(s);
  }
  ASSERT_GT(texts.size(), 500u);
  // The value cycles with the unit index: unit 0 gets 5, unit 1 gets -2.5, and unit 5 gets 5
  // again. i is reset for each format, so every format sees the same pairs.
  const double vals[] = {5, -2.5, 0, 1e21, std::numeric_limits<double>::infinity()};
  for (const auto& f : formats()) {
    size_t i = 0;
    for (const auto& unit : texts) {
      // Every unit goes into one row, with values drawn in turn.
      const double v = vals[i++ % std::size(vals)];
      // must_write is true: no format may refuse a unit from the database.
      expect_round_trip(f, one_row("v", num(v, unit)), "unit " + unit, true);
    }
  }
}

TEST(RoundTrip, UnitsBeginningWithE) {
  const struct {
    std::string text;
    Kind want;
  } reads[] = {
      {"5EUR", num(5, "EUR")},
      {"5euro", num(5, "euro")},
      {"-1.5ETB", num(-1.5, "ETB")},
      {"1e3", num(1000)},
      {"1E+2kW", num(100, "kW")},
      {"2e-1", num(0.2)},
      {"5e", num(5, "e")},
      {"5E_x", num(5, "E_x")},
      {"INFEUR", num(std::numeric_limits<double>::infinity(), "EUR")},
  };
  for (const auto& r : reads) {
    auto v = c::ZINC.decode_scalar(r.text);
    ASSERT_TRUE(v.has_value()) << r.text << ": " << v.error().to_string();
    EXPECT_EQ(*v, r.want) << r.text << " read as " << k::debug(*v);
  }
  // "5e+" is no exponent and no unit either ("+" starts no unit).
  EXPECT_FALSE(c::ZINC.decode_scalar("5e+").has_value());
  // Trio reads numbers with the same rule.
  auto trio = c::TRIO.decode_grid("price: 5EUR");
  ASSERT_TRUE(trio.has_value());
  EXPECT_EQ(*trio->rows.at(0).get("price"), num(5, "EUR"));
}

// Values that a format may refuse, but never write as text that reads back
// as something else.
std::vector<std::pair<std::string, Kind>> hostile_values() {
  const double inf = std::numeric_limits<double>::infinity();
  // Each text names its value in failure messages only. The values cover out-of-range dates and
  // years, odd ids, zone names and units, out-of-range coordinates, URI escapes, and dicts whose
  // names or _kind could be mistaken for syntax.
  std::vector<std::pair<std::string, Kind>> v = {
      {"year 10000", date(10000, 1, 1)},
      {"year -1", date(-1, 3, 1)},
      {"year 0", date(0, 1, 1)},
      {"date-time in year 10000", datetime(10000, 1, 1, 0, 0, 0, 0, 0, "UTC")},
      {"date-time in year -1", datetime(-1, 1, 1, 0, 0, 0, 0, 3600, "Paris")},
      {"ref id x,y", ref("x,y")},
      {"ref id with space", ref("a b", "dis")},
      {"empty ref id", ref("")},
      {"XStr type lower case", Kind(k::XStr("bin", "x"))},
      {"XStr type C", Kind(k::XStr("C", "1,2"))},
      {"XStr type T", Kind(k::XStr("T", "x"))},
      {"XStr type INF", Kind(k::XStr("INF", "x"))},
      {"XStr type empty", Kind(k::XStr("", "x"))},
      {"symbol p q", Kind(k::Symbol("p q"))},
      {"zone New York", datetime(2024, 1, 1, 0, 0, 0, 0, 0, "New York")},
      {"zone lower case", datetime(2024, 1, 1, 0, 0, 0, 0, 0, "utc")},
      {"zone empty", datetime(2024, 1, 1, 0, 0, 0, 0, 0, "")},
      {"zone GMT+5", datetime(2024, 1, 1, 0, 0, 0, 0, 5 * 3600, "GMT+5")},
      {"unit m s", num(1, "m s")},
      {"unit empty", num(1, "")},
      {"unit E2", num(1, "E2")},
      {"unit _x", num(1, "_x")},
      {"unit 2x", num(1, "2x")},
      {"unit ending in a no-break space", num(1, "m\u00a0")},
      {"unit beginning with a no-break space", num(1, "\u00a0m")},
      {"unit of a no-break space", num(1, "\u00a0")},
      {"unit after INF", num(inf, "EUR")},
      {"coord out of range", Kind(k::Coord{91, 0})},
      {"coord NaN", Kind(k::Coord{std::nan(""), 0})},
      {"coord -0", Kind(k::Coord{-0.0, -0.0})},
      {"uri backtick", Kind(k::Uri("a`b"))},
      {"uri backslashes", Kind(k::Uri("a\\b\\\\c\\:d\\`e\\"))},
      {"uri line break", Kind(k::Uri("a\nb\r\nc"))},
      {"uri escaped colon", Kind(k::Uri("http://h/x\\:y"))},
      {"uri unicode", Kind(k::Uri("http://h/caf\u00e9"))},
      {"string with dashes and line breaks", Kind(std::string("a\n---\n// x\n"))},
      {"string of spaces", Kind(std::string("  "))},
      {"dict with name x y", Kind(dict({{"x y", marker()}}))},
      {"dict with name a,b", Kind(dict({{"a,b", num(1)}}))},
      {"dict with line break in name", Kind(dict({{"a\nb", marker()}}))},
      {"list of refs", Kind(k::List{ref("a", "A"), ref("b"), Kind(std::string("s"))})},
      {"dict with a string _kind", Kind(dict({{"_kind", Kind(std::string("number"))},
                                               {"val", num(1)}}))},
      {"dict with a marker _kind", Kind(dict({{"_kind", marker()}}))},
      {"date-time then words", Kind(k::List{datetime(2024, 1, 1, 0, 0, 0, 0, 0, "UTC"),
                                            Kind(std::string("site"))})},
  };
  return v;
}

TEST(RoundTrip, HostileValuesReadBackOrAreRefused) {
  for (const auto& f : formats()) {
    // must_write is false: any format may refuse any of these values, but a value it writes must
    // read back with the same debug text.
    for (const auto& [what, v] : hostile_values()) expect_round_trip(f, one_row("v", v), what, false);
  }
}

TEST(RoundTrip, ValuesValidTodayStayOnTheWire) {
  // The Zinc text of ordinary values is what it always was.
  const struct {
    Kind v;
    std::string text;
  } cases[] = {
      {num(5, "EUR"), "5EUR"},
      {ref("a:b-c.d~e_f"), "@a:b-c.d~e_f"},
      {Kind(k::Uri("http://h/a b?q=1#f")), "`http://h/a b?q=1#f`"},
      {Kind(k::Uri("a`b")), "`a\\`b`"},
      {Kind(k::XStr("Bin", "text/plain")), "Bin(\"text/plain\")"},
      {datetime(2024, 1, 1, 0, 0, 0, 0, 5 * 3600, "GMT+5"), "2024-01-01T00:00:00+05:00 GMT+5"},
      {date(0, 1, 1), "0000-01-01"},
      {date(9999, 12, 31), "9999-12-31"},
  };
  for (const auto& cs : cases) {
    auto t = c::zinc::encode_scalar(cs.v);
    ASSERT_TRUE(t.has_value()) << cs.text;
    EXPECT_EQ(*t, cs.text);
  }
}

TEST(RoundTrip, ZincRefusalsNameTheValue) {
  const struct {
    Kind v;
    std::string msg;
  } cases[] = {
      {num(1, "m s"), "unit \"m s\" cannot be written as Zinc"},
      {ref("x,y"), "ref id \"x,y\" cannot be written as Zinc"},
      {Kind(k::Symbol("p q")), "symbol \"p q\" cannot be written as Zinc"},
      {Kind(k::XStr("bin", "")), "XStr type name \"bin\" cannot be written as Zinc"},
      {datetime(2024, 1, 1, 0, 0, 0, 0, 0, "New York"),
       "time zone name \"New York\" cannot be written as Zinc"},
      {date(10000, 1, 1), "date with year 10000 cannot be written as Zinc"},
      {Kind(dict({{"x y", marker()}})), "tag name \"x y\" cannot be written as Zinc"},
  };
  for (const auto& cs : cases) {
    // The encoder's error text is "encoding error: " plus the same message that check_writable
    // returns for that value.
    auto t = c::zinc::encode_scalar(cs.v);
    ASSERT_FALSE(t.has_value()) << cs.msg;
    EXPECT_EQ(t.error().to_string(), "encoding error: " + cs.msg);
    EXPECT_EQ(c::zinc::check_writable(cs.v), cs.msg);
  }
  // Column and meta names are checked like tag names.
  HGrid g = one_row("a b", marker());
  auto t = c::zinc::encode_grid(g);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().to_string(), "encoding error: tag name \"a b\" cannot be written as Zinc");
  // A one-column grid whose column is named "empty" is refused too.
  EXPECT_FALSE(c::zinc::encode_grid(one_row("empty", num(1))).has_value());
}

TEST(RoundTrip, TagNamesThroughEveryFormat) {
  for (const auto& f : formats()) {
    // The names include ones that look like syntax in some format: a comma, a line break, a colon,
    // the empty name, a leading space, "---" and "//x".
    for (const std::string name : {"x y", "a,b", "a\nb", "a:b", "", " x", "---", "//x", "caf\u00e9"}) {
      HGrid g = one_row(name, num(1));
      expect_round_trip(f, g, "tag name " + k::debug_str(name), false);
    }
  }
}

TEST(RoundTrip, GridAndColumnMetaThroughEveryFormat) {
  // Meta names that are also keywords of some formats ("ver", "_kind", "name"), plus an ordinary
  // pair.
  const std::pair<std::string, HDict> metas[] = {
      {"ver", dict({{"ver", Kind(std::string("3.0"))}})},
      {"_kind", dict({{"_kind", Kind(std::string("grid"))}})},
      {"name", dict({{"name", Kind(std::string("other"))}})},
      {"plain", dict({{"dis", Kind(std::string("x"))}, {"hisStart", marker()}})},
  };
  for (const auto& f : formats()) {
    if (f.name == "trio") continue;  // Trio carries no meta
    for (const auto& [what, meta] : metas) {
      for (const bool on_col : {false, true}) {
        HGrid g = one_row("v", num(1));
        (on_col ? g.cols[0].meta : g.meta) = meta;
        auto text = f.write(g);
        // A refused grid is skipped; only a grid that is written must come back with its grid meta
        // and column equal.
        if (!text) continue;  // refused, with a message
        auto back = f.read(*text);
        ASSERT_TRUE(back.has_value()) << f.name << " " << what;
        EXPECT_EQ(back->meta, g.meta) << f.name << " grid meta " << what << (on_col ? " (col)" : "");
        ASSERT_EQ(back->cols.size(), 1u);
        EXPECT_EQ(back->cols[0], g.cols[0]) << f.name << " column " << what << "\n" << *text;
      }
    }
  }
}

TEST(RoundTrip, JsonDateTimesWithoutZoneAreUtc) {
  // JSON 3 reads this date-time with its -05:00 offset as zone "UTC", since the text gives no zone
  // name.
  auto v3 = c::JSON3.decode_scalar(R"("t:2024-01-01T10:00:00-05:00")");
  ASSERT_TRUE(v3.has_value());
  EXPECT_EQ(v3->get_if<k::HDateTime>()->tz_name, "UTC");
  auto v4 = c::JSON4.decode_scalar(R"({"_kind":"dateTime","val":"2024-01-01T10:00:00Z"})");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->get_if<k::HDateTime>()->tz_name, "UTC");
  auto g = c::JSON4.decode_grid(R"({"_kind":"grid","meta":{"ver":"3.0","dis":"x"},"cols":[],"rows":[]})");
  ASSERT_TRUE(g.has_value());
  // JSON 4 drops "ver" from the grid meta it reads but keeps other tags, so "dis" is still there.
  EXPECT_FALSE(g->meta.has("ver"));
  EXPECT_TRUE(g->meta.has("dis"));
}

TEST(RoundTrip, DeepValuesAreRefusedNotCrashed) {
  Kind v = num(1);
  // 40,000 levels, each made by moving the previous value into a new one-element list.
  for (int i = 0; i < 40'000; ++i) {
    k::List l;
    l.push_back(std::move(v));
    v = Kind(std::move(l));
  }
  // Moved, never copied: copying a value recurses through its levels.
  HDict row;
  row.set("v", std::move(v));
  HGrid g;
  g.cols.emplace_back("v");
  g.rows.push_back(std::move(row));
  for (const auto& f : formats()) {
    auto text = f.write(g);
    // Every format must refuse this depth with an error rather than write it.
    EXPECT_FALSE(text.has_value()) << f.name;
  }
  // check_writable also returns a reason for this depth.
  EXPECT_TRUE(c::zinc::check_writable(*g.rows[0].get("v")).has_value());
  // Freeing it must not recurse either (inside a dict and a grid).
  v = Kind(std::move(g));
  v = Kind();
}

TEST(RoundTrip, NestingUpToTheReadersLimitWrites) {
  // 99 lists around a number: 100 levels of values as the binary reader
  // counts them, 99 containers for the text readers.
  Kind v = num(1);
  // The loop wraps kMaxDepth - 1 lists around the number.
  for (size_t i = 0; i + 1 < c::zinc::ZincParser::kMaxDepth; ++i) {
    k::List l;
    l.push_back(std::move(v));
    v = Kind(std::move(l));
  }
  // must_write is true: every format must write this depth and read it back equal.
  for (const auto& f : formats()) expect_round_trip(f, one_row("v", v), "99 nested lists", true);
}

TEST(RoundTrip, LowerCaseWordAfterDateTimeIsATag) {
  // After a UTC date-time, a lower-case word starts a new tag, so site is a marker and not a zone
  // name.
  auto v = c::ZINC.decode_scalar("{ts:2024-01-01T00:00:00Z site}");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const HDict* d = v->dict();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->get("ts")->get_if<k::HDateTime>()->tz_name, "UTC");
  EXPECT_TRUE(d->has("site"));
  // After an offset, the capitalised New_York is read as the zone name, and hisEnd after it is a
  // tag.
  auto g = c::ZINC.decode_grid("ver:\"3.0\" ts:2024-01-01T00:00:00-05:00 New_York hisEnd\nid\n");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->meta.get("ts")->get_if<k::HDateTime>()->tz_name, "New_York");
  EXPECT_TRUE(g->meta.has("hisEnd"));
}

TEST(RoundTrip, UriEscapes) {
  const struct {
    std::string text;
    std::string uri;
  } cases[] = {
      {"`a\\:b\\/c\\?d\\#e\\[f\\]g\\@h\\&i\\=j\\;k\\\\l`", "a\\:b\\/c\\?d\\#e\\[f\\]g\\@h\\&i\\=j\\;k\\\\l"},
      {"`a\\`b`", "a`b"},
      {"`a\\nb\\tc\\u00e9`", "a\nb\tc\u00e9"},
      {"`a\\$b`", "a$b"},
  };
  for (const auto& cs : cases) {
    auto v = c::ZINC.decode_scalar(cs.text);
    ASSERT_TRUE(v.has_value()) << cs.text << ": " << v.error().to_string();
    ASSERT_TRUE(v->is<k::Uri>());
    EXPECT_EQ(v->get_if<k::Uri>()->val, cs.uri) << cs.text;
  }
}

}  // namespace
