// CSV writer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/codecs/codec.hpp"
#include "quillet/codecs/csv.hpp"

namespace {

using quillet::codecs::CodecError;
using quillet::codecs::CSV;
using quillet::codecs::csv::csv_quote;
using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

TEST(Csv, Quote) {
  // The text is always wrapped in double quotes and every inner quote is doubled. Commas, newlines
  // and carriage returns are kept as they are inside the quotes.
  EXPECT_EQ(csv_quote(""), "\"\"");
  EXPECT_EQ(csv_quote("abc"), "\"abc\"");
  EXPECT_EQ(csv_quote("a\"b\"\""), "\"a\"\"b\"\"\"\"\"");
  EXPECT_EQ(csv_quote("a,b\nc\r"), "\"a,b\nc\r\"");
}

TEST(Csv, EncodeGrid) {
  HGrid g;
  g.meta.set("dis", Kind("not written"));
  g.cols = {HCol("s"), HCol("n"), HCol("m"), HCol("u"), HCol("na\"me", HDict())};
  g.cols[1].meta.set("unit", Kind("kW"));
  HDict r1;
  r1.set("s", Kind("abc"));
  r1.set("n", Kind(quillet::kinds::Null{}));
  r1.set("m", Kind(Marker{}));
  r1.set("u", Kind(Number(72.5, std::string("°F"))));
  r1.set("extra", Kind(Number(1)));
  HDict r2;
  r2.set("s", Kind("a,\"b\"\nc"));
  g.rows = {r1, r2};
  // Each cell is the scalar encoding of the value, quoted again with csv_quote, so abc is written
  // as "abc" and then has its quotes doubled. Null and a missing cell both give N, and a Marker
  // gives M. Grid meta, column meta and the extra tag are not written.
  EXPECT_EQ(*CSV.encode_grid(g),
            "\"s\",\"n\",\"m\",\"u\",\"na\"\"me\"\n"
            "\"\"\"abc\"\"\",\"N\",\"M\",\"72.5°F\",\"N\"\n"
            "\"\"\"a,\\\"\"b\\\"\"\\nc\"\"\",\"N\",\"N\",\"N\",\"N\"\n");
  EXPECT_EQ(*CSV.encode_grid_header(g), *CSV.encode_grid(g));
  EXPECT_EQ(*CSV.encode_grid_row(g.cols, r1), "");

  HGrid only_header;
  only_header.cols = {HCol("a"), HCol("b")};
  // A grid with columns and no rows gives only the header line.
  EXPECT_EQ(*CSV.encode_grid(only_header), "\"a\",\"b\"\n");

  HGrid no_cols;
  no_cols.rows = {r1, r2};
  // With no columns the header line and every row are empty, so two rows give three newlines.
  EXPECT_EQ(*CSV.encode_grid(no_cols), "\n\n\n");
}

TEST(Csv, GridCellFails) {
  HGrid inner;
  inner.cols = {HCol("x")};
  HGrid g;
  g.cols = {HCol("a"), HCol("g")};
  HDict ok;
  ok.set("a", Kind(Number(1)));
  HDict bad;
  bad.set("g", Kind(quillet::kinds::List{Kind(inner)}));
  g.rows = {ok, bad};
  // A grid nested in a list cannot become a scalar, so the whole grid fails, not just the bad row.
  // The header call returns the same error.
  auto r = CSV.encode_grid(g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CodecError::encoding("grids cannot be encoded as scalars"));
  EXPECT_EQ(CSV.encode_grid_header(g).error(), r.error());
}

TEST(Csv, CodecOperations) {
  EXPECT_EQ(CSV.mime_type(), "text/csv");
  EXPECT_EQ(quillet::codecs::codec_for("text/csv"), &CSV);
  for (const char* t : {"", "a,b\n1,2\n"}) {
    // Grid decoding is refused for any input, the empty one included, at position 0.
    auto r = CSV.decode_grid(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "parse error at position 0: CSV decode not supported");
  }
  EXPECT_EQ(*CSV.encode_scalar(Kind("abc")), "\"abc\"");
  // Scalars are trimmed of white space before decoding, including non-ASCII white space and a
  // trailing CRLF.
  EXPECT_EQ(*CSV.decode_scalar(" 42 "), Kind(Number(42)));
  EXPECT_EQ(*CSV.decode_scalar("\u2003^sym\r\n"), Kind(quillet::kinds::Symbol("sym")));
  auto bad = CSV.decode_scalar(" 1 2");
  ASSERT_FALSE(bad.has_value());
  // The error carries a byte position.
  EXPECT_EQ(bad.error().pos, 2u);
}

}  // namespace
