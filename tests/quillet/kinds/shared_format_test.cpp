// Shared number and time texts, the codec error texts, the codec registry
// and the default streaming operations of the codec interface.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quillet/codecs/codec.hpp"
#include "quillet/codecs/csv.hpp"
#include "quillet/codecs/json.hpp"
#include "quillet/codecs/shared.hpp"
#include "quillet/codecs/trio.hpp"
#include "quillet/codecs/zinc.hpp"

using namespace quillet::codecs;
using quillet::kinds::Kind;
using quillet::kinds::Time;

namespace {

// Checks the text forms that the codecs share: numbers, fractional seconds and times, the codec
// error messages, the lookup of a codec by MIME type, and the streaming defaults a codec inherits
// when it overrides only whole-grid encoding. Each case table is walked in a loop, and the input
// is streamed into the failure message so a broken row can be found. T builds times for these
// tables. It records a test failure when the clock parts are refused, then falls back to a default
// time so the table still builds.
Time T(int64_t h, int64_t m, int64_t s, int64_t ns = 0) {
  auto r = Time::from_hms_nano(h, m, s, ns);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Time{});
}

}  // namespace

TEST(SharedFormat, NumberVal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::string text;
  };
  // Integral values print with no decimal point and no exponent, even at 1e300, so the expected
  // text is built from repeated zeros. 5e-324 is the smallest subnormal, so it gives 323 zeros
  // after the point before the 5. 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so
  // the literal rounds to 2^53 and prints as 9007199254740992. Both signs of NaN print the same
  // text.
  const Case cases[] = {
      {72.5, "72.5"},
      {5.0, "5"},
      {100.0, "100"},
      {0.1, "0.1"},
      {-77.0, "-77"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {1e21, "1" + std::string(21, '0')},
      {1e23, "1" + std::string(23, '0')},
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {-1.5e-10, "-0.00000000015"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {inf, "INF"},
      {-inf, "-INF"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::format_number_val(c.v), c.text) << c.v;
  // The appending form writes onto the end of existing text instead of replacing it.
  std::string out = "n:";
  shared::append_number_val(out, 2.5);
  EXPECT_EQ(out, "n:2.5");
}

TEST(SharedFormat, FracSecondsAndTime) {
  struct FracCase {
    uint32_t nanos;
    const char* text;
  };
  // A fraction is nine digits of nanoseconds with trailing zeros cut and leading zeros kept. For
  // example, 1000 ns is 000001000, which trims to .000001. Zero gives no text at all, not even the
  // dot.
  const FracCase fracs[] = {
      {0, ""},
      {500'000'000, ".5"},
      {1'000, ".000001"},
      {123'456'789, ".123456789"},
      {1, ".000000001"},
      {250'000'000, ".25"},
      {100, ".0000001"},
      {999'999'999, ".999999999"},
  };
  for (const auto& c : fracs) EXPECT_EQ(shared::format_frac_seconds(c.nanos), c.text) << c.nanos;

  struct TimeCase {
    Time t;
    const char* text;
  };
  const TimeCase times[] = {
      {T(0, 0, 0), "00:00:00"},
      {T(14, 30, 5), "14:30:05"},
      {T(14, 30, 5, 250'000'000), "14:30:05.25"},
      {T(9, 5, 7, 1), "09:05:07.000000001"},
      {T(23, 59, 59, 999'999'999), "23:59:59.999999999"},
      // A leap second shows as second 60 with the fraction of that second.
      {T(23, 59, 59, 1'000'000'000), "23:59:60"},
      {T(23, 59, 59, 1'250'000'000), "23:59:60.25"},
  };
  for (const auto& c : times) EXPECT_EQ(shared::format_time(c.t), c.text);
  std::string out = "t:";
  shared::append_time(out, T(1, 2, 3, 400'000'000));
  EXPECT_EQ(out, "t:01:02:03.4");
}

TEST(CodecErrorText, Variants) {
  // The parse form puts the position before the message.
  EXPECT_EQ(CodecError::parse("abc", 0).to_string(), "parse error at position 0: abc");
  EXPECT_EQ(CodecError::parse("unexpected ','", 17).to_string(),
            "parse error at position 17: unexpected ','");
  EXPECT_EQ(CodecError::encoding("grids cannot be encoded as scalars").to_string(),
            "encoding error: grids cannot be encoded as scalars");
  EXPECT_EQ(CodecError::unsupported_kind().to_string(), "unsupported kind for this codec");
  // Equality compares the position as well as the text, so the same message at 1 and at 2 differs.
  EXPECT_EQ(CodecError::parse("a", 1), CodecError::parse("a", 1));
  EXPECT_NE(CodecError::parse("a", 1), CodecError::parse("a", 2));
}

TEST(CodecRegistry, WholeTextMatchOnly) {
  // Each registered codec is found under exactly its own MIME type.
  for (const char* mime :
       {"text/zinc", "text/trio", "text/csv", "application/json;v=3", "application/json"}) {
    // The lookup is guarded so that a missing codec fails the pointer checks below instead of
    // being dereferenced as null.
    if (const Codec* c = codec_for(mime)) {
      EXPECT_EQ(c->mime_type(), mime);
    }
  }
  EXPECT_EQ(codec_for("text/zinc"), &ZINC);
  EXPECT_EQ(codec_for("text/trio"), &TRIO);
  EXPECT_EQ(codec_for("text/csv"), &CSV);
  EXPECT_EQ(codec_for("application/json;v=3"), &JSON3);
  EXPECT_EQ(codec_for("application/json"), &JSON4);
  if (const Codec* j4 = codec_for("application/json")) {
    EXPECT_NE(j4, codec_for("application/json;v=3"));
  }
  // Matching is exact on the whole text. A change of case, surrounding spaces, a trailing newline,
  // a space before the parameter or an added charset all miss. A json version other than 3 also
  // misses.
  for (const char* mime : {"", "application/json; v=3", "application/json;v=4", "text/zinc;charset=utf-8",
                           "TEXT/ZINC", "Text/Trio", "APPLICATION/JSON", " text/zinc",
                           "text/zinc ", "application/x-haystack-binary", "text/plain", "json",
                           "text/csv\n"}) {
    EXPECT_EQ(codec_for(mime), nullptr) << '"' << mime << '"';
  }
}

namespace {

// A codec with the default streaming operations.
class FakeCodec final : public Codec {
 public:
  // When set, encode_grid returns an encoding error, so the test can see how the default header
  // operation passes a failure through.
  bool fail = false;
  std::string_view mime_type() const override { return "x/fake"; }
  CodecResult<std::string> encode_grid(const HGrid& g) const override {
    if (fail) return std::unexpected(CodecError::encoding("no"));
    return "grid of " + std::to_string(g.rows.size());
  }
  CodecResult<HGrid> decode_grid(std::string_view) const override { return HGrid(); }
  CodecResult<std::string> encode_scalar(const Kind&) const override { return std::string(); }
  CodecResult<Kind> decode_scalar(std::string_view) const override { return Kind(); }
};

}  // namespace

TEST(CodecInterface, DefaultStreamingPutsEverythingInTheHeader) {
  FakeCodec codec;
  HGrid g;
  g.cols.emplace_back("a");
  g.rows.resize(3);
  // The default header is the whole encode_grid result, here "grid of 3" from the three rows. Each
  // default row text is empty, so a writer that sends the header and then every row still produces
  // the full grid once.
  EXPECT_EQ(codec.encode_grid_header(g), codec.encode_grid(g));
  EXPECT_EQ(*codec.encode_grid_header(g), "grid of 3");
  for (const auto& row : g.rows) EXPECT_EQ(codec.encode_grid_row(g.cols, row), std::string());
  codec.fail = true;
  // With fail set, the header carries the same error, while the row default still returns empty
  // text rather than an error.
  EXPECT_EQ(codec.encode_grid_header(g), codec.encode_grid(g));
  EXPECT_FALSE(codec.encode_grid_header(g).has_value());
  EXPECT_EQ(codec.encode_grid_row(g.cols, g.rows[0]), std::string());
}
