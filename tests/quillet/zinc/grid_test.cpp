// The Zinc grid reader, cell splitting, and whole-grid round trips.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "quillet/codecs/zinc.hpp"
#include "quillet/zinc/helpers.hpp"

namespace {

using namespace zinc_test;  // NOLINT
namespace z = quillet::codecs::zinc;
using quillet::codecs::CodecError;

HGrid decode_ok(std::string_view text) {
  auto r = z::decode_grid(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : HGrid();
}

TEST(ZincGridReader, EmptyInputs) {
  for (const char* text : {"", "\n\n", "  \r\n// comment\n\t\n// ver:\"3.0\"\n"}) {
    const HGrid g = decode_ok(text);
    EXPECT_TRUE(g.meta.empty() && g.cols.empty() && g.rows.empty()) << text;
  }
}

TEST(ZincGridReader, VersionLine) {
  auto bad = z::decode_grid("// note\nid,dis\n@a,\"A\"\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), CodecError::parse("expected 'ver:' header, got: \"id,dis\"", 0));

  // Any version text; meta after the first space; markers as Marker.
  HGrid g = decode_ok("ver:\"2.0\" \t hisStart:2024-01-01 his view:\"x y\"");
  EXPECT_EQ(g.meta, dict({{"hisStart", date(2024, 1, 1)}, {"his", marker()}, {"view", str("x y")}}));
  EXPECT_TRUE(g.cols.empty());
  EXPECT_TRUE(g.rows.empty());

  // Meta stops silently at an item that starts with no name character.
  g = decode_ok("ver:\"3.0\" a b:1 , c\nx\n");
  EXPECT_EQ(g.meta, dict({{"a", marker()}, {"b", num(1)}}));

  // A meta error counts from the start of the trimmed first line.
  auto err = z::decode_grid("\n   ver:\"3.0\" a:\"open\nx\n");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), CodecError::parse("unterminated string", 17));
}

TEST(ZincGridReader, ColumnsAndRows) {
  const HGrid g = decode_ok(
      "ver:\"3.0\"\r\n"
      "id, dis title:\"Name\" req ,area,,uri\r\n"
      "@a \"A\",\"One, two\",10m\u00b2,`u`,ignored\r\n"
      "@b,N,,\r\n"
      "@c\r\n");
  ASSERT_EQ(g.cols.size(), 4u);  // the empty cell gives no column
  EXPECT_EQ(g.cols[0], HCol("id"));
  EXPECT_EQ(g.cols[1], HCol("dis", dict({{"title", str("Name")}, {"req", marker()}})));
  EXPECT_EQ(g.cols[2], HCol("area"));
  EXPECT_EQ(g.cols[3], HCol("uri"));
  ASSERT_EQ(g.rows.size(), 3u);
  EXPECT_EQ(g.rows[0], dict({{"id", ref("a")}, {"dis", str("One, two")}, {"area", num(10, "m\u00b2")},
                             {"uri", Kind(k::Uri("u"))}}));
  EXPECT_EQ(g.rows[0].get("id")->ref()->dis, std::optional<std::string>("A"));
  // "N", empty and missing cells leave the tags absent (not Null).
  EXPECT_EQ(g.rows[1], dict({{"id", ref("b")}}));
  EXPECT_EQ(g.rows[2], dict({{"id", ref("c")}}));
}

TEST(ZincGridReader, CellsMapByPosition) {
  // The column line's cells and a row's cells are split the same way; the
  // fourth row cell belongs to the fourth header cell.
  const HGrid g = decode_ok("ver:\"3.0\"\na,b,c\n1,2,3,4\n1\n,,3\n");
  ASSERT_EQ(g.rows.size(), 3u);
  EXPECT_EQ(g.rows[0], dict({{"a", num(1)}, {"b", num(2)}, {"c", num(3)}}));
  EXPECT_EQ(g.rows[1], dict({{"a", num(1)}}));
  EXPECT_EQ(g.rows[2], dict({{"c", num(3)}}));
}

TEST(ZincGridReader, EmptyColumnsAndRepeatedNames) {
  HGrid g = decode_ok("ver:\"3.0\"\nempty\n1,2\n\nx\n");
  EXPECT_TRUE(g.cols.empty());
  EXPECT_EQ(g.rows, std::vector<HDict>(2));  // the empty line is dropped

  g = decode_ok("ver:\"3.0\"\na,a\n1,2\n3,\n");
  ASSERT_EQ(g.cols.size(), 2u);
  EXPECT_EQ(g.rows[0], dict({{"a", num(2)}}));  // the later column wins
  EXPECT_EQ(g.rows[1], dict({{"a", num(3)}}));
}

TEST(ZincGridReader, ValueErrorsCountFromTheCell) {
  auto r = z::decode_grid("ver:\"3.0\"\na,b,c\n1,2,  \"abc\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CodecError::parse("unterminated string", 4));
  r = z::decode_grid("ver:\"3.0\"\na,b x:Foo\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CodecError::parse("unknown keyword 'Foo'", 7));
  // Text after a value inside a cell is ignored.
  EXPECT_EQ(decode_ok("ver:\"3.0\"\na\n1 2\n").rows[0], dict({{"a", num(1)}}));
}

TEST(ZincGridReader, SplitCsvAware) {
  const struct {
    std::string line;
    std::vector<std::string> cells;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {"", {""}},
      {" \"x,y\" , [1,2],{a:1,b}", {" \"x,y\" ", " [1,2]", "{a:1,b}"}},
      {"\"a\\\",b\",c", {"\"a\\\",b\"", "c"}},
      {"a\\,b,c", {"a\\,b", "c"}},
      // Quotes count at every depth: a bracket inside a string does not end
      // the list, and a comma after the list still splits.
      {"[\"a]\", 1],2", {"[\"a]\", 1]", "2"}},
      {"{a:\"}\"},b", {"{a:\"}\"}", "b"}},
      // Backtick URIs are quoted regions.
      {"`a,b`,2", {"`a,b`", "2"}},
      {"[`x]`, `y,z`],3", {"[`x]`, `y,z`]", "3"}},
      {"`a\\`,b`,c", {"`a\\`,b`", "c"}},
      {"\"`\",`\"`,x", {"\"`\"", "`\"`", "x"}},
      // A stray closer makes the depth negative: no more splits on the line.
      {"a),b,c", {"a),b,c"}},
  };
  for (const auto& c : cases) {
    const auto got = z::split_csv_aware(c.line);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.cells) << c.line;
  }
}

TEST(ZincGridReader, QuotedRegionsInCellsKeepValues) {
  HGrid g;
  g.cols = {HCol("a"), HCol("b"), HCol("c")};
  g.rows = {dict({{"a", list({str("x]"), str("y,z")})},
                  {"b", Kind(k::Uri("http://h/p?q=1,2&r=[3]"))},
                  {"c", Kind(dict({{"u", Kind(k::Uri("a`,b"))}, {"s", str("}")}}))}})};
  const std::string text = *z::encode_grid(g);
  EXPECT_EQ(decode_ok(text), g) << text;
}

TEST(ZincGridReader, InvalidUtf8AndTruncation) {
  auto r = z::decode_grid("ver:\"3.0\"\na\n\"ok\xc3\"\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CodecError::parse("invalid UTF-8", 15));

  // Every prefix of a rich grid text reads or fails cleanly.
  HGrid g;
  g.meta = dict({{"dis", str("caf\u00e9 \"x\"")}});
  g.cols = {HCol("id"), HCol("v", dict({{"unit", str("\u00b0C")}}))};
  g.rows = {dict({{"id", ref("a", "A \u00e9")}, {"v", list({num(1, "\u00b0C"), Kind(k::Coord{1, 2})})}}),
            dict({{"id", ref("b")},
                  {"v", datetime(2024, 1, 1, 0, 0, 0, 5, 3600, "Berlin")}}),
            dict({{"v", Kind(dict({{"x", Kind(k::XStr("Bin", "y"))}, {"t", Kind(time_of(1, 2, 3))}}))}})};
  const std::string text = *z::encode_grid(g);
  EXPECT_EQ(decode_ok(text), g);
  for (size_t n = 0; n < text.size(); ++n) (void)z::decode_grid(text.substr(0, n));
}

TEST(ZincGridReader, RandomBytesNeverCrash) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ver:\"3.0\"\n,[]{}()`\\@^-:.0123456789TZNMaxC _\t\r\xc3\xa9\xff\xe2\x82";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 40);
    for (int j = 0; j < len; ++j) s.push_back(alphabet[rng() % alphabet.size()]);
    (void)z::decode_grid(s);
    (void)z::decode_grid("ver:\"3.0\"\na,b\n" + s);
    z::ZincParser p(s);
    (void)p.parse_scalar();
  }
}

TEST(ZincGridReader, WideGridOfShortRowsStaysLinear) {
  // 200,000 columns and 200,000 one-cell rows: the rows must not each walk
  // every column.
  std::string text = "ver:\"3.0\"\n";
  for (int i = 0; i < 200000; ++i) text += fmt::format("{}c{}", i ? "," : "", 199999 - i);
  text += "\n";
  for (int i = 0; i < 200000; ++i) text += "1\n";
  auto g = z::decode_grid(text);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->rows.size(), 200000u);
  EXPECT_EQ(g->rows[0], dict({{"c199999", num(1)}}));
}

TEST(ZincGridReader, ShortRowsKeepNameOrderAndLaterDuplicates) {
  const HGrid g = decode_ok("ver:\"3.0\"\nz,a,z,m,q\n1,2,3\n,,4,5\n");
  EXPECT_EQ(g.rows[0], dict({{"z", num(3)}, {"a", num(2)}}));
  EXPECT_EQ(g.rows[1], dict({{"z", num(4)}, {"m", num(5)}}));
  // Cells are read in name order, yet the failure reported is the first in
  // line order (here z's cell, though a sorts first), for short and full rows.
  for (const char* row : {"Foo,Bar\n", "Foo,Bar,1\n"}) {
    auto r = z::decode_grid(std::string("ver:\"3.0\"\nz,a,m\n") + row);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CodecError::parse("unknown keyword 'Foo'", 3)) << row;
  }
}

TEST(ZincGridReader, DeepNestingInACell) {
  const std::string deep(100000, '[');
  auto r = z::decode_grid("ver:\"3.0\"\na\n" + deep + "\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "maximum nesting depth exceeded");
  auto m = z::decode_grid("ver:\"3.0\" m:" + deep + "\n");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "maximum nesting depth exceeded");
}

TEST(ZincGridReader, RoundTripThroughTheCodec) {
  const auto& zc = quillet::codecs::ZINC;
  HGrid g;
  g.meta = dict({{"err", marker()}, {"dis", str("line1\nline2")}});
  g.cols = {HCol("id"), HCol("n"), HCol("when")};
  for (int i = 0; i < 50; ++i)
    g.rows.push_back(dict({{"id", ref(fmt::format("r{}", i), fmt::format("Row {}", i))},
                           {"n", num(i * 0.1, i % 2 ? "kW" : "%")},
                           {"when", datetime(2020, 1 + i % 12, 1 + i % 28, i % 24, 0, 0, 0, -3600 * (i % 5), "Zone")}}));
  auto text = zc.encode_grid(g);
  ASSERT_TRUE(text.has_value());
  auto back = zc.decode_grid(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, g);
  EXPECT_EQ(*zc.encode_grid(*back), *text);
}

}  // namespace
