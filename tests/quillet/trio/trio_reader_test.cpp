// Trio reader: record structure, value forms, multi-line values, columns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/codecs/trio.hpp"

namespace {

using quillet::codecs::trio::parser::decode_grid;
using quillet::codecs::trio::parser::tags_to_dict;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Null;
using quillet::kinds::Number;
using quillet::kinds::Symbol;

std::vector<std::string> col_names(const HGrid& g) {
  std::vector<std::string> out;
  for (const auto& c : g.cols) out.push_back(c.name);
  return out;
}

const Kind& tag(const HGrid& g, size_t row, const char* name) {
  static const Kind missing = Kind(std::string("<missing>"));
  const Kind* v = g.rows.at(row).get(name);
  return v ? *v : missing;
}

TEST(TrioReader, ValueForms) {
  struct Case {
    const char* line;
    Kind want;
  };
  const std::vector<Case> cases = {
      {"v", Kind(Marker{})},
      {"v: \"hello, world\"", Kind("hello, world")},
      {"v: 72.5°F", Kind(Number(72.5, std::string("°F")))},
      {"v: ^elec-meter", Kind(Symbol("elec-meter"))},
      {"v: T", Kind(true)},
      {"v: N", Kind(Null{})},
      {"v: [^a, ^b]", Kind(quillet::kinds::List{Kind(Symbol("a")), Kind(Symbol("b"))})},
      // Not exactly one Zinc value: the trimmed text as a string.
      {"v: plain words here", Kind("plain words here")},
      {"v: 1.2.3", Kind("1.2.3")},
      {"v: Foo", Kind("Foo")},
      {"v: N/A", Kind("N/A")},
      {"v:    padded text   ", Kind("padded text")},
      {"v: \"unterminated", Kind("\"unterminated")},
      {"v: [1, 2", Kind(quillet::kinds::List{Kind(Number(1)), Kind(Number(2))})},
      // The name is whatever stands before the first colon, trimmed.
      {"  v  :  12  ", Kind(Number(12))},
      {"v: a:b:c", Kind("a:b:c")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HGrid g = decode_grid(c.line);
    ASSERT_EQ(g.rows.size(), 1u);
    ASSERT_EQ(col_names(g), std::vector<std::string>{"v"});
    EXPECT_EQ(tag(g, 0, "v"), c.want) << quillet::kinds::debug(tag(g, 0, "v"));
  }
}

TEST(TrioReader, RecordsAndSeparators) {
  // "--" is a marker named by the dashes; five dashes separate; runs of
  // separators and separators at the ends give no empty rows.
  HGrid g = decode_grid("---\n-----\na\n--\n-----\n---\n\n---\nb: 2\n---\n---");
  ASSERT_EQ(g.rows.size(), 2u);
  EXPECT_TRUE(g.rows[0].has("a"));
  EXPECT_TRUE(g.rows[0].has("--"));
  EXPECT_EQ(g.rows[0].size(), 2u);
  EXPECT_EQ(tag(g, 1, "b"), Kind(Number(2)));
  EXPECT_TRUE(g.meta.empty());

  // Text without tags gives an empty grid.
  for (const char* t : {"", "\n\n", "---\n---", "// only a comment\n  \n"}) {
    HGrid e = decode_grid(t);
    EXPECT_TRUE(e.rows.empty()) << t;
    EXPECT_TRUE(e.cols.empty()) << t;
  }
}

TEST(TrioReader, ColumnsByFirstAppearance) {
  HGrid g = decode_grid("b\na\n---\nc\na\n---\nz: 1\nb");
  EXPECT_EQ(col_names(g), (std::vector<std::string>{"a", "b", "c", "z"}));
  for (const auto& c : g.cols) EXPECT_TRUE(c.meta.empty());
}

TEST(TrioReader, RepeatedNameKeepsLastValue) {
  HGrid g = decode_grid("a: 1\nb\na: 2");
  ASSERT_EQ(g.rows.size(), 1u);
  EXPECT_EQ(tag(g, 0, "a"), Kind(Number(2)));
  HDict d = tags_to_dict({{"x", Kind(Number(1))}, {"y", Kind(Marker{})}, {"x", Kind("last")}});
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(*d.get("x"), Kind("last"));
}

TEST(TrioReader, MultiLineValues) {
  const char* text =
      "def: ^x\n"
      "doc:\n"
      "  First line.\n"
      "    indented more  \n"
      "  \n"
      "// a comment does not end the value\n"
      "\tafter a tab\n"
      "is: [^marker]\n"
      "---\n"
      "empty:\n"
      "next: 1\n"
      "---\n"
      "blank:\n"
      "  one\n"
      "\n"
      "  two\n"
      "---\n"
      "last:";
  HGrid g = decode_grid(text);
  ASSERT_EQ(g.rows.size(), 4u);
  EXPECT_EQ(tag(g, 0, "doc"), Kind("First line.\n  indented more  \n\nafter a tab"));
  EXPECT_EQ(tag(g, 0, "is"), Kind(quillet::kinds::List{Kind(Symbol("marker"))}));
  EXPECT_EQ(tag(g, 1, "empty"), Kind(""));
  EXPECT_EQ(tag(g, 1, "next"), Kind(Number(1)));
  // An empty line ends the value; "  two" then is a tag of its own.
  EXPECT_EQ(tag(g, 2, "blank"), Kind("one"));
  EXPECT_EQ(tag(g, 2, "two"), Kind(Marker{}));
  EXPECT_EQ(tag(g, 3, "last"), Kind(""));
}

TEST(TrioReader, CarriageReturns) {
  HGrid lf = decode_grid("a: 1\nb: \"x\"\nc\n---\nd: 2");
  HGrid crlf = decode_grid("a: 1\r\nb: \"x\"\r\nc\r\n---\r\nd: 2\r\n");
  EXPECT_EQ(lf, crlf);
  // Content lines of a multi-line value keep their carriage return.
  HGrid m = decode_grid("doc:\r\n  one\r\n  two\r\n");
  EXPECT_EQ(tag(m, 0, "doc"), Kind("one\r\ntwo\r"));
}

TEST(TrioReader, UnicodeWhiteSpaceIsTrimmed) {
  // No-break space, ideographic space, line separator and NEL around names,
  // values and separators.
  HGrid g = decode_grid("\u00a0a\u3000:\u2028 12 \u0085\n\u3000----\u00a0\nb");
  ASSERT_EQ(g.rows.size(), 2u);
  EXPECT_EQ(tag(g, 0, "a"), Kind(Number(12)));
  EXPECT_TRUE(g.rows[1].has("b"));
}

TEST(TrioReader, HostileInputNeverCrashes) {
  // Deep nesting is refused by the value reader and kept as text.
  std::string deep = "v: " + std::string(100000, '[') + "\n";
  HGrid g = decode_grid(deep);
  ASSERT_EQ(g.rows.size(), 1u);
  ASSERT_NE(g.rows[0].get("v")->str(), nullptr);
  EXPECT_EQ(g.rows[0].get("v")->str()->size(), 100000u);

  std::string deep_dicts = "v: ";
  for (int i = 0; i < 50000; ++i) deep_dicts += "{a:";
  EXPECT_EQ(decode_grid(deep_dicts).rows.size(), 1u);

  // Invalid UTF-8 and truncated sequences anywhere in a line.
  const std::vector<std::string> bad = {
      "v: \"\xff\xfe\"", "\xc3", "v: \xe2\x80", "doc:\n  \xf0\x9f\n\xc2", "v: C(1,\xe2\x80",
      "\xe2\x80\x80\xe2", "v: 2024-01-01T\xe2\x80", "v: @abc \"\xc3", "\xc2\xa0\xc2",
      "v: `uri\xff`", "v: 12\xc2", "-\xe2\x80-",
  };
  for (const auto& t : bad) {
    HGrid b = decode_grid(t);
    (void)b;
  }

  // Every prefix of a realistic text reads.
  const std::string text =
      "def: ^ac-elec\ndoc:\n  AC electricity\n  second line\nis: [^elec, {a b:\"c\"}]\n"
      "when: 2024-05-06T07:08:09.5-04:00 New_York\nat: C(37.5,-77.25)\n---\nx: @p:a-1 \"Dis\"";
  for (size_t n = 0; n <= text.size(); ++n) {
    HGrid p = decode_grid(std::string_view(text).substr(0, n));
    (void)p;
  }

  // A fixed-seed stream of random bytes drawn from the syntax's characters.
  const std::string alphabet = "-/: \t\n\r\"\\[]{}(),@^`abcNTFM019.e\xc3\xa9\xe2\x80\xa8\xff";
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (int i = 0; i < 64; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      s.push_back(alphabet[(seed >> 33) % alphabet.size()]);
    }
    HGrid r = decode_grid(s);
    for (const auto& row : r.rows) EXPECT_FALSE(row.empty());
  }
}

// Whatever the reader makes of a UTF-8 text, the writer's text of it reads
// back to the same records (compared through the written text, so NaN counts
// equal).
TEST(TrioReader, ReadRecordsSurviveWriteAndRead) {
  const std::vector<std::string> atoms = {
      "a", "b", ":", " ", "  ", "\t", "\n", "\n", "\n  ", "\n\t", "---", "--", "//", "\"x\"",
      "\"", "1", "2.5kW", "^s", "@r", "[", "]", "{", "}", ",", "T", "N", "NaN", "\r", "\\n",
      "`u`", "\u00a0", "\u3000", "2024-01-02", "09:30", "é"};
  uint64_t seed = 42;
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (int i = 0; i < 40; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      s += atoms[(seed >> 33) % atoms.size()];
    }
    const HGrid first = decode_grid(s);
    auto text = quillet::codecs::trio::encoder::encode_grid(first);
    ASSERT_TRUE(text.has_value()) << text.error().to_string() << "\ninput: " << quillet::kinds::debug_str(s);
    const HGrid second = decode_grid(*text);
    auto again = quillet::codecs::trio::encoder::encode_grid(second);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(*again, *text) << "input: " << quillet::kinds::debug_str(s);
    ASSERT_EQ(second.rows.size(), first.rows.size());
  }
}

}  // namespace
