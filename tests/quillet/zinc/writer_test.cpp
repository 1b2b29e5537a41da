// The Zinc writer: scalar texts, meta, grids and the streamed pieces.
#include <gtest/gtest.h>

#include "quillet/codecs/zinc.hpp"
#include "quillet/zinc/helpers.hpp"

namespace {

using namespace zinc_test;  // NOLINT
namespace z = quillet::codecs::zinc;
using quillet::codecs::CodecError;

// A failure is recorded as a test failure and yields "<error>", so the comparison that follows
// also fails instead of reading an empty result.
std::string enc(const Kind& v) {
  auto r = z::encode_scalar(v);
  EXPECT_TRUE(r.has_value()) << show(v);
  return r ? *r : std::string("<error>");
}

// Each value must encode to exactly this text.
TEST(ZincWriter, ScalarTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Kind v;
    std::string text;
  } cases[] = {
      {Kind(), "N"},
      {marker(), "M"},
      {Kind(k::NA{}), "NA"},
      {Kind(k::Remove{}), "R"},
      {Kind(true), "T"},
      {Kind(false), "F"},
      {num(1.0), "1"},
      {num(-0.5), "-0.5"},
      {num(72.5, "\u00b0F"), "72.5\u00b0F"},
      {num(std::nan("")), "NaN"},
      {num(-inf), "-INF"},
      {num(inf, "kW"), "INFkW"},
      {num(1e21), "1000000000000000000000"},
      {str("plain"), "\"plain\""},
      {str("\\ \" \n \r \t $ \b \f"), R"("\\ \" \n \r \t \$ \b \f")"},
      {str("\x01 caf\u00e9 \x7f"), "\"\x01 caf\u00e9 \x7f\""},
      {ref("site-1"), "@site-1"},
      {ref("site-1", "Main \"A\""), R"(@site-1 "Main \"A\"")"},
      {Kind(k::Uri("http://x/a,b")), "`http://x/a,b`"},
      {Kind(k::Symbol("elec-meter")), "^elec-meter"},
      {date(2024, 1, 5), "2024-01-05"},
      {Kind(time_of(8, 30, 0)), "08:30:00"},
      {Kind(time_of(8, 30, 0, 250'000'000)), "08:30:00.25"},
      {datetime(2024, 1, 1, 0, 0, 0, 0, 0, "UTC"), "2024-01-01T00:00:00+00:00 UTC"},
      {datetime(2024, 1, 1, 9, 5, 7, 500'000'000, -5 * 3600, "New_York"),
       "2024-01-01T09:05:07.5-05:00 New_York"},
      {datetime(2024, 6, 1, 12, 0, 0, 123'456'789, 5 * 3600 + 1800, "Kolkata"),
       "2024-06-01T12:00:00.123456789+05:30 Kolkata"},
      {Kind(k::Coord{37.5, -77.25}), "C(37.5,-77.25)"},
      {Kind(k::XStr("Bin", "text/plain; a=\"b\"")), R"(Bin("text/plain; a=\"b\""))"},
      {list({}), "[]"},
      {list({num(1), str("a"), marker(), list({Kind()})}), "[1, \"a\", M, [N]]"},
      {Kind(dict({{"b", num(1)}, {"a", marker()}, {"c", str("x")}})), "{a b:1 c:\"x\"}"},
      {Kind(HDict()), "{}"},
  };
  // Each case fails on its own, and the debug text names the value.
  for (const auto& c : cases) EXPECT_EQ(enc(c.v), c.text) << show(c.v);
}

TEST(ZincWriter, EscapesAtEveryPositionOfLongStrings) {
  // Long strings are scanned several bytes at a time; every escaped
  // character must be found wherever it sits.
  const std::string specials = "\\\"\n\r\t$\b\f";
  const std::string letters = "\\\"nrt$bf";
  for (size_t k = 0; k < specials.size(); ++k) {
    // 24 positions move each special across every byte offset of a long string.
    for (size_t at = 0; at < 24; ++at) {
      std::string s(24, 'a');
      s[at] = specials[k];
      // 23 is odd, so 23 - at never equals at and the special byte is never overwritten.
      s[23 - at] = '\x0e';  // just above the escaped control characters
      std::string want = s;
      // The expected text is the input with the one special replaced by its two-character escape,
      // while \x0e stays raw.
      want.replace(at, 1, std::string("\\") + letters[k]);
      EXPECT_EQ(z::escape_str(s), want) << k << " at " << at;
    }
  }
  // Multi-byte characters, DEL and \x01 pass through unchanged.
  EXPECT_EQ(z::escape_str("\u00e9\u00e9\u00e9\u00e9\u00e9\x7f\x01"), "\u00e9\u00e9\u00e9\u00e9\u00e9\x7f\x01");
}

TEST(ZincWriter, UriEscapesBacktickAndBackslash) {
  // Written so that the reader gets the same URI back: a backslash that the
  // reader would take as an escape is written as \u005c; one before a
  // character that URIs keep escaped stands as it is.
  EXPECT_EQ(enc(Kind(k::Uri("a`b\\c"))), "`a\\`b\\u005cc`");
  // These backslashes stand before ':' and '\', which URIs keep escaped, so they are written as
  // they are.
  EXPECT_EQ(enc(Kind(k::Uri("a\\:b\\\\c"))), "`a\\:b\\\\c`");
  // A newline in a URI is written as \n, matching how the reader takes it.
  EXPECT_EQ(enc(Kind(k::Uri("a\nb"))), "`a\\nb`");
}

TEST(ZincWriter, CoordinatesOutOfRangeAreRefused) {
  // The reader refuses them, so the writer does not write them.
  const double inf = std::numeric_limits<double>::infinity();
  // Cases: an infinite latitude with a NaN longitude, a latitude past 90, and a longitude past
  // -180.
  for (const k::Coord c : {k::Coord{inf, std::nan("")}, k::Coord{90.5, 0}, k::Coord{0, -181}}) {
    auto r = z::encode_scalar(Kind(c));
    ASSERT_FALSE(r.has_value()) << show(Kind(c));
    // Only the prefix of the message is checked, up to the start of the coord text.
    EXPECT_TRUE(r.error().to_string().starts_with("encoding error: coord C(")) << r.error().to_string();
  }
  // The bounds themselves are allowed, because ±90 and ±180 are inclusive.
  EXPECT_EQ(enc(Kind(k::Coord{90, -180})), "C(90,-180)");
}

TEST(ZincWriter, DateTimeOffsetWithSecondsDenotesSameInstant) {
  // An offset of +01:00:30 cannot be written; the text uses +01:00 and the
  // local time under it, which is the same instant.
  const auto utc = k::OffsetDateTime::from_utc(*k::Date::from_ymd(2024, 1, 1), time_of(12, 0, 0), 3630);
  EXPECT_EQ(enc(Kind(k::HDateTime(utc, "X"))), "2024-01-01T13:00:00+01:00 X");
}

// A grid fails with the same encoding error wherever it sits: as the value, inside a list, inside
// a dict, in meta, or in a row.
TEST(ZincWriter, GridsRefusedAtAnyDepth) {
  const CodecError want = CodecError::encoding("grids cannot be encoded as scalars");
  const Kind g{HGrid()};
  for (const Kind& v : {g, list({num(1), g}), Kind(dict({{"a", list({g})}}))}) {
    auto r = z::encode_scalar(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), want);
    EXPECT_EQ(r.error().to_string(), "encoding error: grids cannot be encoded as scalars");
  }
  auto m = z::encode_meta(dict({{"a", marker()}, {"b", g}}));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), want);

  // The first row could be written, but the second holds a grid, so the whole grid fails.
  HGrid grid(HDict(), {HCol("a")}, {dict({{"a", num(1)}}), dict({{"a", g}})});
  auto r = z::encode_grid(grid);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), want);
}

TEST(ZincWriter, Meta) {
  // An empty meta dict gives empty text, not a blank.
  EXPECT_EQ(*z::encode_meta(HDict()), "");
  // Names are sorted and markers written as bare names: z, b, a become "a b:2m z".
  EXPECT_EQ(*z::encode_meta(dict({{"z", marker()}, {"b", num(2, "m")}, {"a", marker()}})),
            "a b:2m z");
}

TEST(ZincWriter, EmptyGrids) {
  // A default grid writes the version line, then "empty" in place of column names.
  EXPECT_EQ(*z::encode_grid(HGrid()), "ver:\"3.0\"\nempty\n");
  HGrid no_cols(HDict(), {}, {dict({{"a", num(1)}}), HDict()});
  // With no columns, each row is written as an empty line, so two rows add two "\n".
  EXPECT_EQ(*z::encode_grid(no_cols), "ver:\"3.0\"\nempty\n\n\n");
}

// Row cells missing for a column are written as N, a name outside the columns (extra) is left out,
// and the column meta follows its name, sorted.
HGrid sample_grid() {
  HGrid g;
  g.meta = dict({{"view", str("x")}, {"hisStart", date(2024, 1, 1)}, {"his", marker()}});
  g.cols = {HCol("id"), HCol("dis", dict({{"title", str("Name")}, {"req", marker()}})),
            HCol("area")};
  g.rows = {
      dict({{"id", ref("a", "A")}, {"dis", str("One, \"1\"")}, {"area", num(10, "m\u00b2")}}),
      dict({{"id", ref("b")}, {"area", Kind()}, {"extra", marker()}}),
      dict({{"dis", str("x")}}),
  };
  return g;
}

TEST(ZincWriter, WholeGrid) {
  // The header line is the version followed by the sorted grid meta.
  EXPECT_EQ(*z::encode_grid(sample_grid()),
            "ver:\"3.0\" his hisStart:2024-01-01 view:\"x\"\n"
            "id,dis req title:\"Name\",area\n"
            "@a \"A\",\"One, \\\"1\\\"\",10m\u00b2\n"
            "@b,N,N\n"
            "N,\"x\",N\n");
}

TEST(ZincWriter, HeaderPlusRowsEqualsWholeGrid) {
  // The streamed text must equal the whole-grid text for a full grid, an empty one, and one that
  // has only empty rows.
  for (const HGrid& g : {sample_grid(), HGrid(), HGrid(HDict(), {}, {HDict(), HDict()})}) {
    std::string streamed = *z::encode_grid_header(g);
    // encode_grid_row takes the columns, so each row is written in column order without the
    // header.
    for (const HDict& row : g.rows) streamed += *z::encode_grid_row(g.cols, row);
    EXPECT_EQ(streamed, *z::encode_grid(g));
    // The codec forwards to the same functions.
    std::string via_codec = *quillet::codecs::ZINC.encode_grid_header(g);
    for (const HDict& row : g.rows) via_codec += *quillet::codecs::ZINC.encode_grid_row(g.cols, row);
    EXPECT_EQ(via_codec, streamed);
  }
}

TEST(ZincWriter, CodecIdentity) {
  EXPECT_EQ(quillet::codecs::ZINC.mime_type(), "text/zinc");
  // codec_for looks up the codec by its MIME type and returns the same object.
  EXPECT_EQ(quillet::codecs::codec_for("text/zinc"), &quillet::codecs::ZINC);
  EXPECT_EQ(z::escape_str("a$b"), "a\\$b");
}

}  // namespace
