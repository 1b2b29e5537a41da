// Trio writer, the codec binding and the round trip through the reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/codecs/codec.hpp"
#include "quillet/codecs/trio.hpp"
#include "support/builders.hpp"

namespace {

using quillet::codecs::CodecError;
using quillet::codecs::TRIO;
using quillet::codecs::trio::encoder::encode_grid;
using quillet::codecs::trio::parser::decode_grid;
using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

using test_support::dict;
using test_support::grid_of;

// On failure, EXPECT_TRUE records the error text and an empty string comes back. The comparison
// that follows then fails too, but the test keeps running.
std::string encode_ok(const HGrid& g) {
  auto r = encode_grid(g);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : std::string();
}

TEST(TrioWriter, RecordLayout) {
  HGrid g = grid_of({
      dict({{"b", Kind(Number(1))}, {"a", Kind(Marker{})}}),
      dict({{"s", Kind("x\"y")}, {"u", Kind(Number(72.5, std::string("°F")))}}),
  });
  // Grid meta and the column list are not written; the text comes only from the rows. Here a is
  // written before b although the dict was built b first. Markers are bare names, strings are
  // quoted with escapes, and records are joined by "---" with no final line feed.
  g.meta.set("ignored", Kind(Marker{}));
  g.cols = {HCol("not_written")};
  EXPECT_EQ(encode_ok(g), "a\nb: 1\n---\ns: \"x\\\"y\"\nu: 72.5°F");

  EXPECT_EQ(encode_ok(HGrid{}), "");
  // A row without tags is an empty record between two separators.
  EXPECT_EQ(encode_ok(grid_of({dict({{"a", Kind(Marker{})}}), HDict{}, dict({{"b", Kind(Marker{})}})})),
            "a\n---\n\n---\nb");
}

TEST(TrioWriter, MultiLineStrings) {
  // Each line of a multi-line string gets two spaces of indent on top of its own, so "  two"
  // becomes "    two". The trailing line feed leaves a last line holding only the indent.
  EXPECT_EQ(encode_ok(grid_of({dict({{"doc", Kind("one\n  two\n")}, {"z", Kind(Marker{})}})})),
            "doc:\n  one\n    two\n  \nz");
  EXPECT_EQ(encode_ok(grid_of({dict({{"d", Kind("\n")}})})), "d:\n  \n  ");
}

// A multi-line string whose lines the reader would take as separators or
// comments goes out quoted on one line.
TEST(TrioWriter, StringsThatWouldBreakTheIndentedFormAreQuoted) {
  struct Case {
    const char* s;
    const char* written;
  };
  // The quoted cases are lines that, once spaces, tabs or U+3000 are trimmed, are a run of three
  // or more dashes alone, or start with "//".
  const std::vector<Case> cases = {
      {"a\n---\nb", "v: \"a\\n---\\nb\""},
      {"a\n  -----  ", "v: \"a\\n  -----  \""},
      {"// note\nb", "v: \"// note\\nb\""},
      {"a\n\t//x", "v: \"a\\n\\t//x\""},
      {"a\n\u3000---", "v: \"a\\n\u3000---\""},
      // Two dashes, a single slash or text after the dashes are harmless.
      {"a\n--", "v:\n  a\n  --"},
      {"a\n/ b", "v:\n  a\n  / b"},
      {"a\n--- b", "v:\n  a\n  --- b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    HGrid g = grid_of({dict({{"v", Kind(c.s)}, {"w", Kind(Marker{})}})});
    const std::string text = encode_ok(g);
    EXPECT_EQ(text, std::string(c.written) + "\nw");
    // Both spellings must read back to the original rows, and the trailing w shows the value did
    // not swallow the next tag.
    EXPECT_EQ(decode_grid(text).rows, g.rows);
  }
}

TEST(TrioWriter, RoundTrip) {
  quillet::kinds::List list{Kind(Number(1)), Kind("two"), Kind(quillet::kinds::Symbol("x"))};
  HDict inner = dict({{"m", Kind(Marker{})}, {"n", Kind(Number(-0.5, std::string("kW")))}});
  HGrid g = grid_of({
      dict({{"id", Kind(quillet::kinds::HRef("p:a-1", std::string("Dis \"q\"")))},
            {"site", Kind(Marker{})},
            {"doc", Kind("Line one.\n  indented\n\nafter blank\r\nwith CR\n")},
            {"plain", Kind("words that are not zinc")},
            {"empty", Kind("")},
            {"dollar", Kind("$x \\ tab\t")},
            {"list", Kind(list)},
            {"dict", Kind(inner)},
            {"uri", Kind(quillet::kinds::Uri("http://x/y"))},
            {"na", Kind(quillet::kinds::NA{})},
            {"b", Kind(false)},
            {"nul", Kind(quillet::kinds::Null{})}}),
      dict({{"date", Kind(*quillet::kinds::Date::from_ymd(2024, 2, 29))},
            {"time", Kind(*quillet::kinds::Time::from_hms_nano(7, 8, 9, 250000000))},
            {"coord", Kind(quillet::kinds::Coord{37.5, -77.25})},
            {"x", Kind(quillet::kinds::XStr("Bin", "text/plain"))},
            {"tail", Kind("one\n")}}),
  });
  const std::string text = encode_ok(g);
  // The text does not end in a line feed, even though the last string here does.
  EXPECT_NE(text.back(), '\n');
  HGrid back = decode_grid(text);
  EXPECT_EQ(back.rows, g.rows) << text;
  // Writing the read-back grid again gives identical text, so the form is stable after one trip.
  EXPECT_EQ(encode_ok(back), text);
}

TEST(TrioWriter, GridValuesFail) {
  HGrid nested = grid_of({dict({{"a", Kind(Marker{})}})});
  // A grid anywhere in a value fails the whole grid, whether it is bare, inside a list or inside a
  // dict. The codec's header call reports the same error, with the kind prefixed in its text.
  for (const Kind& v : {Kind(nested), Kind(quillet::kinds::List{Kind(nested)}),
                        Kind(dict({{"g", Kind(nested)}}))}) {
    HGrid g = grid_of({dict({{"a", Kind(Number(1))}, {"z", v}})});
    auto r = encode_grid(g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CodecError::encoding("grids cannot be encoded as scalars"));
    auto h = TRIO.encode_grid_header(g);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().to_string(), "encoding error: grids cannot be encoded as scalars");
  }
}

TEST(TrioCodec, Binding) {
  EXPECT_EQ(TRIO.mime_type(), "text/trio");
  EXPECT_EQ(quillet::codecs::codec_for("text/trio"), &TRIO);
  EXPECT_EQ(quillet::codecs::codec_for("text/trio "), nullptr);

  HGrid g = grid_of({dict({{"a", Kind(Number(1))}})});
  // The header call already yields the full text and a row call yields nothing, so writing the
  // header and then each row produces every record once.
  EXPECT_EQ(*TRIO.encode_grid_header(g), *TRIO.encode_grid(g));
  EXPECT_EQ(*TRIO.encode_grid_row(g.cols, g.rows[0]), "");
  auto d = TRIO.decode_grid("a: 1\n---\nb");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->rows.size(), 2u);
  // Text from outside must be UTF-8.
  auto bad_utf8 = TRIO.decode_grid("a: 1\nb: \"\xff\"");
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().to_string(), "parse error at position 9: invalid UTF-8");

  EXPECT_EQ(*TRIO.encode_scalar(Kind("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(*TRIO.decode_scalar(" \u00a042\t\n"), Kind(Number(42)));
  EXPECT_EQ(*TRIO.decode_scalar(""), Kind(quillet::kinds::Null{}));
  // Errors count positions in the trimmed text.
  auto bad = TRIO.decode_scalar("  1 x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().type, CodecError::Type::Parse);
  EXPECT_EQ(bad.error().pos, 2u);
}

}  // namespace
