// Binary grid format: layout, round trips, limits and hostile input.

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "quillet/codecs/binary.hpp"
#include "quillet/codecs/hbf.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// GCC 12 reports string concatenation with std::to_string falsely.
#pragma GCC diagnostic ignored "-Wrestrict"

// Tracks the largest single allocation, so that hostile counts can be shown
// not to reserve memory.
namespace {
// Largest single request size seen by the replaced operator new. Tests set it to zero just before
// a decode and then check it against a bound. A hostile count that was used to reserve memory
// would show up here as one huge request.
std::atomic<std::size_t> g_largest_alloc{0};
// On failure compare_exchange_weak reloads cur, so the loop ends once the stored value is at least
// n, even if another thread stored a larger one. Relaxed ordering is enough because only the
// maximum is read, and it publishes no other data.
void note_alloc(std::size_t n) {
  std::size_t cur = g_largest_alloc.load(std::memory_order_relaxed);
  while (n > cur && !g_largest_alloc.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

// Replaces the global allocator for the whole test binary, so every allocation made by the codec
// and the standard containers passes through note_alloc. A zero-byte request is turned into one
// byte because malloc(0) may return null, which would wrongly raise bad_alloc.
void* operator new(std::size_t n) {
  note_alloc(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form so an array allocation is counted once, under the same bound.
void* operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow forms record the size as well, but return null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note_alloc(n);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
// Every replaced new gets its memory from malloc, so every delete form must release it with free.
// The sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace hbf = quillet::codecs::hbf;
using hbf::Bytes;
using hbf::HbfError;
using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using namespace quillet::kinds;

// Five bytes: a four-byte magic and version, then the flags byte. Encoded sizes in these tests are
// therefore 5 plus the payload, and index 4 is where the compression flag is read.
Bytes header(std::uint8_t flags = 0) { return {0x48, 0x42, 0x46, 0x01, flags}; }

// Builds raw payload bytes for hostile inputs.
struct Raw {
  // Starts with an uncompressed header, so everything appended is read as the raw payload. Each
  // builder returns *this so calls chain.
  Bytes b = header();
  Raw& u8(std::uint8_t v) { b.push_back(v); return *this; }
  Raw& var(std::uint64_t v) { hbf::write_varint(b, v); return *this; }
  Raw& u32(std::uint32_t v) { hbf::write_u32(b, v); return *this; }
  Raw& i32(std::int32_t v) { hbf::write_i32(b, v); return *this; }
  Raw& i64(std::int64_t v) { hbf::write_i64(b, v); return *this; }
  // Appends the bytes with no length prefix, so callers write the length first, e.g.
  // u8(3).bytes("abc"). Single-byte counts such as u8(1) are valid varints only for values below
  // 128.
  Raw& bytes(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  // An empty meta, no columns, one row with one tag "v" whose value follows.
  Raw& one_cell() { return u8(0).u8(0).u8(1).u8(1).u8(1).bytes("v"); }
};

// Success maps to "<ok>", so a pass and a failure can both be checked with one string comparison.
std::string decode_err(const Bytes& b) {
  auto r = hbf::decode_grid(b);
  if (r) return "<ok>";
  return r.error().to_string();
}

// The fields are stored as given, with no normalisation. This lets tests pass nanoseconds finer
// than a millisecond and negative seconds, and check how the writer rounds them.
HDateTime dt_of(std::int64_t utc_secs, std::uint32_t nanos, std::int32_t offset, std::string tz) {
  OffsetDateTime o;
  o.utc_secs = utc_secs;
  o.nanos = nanos;
  o.offset = offset;
  return HDateTime(o, std::move(tz));
}

// Each value in vals gets its own row, with the ref "r<i>" under "id", so row index equals value
// index. Later tests rely on this: row 7 is -0.0, row 11 is the ref with a dis, and rows 20 and 21
// are the datetimes. Rows 0, 3, 6 and so on also carry "extra", which is not a declared column. No
// row fills the column "empty".
HGrid sample_grid() {
  HGrid g;
  g.meta.set("ver", Kind("3.0"));
  g.meta.set("view", Kind(Marker{}));
  g.cols = {HCol("id"), HCol("val"), HCol("empty")};
  g.cols[1].meta.set("unit", Kind("kW"));

  HDict inner;
  inner.set("a", Kind(Number(1)));
  inner.set("b", Kind(List{Kind(NA{}), Kind("x")}));
  HGrid nested;
  nested.cols = {HCol("n")};
  HDict nrow;
  nrow.set("n", Kind(Remove{}));
  nested.rows = {nrow};

  const std::vector<Kind> vals = {
      Kind(Null{}), Kind(Marker{}), Kind(NA{}), Kind(Remove{}), Kind(true), Kind(false),
      Kind(Number(72.5, std::string("°F"))), Kind(Number(-0.0)),
      Kind(Number(std::numeric_limits<double>::infinity())), Kind("héllo\n\"q\""), Kind(""),
      Kind(HRef("site-1", std::string("Main Site"))), Kind(HRef("p2")), Kind(Uri("http://x/y")),
      Kind(Symbol("elec-meter")), Kind(*Date::from_ymd(2024, 2, 29)), Kind(*Date::from_ymd(1, 1, 1)),
      Kind(*Date::from_ymd(9999, 12, 31)), Kind(*Date::from_ymd(-200000, 3, 1)),
      Kind(Time{52205, 250'000'000}), Kind(dt_of(1'709'303'405, 123'000'000, -18000, "New_York")),
      Kind(dt_of(-1, 999'000'000, 3600, "Berlin")), Kind(Coord{37.55, -77.45}),
      Kind(XStr("Bin", "text/plain")), Kind(List{}), Kind(List{Kind(List{Kind(Number(1.5))})}), Kind(inner),
      Kind(nested), Kind(HDict())};
  for (std::size_t i = 0; i < vals.size(); ++i) {
    HDict row;
    row.set("id", Kind(HRef("r" + std::to_string(i))));
    row.set("val", vals[i]);
    if (i % 3 == 0) row.set("extra", Kind(Number(static_cast<double>(i))));
    g.rows.push_back(std::move(row));
  }
  return g;
}

// An empty grid is the header with flags 0, then three zero counts for meta, columns and rows: 8
// bytes in all.
TEST(Hbf, EmptyGridBytes) {
  auto b = hbf::encode_grid(HGrid());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Bytes{0x48, 0x42, 0x46, 0x01, 0x00, 0x00, 0x00, 0x00}));
  auto g = hbf::decode_grid(*b);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, HGrid());
}

TEST(Hbf, GridRoundTripsEveryKind) {
  const HGrid g = sample_grid();
  auto b = hbf::encode_grid(g);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[4], 0x01);  // large and repetitive enough to be compressed
  auto back = hbf::decode_grid(*b);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, g);
  // Equality ignores the ref dis and the offset; check them too.
  EXPECT_EQ(back->rows[11].get("val")->ref()->dis, std::optional<std::string>("Main Site"));
  EXPECT_EQ(back->rows[20].get("val")->get_if<HDateTime>()->dt.offset, -18000);
  EXPECT_EQ(back->rows[21].get("val")->get_if<HDateTime>()->dt.offset, 3600);
  // -0.0 compares equal to 0.0, so grid equality alone would not catch a lost sign bit.
  EXPECT_TRUE(std::signbit(back->rows[7].get("val")->number()->val));
}

TEST(Hbf, ValueDetails) {
  // Wraps one value in a grid with one row and no columns, encodes and decodes it, and returns the
  // cell under "v".
  auto round = [](const Kind& k) {
    HGrid g;
    HDict r;
    r.set("v", k);
    g.rows.push_back(r);
    auto b = hbf::encode_grid(g);
    auto back = hbf::decode_grid(*b);
    EXPECT_TRUE(back) << back.error().to_string();
    return *back->rows.at(0).get("v");
  };
  // NaN keeps its exact bits.
  const double nan = std::bit_cast<double>(0x7ff8'dead'beef'0001ULL);
  auto n = round(Kind(Number(nan, std::string("m"))));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(n.number()->val), 0x7ff8'dead'beef'0001ULL);
  EXPECT_EQ(n.number()->unit, std::optional<std::string>("m"));
  // Sub-millisecond parts are dropped towards earlier, before and after 1970.
  const Kind k1 = round(Kind(dt_of(100, 123'456'789, 7200, "Paris")));
  auto d1 = k1.get_if<HDateTime>();
  EXPECT_EQ(d1->dt.utc_secs, 100);
  EXPECT_EQ(d1->dt.nanos, 123'000'000u);
  EXPECT_EQ(d1->dt.offset, 7200);
  EXPECT_EQ(d1->tz_name, "Paris");
  // -5 s plus 999,999,999 ns becomes -5,000 + 999 = -4,001 ms. Reading it back with floor division
  // gives -5 s and 999 ms, not -4 s.
  const Kind k2 = round(Kind(dt_of(-5, 999'999'999, 0, "UTC")));
  auto d2 = k2.get_if<HDateTime>();
  EXPECT_EQ(d2->dt.utc_secs, -5);
  EXPECT_EQ(d2->dt.nanos, 999'000'000u);
  // A leap second's nanoseconds are written modulo one second.
  const Kind k3 = round(Kind(Time{86'399, 1'500'000'000}));
  auto t = k3.get_if<Time>();
  EXPECT_EQ(t->secs, 86'399u);
  EXPECT_EQ(t->nanos, 500'000'000u);
}

TEST(Hbf, DateAndTimeWireForm) {
  // 1970-01-01 is day 719,163; 0001-01-01 is day 1.
  for (auto [date, day] : {std::pair{*Date::from_ymd(1970, 1, 1), 719'163},
                          std::pair{*Date::from_ymd(1, 1, 1), 1}}) {
    Bytes b;
    hbf::write_kind(b, Kind(date));
    // Brace initialisation with one value gives a one-element vector holding the tag byte 10, not
    // ten zero bytes. The same holds for {12} below.
    Bytes want{10};
    hbf::write_i32(want, day);
    EXPECT_EQ(b, want);
  }
  Bytes b;
  hbf::write_kind(b, Kind(dt_of(1, 2'000'000, 60, "Z")));
  Bytes want{12};
  // 1 s and 2,000,000 ns are written as 1 × 1,000 + 2 = 1,002 milliseconds, then the offset, then
  // the zone name.
  hbf::write_i64(want, 1002);
  hbf::write_i32(want, 60);
  hbf::write_str(want, "Z");
  EXPECT_EQ(b, want);
}

TEST(Hbf, CompressionThreshold) {
  // Payload: meta 0, cols 0, rows 1, entries 1, name "s", tag 6, length (2
  // bytes), text: 9 bytes plus the text.
  auto grid_with = [](std::string s) {
    HGrid g;
    HDict r;
    r.set("s", Kind(std::move(s)));
    g.rows.push_back(r);
    return g;
  };
  // 246 characters need a two-byte length varint, so the payload is 9 + 246 = 255 bytes. It stays
  // raw (flag 0), while 247 characters give 256 bytes, which are compressed. The names b255 and
  // b256 give payload sizes.
  auto b255 = hbf::encode_grid(grid_with(std::string(246, 'a')));
  ASSERT_EQ(b255->size(), 5u + 255u);
  EXPECT_EQ((*b255)[4], 0);
  auto b256 = hbf::encode_grid(grid_with(std::string(247, 'a')));
  EXPECT_EQ((*b256)[4], 1);
  EXPECT_LT(b256->size(), 5u + 256u);
  EXPECT_EQ(hbf::decode_grid(*b256)->rows[0], grid_with(std::string(247, 'a')).rows[0]);

  // Random doubles do not compress: stored raw although above the threshold.
  std::mt19937_64 rng(7);
  HGrid g;
  HDict r;
  for (int i = 0; i < 60; ++i) r.set("n" + std::to_string(i), Kind(Number(std::bit_cast<double>(rng()))));
  g.rows.push_back(r);
  Bytes payload;
  hbf::write_grid(payload, g);
  ASSERT_GE(payload.size(), 256u);
  auto enc = hbf::encode_grid(g);
  // The payload is compressed here at level 3 and both outcomes are accepted. The encoder must
  // keep the compressed form only when it is strictly shorter, and then with exactly that length.
  Bytes c(ZSTD_compressBound(payload.size()));
  const std::size_t clen = ZSTD_compress(c.data(), c.size(), payload.data(), payload.size(), 3);
  if (clen >= payload.size()) {
    EXPECT_EQ((*enc)[4], 0);
    EXPECT_EQ(enc->size(), 5 + payload.size());
  } else {
    EXPECT_EQ((*enc)[4], 1);
    EXPECT_EQ(enc->size(), 5 + clen);
  }
  auto back = hbf::decode_grid(*enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows[0].size(), 60u);
}

TEST(Hbf, Varint) {
  for (std::uint64_t v : std::initializer_list<std::uint64_t>{0, 1, 127, 128, 300, 1ULL << 35, 1ULL << 63,
                          std::numeric_limits<std::uint64_t>::max()}) {
    Bytes b;
    hbf::write_varint(b, v);
    std::size_t pos = 0;
    EXPECT_EQ(hbf::decode_varint(b, pos), v);
    EXPECT_EQ(pos, b.size());
  }
  Bytes shortest;
  hbf::write_varint(shortest, 128);
  // Seven bits per byte, low group first, with 0x80 marking that another byte follows. So 128
  // becomes 0x80 0x01. A full 64-bit value takes ten bytes, which is why the two writes together
  // total 2 + 10 = 12.
  EXPECT_EQ(shortest, (Bytes{0x80, 0x01}));
  hbf::write_varint(shortest, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(shortest.size(), 12u);

  struct Case {
    Bytes in;
    std::optional<std::uint64_t> value;
    std::string err;
  };
  // A non-minimal form such as 0x80 0x00 is read as 0. Eleven bytes are rejected as too long, and
  // a set continuation bit with no next byte reads as end of input.
  const Case cases[] = {
      {{0x80, 0x00}, 0, ""},                       // a longer form than needed is read
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}, (1ULL << 63) - 1, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, {}, "varint too long"},
      {{0x80}, {}, "unexpected end of input"},
      {{}, {}, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto r = hbf::decode_varint(c.in, pos);
    if (c.value) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.err);
    }
  }
}

TEST(Hbf, DecodeErrors) {
  auto cell = [] { return Raw().one_cell(); };
  struct Case {
    const char* what;
    Bytes in;
    std::string err;
  };
  // A version byte other than 1 gives the same error as a wrong magic. Tags above 0x11 are
  // rejected and printed as two lowercase hex digits. A declared length larger than the input left
  // reports end of input, even at 2^62, so no buffer of that size is made. Counts are capped at
  // 1,000,000 for lists, dicts and meta, 10,000 columns and 10,000,000 rows, nested grids
  // included. In "tz name first", the zone name is read before the offset is checked. Zstd error
  // texts come from the library, so only their prefix is compared.
  std::vector<Case> cases = {
      {"four bytes", {0x48, 0x42, 0x46, 0x01}, "HBF data too short"},
      {"version 2", {0x48, 0x42, 0x46, 0x02, 0x00, 0x00, 0x00, 0x00}, "invalid HBF magic header"},
      {"bad magic", {0x48, 0x42, 0x47, 0x01, 0x00, 0x00, 0x00, 0x00}, "invalid HBF magic header"},
      {"no payload", header(), "unexpected end of input"},
      {"no rows", Raw().u8(0).u8(0).b, "unexpected end of input"},
      {"tag 18", cell().u8(0x12).b, "invalid type tag: 0x12"},
      {"tag 255", cell().u8(0xFF).b, "invalid type tag: 0xff"},
      {"bad utf-8", cell().u8(6).u8(3).bytes("a\xC0z").b,
       "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 1"},
      {"broken 3-byte", cell().u8(6).u8(3).bytes("\xE2\x82z").b,
       "UTF-8 error: invalid utf-8 sequence of 2 bytes from index 0"},
      {"surrogate", cell().u8(6).u8(3).bytes("\xED\xA0\x80").b,
       "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut 3-byte", cell().u8(6).u8(3).bytes("ab\xE2").b,
       "UTF-8 error: incomplete utf-8 byte sequence from index 2"},
      {"cut 4-byte", cell().u8(6).u8(3).bytes("\xF0\x9F\x98").b,
       "UTF-8 error: incomplete utf-8 byte sequence from index 0"},
      {"bad name", Raw().u8(0).u8(0).u8(1).u8(1).u8(1).bytes("\xFF").u8(0).b,
       "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"str past end", cell().u8(6).u8(50).bytes("abc").b, "unexpected end of input"},
      {"huge str length", cell().u8(6).var(1ULL << 62).b, "unexpected end of input"},
      {"unit flag", cell().u8(5).i64(0).u8(2).b, "invalid optional flag: 0x02"},
      {"dis flag", cell().u8(7).u8(1).bytes("a").u8(9).b, "invalid optional flag: 0x09"},
      {"bad date", cell().u8(10).i32(std::numeric_limits<std::int32_t>::max()).b,
       "invalid date days: 2147483647"},
      {"time secs", cell().u8(11).u32(86'400).u32(0).b, "invalid time"},
      {"time leap off 59", cell().u8(11).u32(58).u32(1'000'000'000).b, "invalid time"},
      {"time nanos", cell().u8(11).u32(59).u32(2'000'000'000).b, "invalid time"},
      {"tz offset", cell().u8(12).i64(0).i32(86'400).u8(1).bytes("X").b, "invalid tz offset"},
      {"tz offset neg", cell().u8(12).i64(0).i32(-86'400).u8(1).bytes("X").b, "invalid tz offset"},
      {"tz name first", cell().u8(12).i64(0).i32(86'400).u8(5).b, "unexpected end of input"},
      {"dt millis", cell().u8(12).i64(std::numeric_limits<std::int64_t>::max()).i32(0).u8(0).b,
       "invalid datetime millis"},
      {"dt millis min", cell().u8(12).i64(std::numeric_limits<std::int64_t>::min()).i32(0).u8(0).b,
       "invalid datetime millis"},
      {"cut f64", cell().u8(13).bytes("1234").b, "unexpected end of input"},
      {"list count", cell().u8(15).var(1'000'001).b, "list too large: 1000001"},
      {"dict count", cell().u8(16).var(1'000'001).b, "dict too large: 1000001"},
      {"meta count", Raw().var(1'000'001).b, "dict too large: 1000001"},
      {"columns", Raw().u8(0).var(10'001).b, "too many columns: 10001"},
      {"rows", Raw().u8(0).u8(0).var(10'000'001).b, "too many rows: 10000001"},
      {"nested grid rows", cell().u8(17).u8(0).u8(0).var(10'000'001).b, "too many rows: 10000001"},
      {"varint", Raw().bytes(std::string(10, '\x80')).u8(1).b, "varint too long"},
      {"zstd garbage", [] { auto b = header(1); b.insert(b.end(), 40, 0xAB); return b; }(), ""},
      {"zstd empty", header(1), ""},
  };
  for (const auto& c : cases) {
    const std::string got = decode_err(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(got.starts_with("decompression failed: ")) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.err) << c.what;
    }
  }
  // Error kinds, not only texts.
  EXPECT_EQ(hbf::decode_grid(cell().u8(0x12).b).error(), HbfError::invalid_tag(0x12));
  EXPECT_EQ(hbf::decode_grid(header()).error().type, HbfError::Type::UnexpectedEof);
  EXPECT_EQ(hbf::decode_grid(cell().u8(6).u8(1).bytes("\x80").b).error().type, HbfError::Type::Utf8);
}

TEST(Hbf, AcceptedEdges) {
  // Leap second, the earliest and latest day numbers of the years 1..9999,
  // and bytes after the grid.
  auto ok = [](Bytes b) {
    auto r = hbf::decode_grid(b);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r->rows.at(0).get("v") : Kind();
  };
  // A time of 59 s may carry up to 1,999,999,999 ns, a leap second. With 58 s, or with
  // 2,000,000,000 ns, it is rejected as in DecodeErrors. Days 1 and 3,652,059 bound the years 1 to
  // 9999. Bytes after the grid are ignored.
  EXPECT_EQ(ok(Raw().one_cell().u8(11).u32(59).u32(1'999'999'999).b), Kind(Time{59, 1'999'999'999}));
  EXPECT_EQ(ok(Raw().one_cell().u8(10).i32(1).b), Kind(*Date::from_ymd(1, 1, 1)));
  EXPECT_EQ(ok(Raw().one_cell().u8(10).i32(3'652'059).b), Kind(*Date::from_ymd(9999, 12, 31)));
  EXPECT_EQ(ok(Raw().one_cell().u8(4).u8(7).bytes("trailing junk").b), Kind(true));
  // -1 ms reads back as -1 s with 999,000,000 ns. An offset of -86,399 is accepted; ±86,400 is
  // not.
  EXPECT_EQ(ok(Raw().one_cell().u8(12).i64(-1).i32(-86'399).u8(0).b).get_if<HDateTime>()->dt.nanos,
            999'000'000u);

  // The first and last millisecond of the dates that exist are accepted; one
  // millisecond further out is not.
  const std::int64_t first_day = Date{Date::kMinYear, 1, 1}.days_since_epoch();
  const std::int64_t last_day = Date{Date::kMaxYear, 12, 31}.days_since_epoch();
  const std::int64_t first_ms = first_day * 86'400'000;
  // The last millisecond of last_day is one before the start of the next day.
  const std::int64_t last_ms = (last_day + 1) * 86'400'000 - 1;
  auto instant = [](std::int64_t ms) { return Raw().one_cell().u8(12).i64(ms).i32(0).u8(0).b; };
  EXPECT_EQ(ok(instant(first_ms)).get_if<HDateTime>()->dt.utc_secs, first_day * 86'400);
  EXPECT_EQ(ok(instant(last_ms)).get_if<HDateTime>()->dt.utc_secs, last_day * 86'400 + 86'399);
  EXPECT_EQ(decode_err(instant(first_ms - 1)), "invalid datetime millis");
  EXPECT_EQ(decode_err(instant(last_ms + 1)), "invalid datetime millis");

  // A repeated name keeps the later value.
  auto g = hbf::decode_grid(
      Raw().u8(0).u8(0).u8(1).u8(2).u8(1).bytes("a").u8(4).u8(0).u8(1).bytes("a").u8(1).b);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->rows[0].size(), 1u);
  EXPECT_EQ(*g->rows[0].get("a"), Kind(Marker{}));

  // Names in any order are read, and the dict comes out in name order.
  auto unordered = hbf::decode_grid(Raw().u8(0).u8(0).u8(1).u8(3).u8(1).bytes("b").u8(1).u8(1)
                                        .bytes("a").u8(2).u8(1).bytes("c").u8(3).b);
  ASSERT_TRUE(unordered);
  EXPECT_EQ(unordered->rows[0], HDict::from_entries({{"a", Kind(NA{})}, {"b", Kind(Marker{})},
                                                     {"c", Kind(Remove{})}}));
  EXPECT_EQ(unordered->rows[0].iter().front().first, "a");

  // 10,000 columns are accepted.
  Raw cols;
  cols.u8(0).var(10'000);
  for (int i = 0; i < 10'000; ++i) cols.u8(0).u8(0);
  cols.u8(0);
  auto wide = hbf::decode_grid(cols.b);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->cols.size(), 10'000u);
}

// Lists nested so that the innermost value sits at `level` (the row's value
// is at level 1).
Bytes nested_lists(int level) {
  Raw r;
  r.one_cell();
  for (int i = 1; i < level; ++i) r.u8(15).u8(1);
  r.u8(1);
  return r.b;
}

TEST(Hbf, NestingLimit) {
  // The limit is 100 levels, with the row's own value counted as level 1.
  EXPECT_EQ(decode_err(nested_lists(100)), "<ok>");
  EXPECT_EQ(decode_err(nested_lists(101)), "maximum nesting depth exceeded");
  // Dicts count the same way.
  Raw d;
  d.one_cell();
  // Each level is a dict (tag 16) with one entry named "k". One hundred dicts put the marker at
  // level 101.
  for (int i = 1; i < 101; ++i) d.u8(16).u8(1).u8(1).bytes("k");
  d.u8(1);
  EXPECT_EQ(decode_err(d.b), "maximum nesting depth exceeded");

  // The writer refuses what the reader would refuse.
  Kind deep(Marker{});
  for (int i = 0; i < 150; ++i) deep = Kind(List{std::move(deep)});
  HGrid g;
  HDict row;
  row.set("v", deep);
  g.rows.push_back(row);
  auto b = hbf::encode_grid(g);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "value nested too deeply to be written");
  // The dict encoder applies the same depth check as the grid encoder.
  EXPECT_FALSE(hbf::encode_dict(row).has_value());
}

TEST(Hbf, HostileCountsReserveNothing) {
  // One hundred nested lists and dicts each claiming the largest count, with
  // plenty of input left behind them (one long text), then the end.
  const std::string filler(900'000, 'x');
  auto tail = [&](Raw& r) { r.u8(6).var(filler.size()).bytes(filler); };
  Raw lists;
  lists.one_cell();
  for (int i = 1; i < 99; ++i) lists.u8(15).var(1'000'000);
  tail(lists);
  Raw dicts;
  dicts.one_cell();
  for (int i = 1; i < 99; ++i) dicts.u8(16).var(1'000'000).u8(1).bytes("k");
  tail(dicts);
  Raw rows;
  rows.u8(0).var(10'000).u8(0).u8(0).var(10'000'000);
  for (const Bytes* b : {&lists.b, &dicts.b, &rows.b}) {
    g_largest_alloc = 0;
    EXPECT_EQ(decode_err(*b), "unexpected end of input");
    EXPECT_LT(g_largest_alloc.load(), std::size_t{1} << 20);
  }
}

// One MiB of zeros compresses to a small frame, so the bound on the output size is what gets
// tested, not the input size.
TEST(Hbf, BoundedDecompression) {
  const std::string zeros(1 << 20, '\0');
  Bytes c(ZSTD_compressBound(zeros.size()));
  c.resize(ZSTD_compress(c.data(), c.size(), zeros.data(), zeros.size(), 3));

  auto exact = hbf::detail::decompress_bounded(c, zeros.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), zeros.size());
  // The reported size is always limit + 1. Decompression stops one byte past the limit rather than
  // expanding the whole frame, so with limit 1,000 memory stays under 512 KiB. With limit
  // 1,048,575 the report is 1,048,576.
  auto over = hbf::detail::decompress_bounded(c, zeros.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "decompressed payload too large: " + std::to_string(zeros.size()) + " bytes");
  g_largest_alloc = 0;
  auto small = hbf::detail::decompress_bounded(c, 1000);
  EXPECT_EQ(small.error().to_string(), "decompressed payload too large: 1001 bytes");
  EXPECT_LT(g_largest_alloc.load(), std::size_t{1} << 19);

  // A frame cut short.
  Bytes cut(c.begin(), c.end() - 3);
  // The 2 MiB limit is well above the data, so the failure comes from the cut frame, not from the
  // bound.
  auto r = hbf::detail::decompress_bounded(cut, 1 << 21);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("decompression failed: "));

  // Through decode_grid: a compressed grid payload is read back.
  HGrid g;
  // Two hundred similar refs make a payload that compresses, as the assertion on the flag
  // requires.
  for (int i = 0; i < 200; ++i) {
    HDict row;
    row.set("id", Kind(HRef("e" + std::to_string(i))));
    g.rows.push_back(row);
  }
  auto enc = hbf::encode_grid(g);
  ASSERT_EQ((*enc)[4], 1);
  EXPECT_EQ(*hbf::decode_grid(*enc), g);
  Bytes trunc(enc->begin(), enc->end() - 2);
  EXPECT_TRUE(decode_err(trunc).starts_with("decompression failed: "));
}

TEST(Hbf, Dicts) {
  HDict d;
  d.set("dis", Kind("Main"));
  d.set("site", Kind(Marker{}));
  d.set("area", Kind(Number(1200, std::string("ft²"))));
  d.set("tags", Kind(List{Kind("a"), Kind(HDict())}));
  auto b = hbf::encode_dict(d);
  ASSERT_TRUE(b);
  // encode_dict writes flags 0 even when the dict is large and repetitive. decode_dict reads the
  // payload as raw whatever the flags byte holds.
  EXPECT_EQ((*b)[4], 0);
  EXPECT_EQ(*hbf::decode_dict(*b), d);

  // A large dict is never compressed.
  HDict big;
  for (int i = 0; i < 100; ++i) big.set("t" + std::to_string(i), Kind("same text here"));
  auto bb = hbf::encode_dict(big);
  EXPECT_EQ((*bb)[4], 0);
  EXPECT_EQ(*hbf::decode_dict(*bb), big);

  // The flags byte is not looked at.
  Bytes flagged = *b;
  flagged[4] = 0x01;
  EXPECT_EQ(*hbf::decode_dict(flagged), d);

  // Unlike decode_grid, decode_dict reports a short input, a version other than 1 and empty input
  // all as a wrong magic.
  for (const Bytes& bad : {Bytes{0x48, 0x42, 0x46, 0x01}, Bytes{0x48, 0x42, 0x46, 0x02, 0, 0},
                           Bytes{}}) {
    auto r = hbf::decode_dict(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), HbfError::invalid_magic());
    EXPECT_EQ(r.error().to_string(), "invalid HBF magic header");
  }
  EXPECT_EQ(hbf::decode_dict(header()).error().to_string(), "unexpected end of input");
}

TEST(Hbf, EntryPointsReportText) {
  const HGrid g = sample_grid();
  // These wrappers take bytes or a string_view and return errors as plain text, compared here
  // directly with a string.
  auto b = quillet::codecs::encode_grid_binary(g);
  ASSERT_TRUE(b);
  EXPECT_EQ(*quillet::codecs::decode_grid_binary(*b), g);
  const std::string as_text(b->begin(), b->end());
  EXPECT_EQ(*quillet::codecs::decode_grid_binary(std::string_view(as_text)), g);
  EXPECT_EQ(quillet::codecs::decode_grid_binary(std::string_view("HBF")).error(),
            "HBF data too short");
}

TEST(Hbf, ErrorTexts) {
  EXPECT_EQ(HbfError::io("disk gone").to_string(), "I/O error: disk gone");
  EXPECT_EQ(HbfError::invalid_tag(0x0a).to_string(), "invalid type tag: 0x0a");
  EXPECT_EQ(HbfError::message("x y").to_string(), "x y");
  // An empty second field gives the "incomplete" wording seen in the cut-sequence cases. A byte
  // count there gives "invalid utf-8 sequence of N bytes" instead.
  EXPECT_EQ(HbfError::utf8({3, std::nullopt}).to_string(),
            "UTF-8 error: incomplete utf-8 byte sequence from index 3");
}

}  // namespace
