// The HBF reader.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "quillet/codecs/hbf.hpp"
#include "quillet/util/civil.hpp"
#include "quillet/util/zstd_bounded.hpp"

namespace quillet::codecs::hbf {

using data::HCol;
using data::HDict;
using data::HGrid;
using kinds::Kind;

namespace {

inline std::unexpected<HbfError> failure(std::string msg) {
  return std::unexpected(HbfError::message(std::move(msg)));
}

// Copies through memcpy, so `p` needs no alignment; on a big-endian host the value is
// byte-swapped.
template <class T>
inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  return v;
}

// Containers nested inside values reserve at most this many items up front;
// beyond it they grow as their items are actually read.  Without the cap a
// stack of nested containers, each claiming a huge count, would reserve the
// remaining input size once per level.
constexpr std::size_t kNestedReserveCap = 1024;

// Most names and texts are short ASCII; this check stays inline.
inline bool is_ascii(std::string_view s) {
  // ORs the text eight bytes at a time; any byte with its top bit set makes the text non-ASCII.
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t n = s.size();
  std::uint64_t acc = 0;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
    p += 8;
    n -= 8;
  }
  std::uint8_t tail = 0;
  while (n--) tail |= *p++;
  return ((acc & 0x8080808080808080ULL) | (tail & 0x80)) == 0;
}

// Whether a day count since 1970-01-01 has a date: the days of the years
// that dates reach, one range (a civil year only grows with the day count).
inline bool date_in_range(std::int64_t days) {
  // Both bounds are computed once, on first use.
  static const std::int64_t lo = kinds::Date{kinds::Date::kMinYear, 1, 1}.days_since_epoch();
  static const std::int64_t hi = kinds::Date{kinds::Date::kMaxYear, 12, 31}.days_since_epoch();
  return days >= lo && days <= hi;
}

inline bool has_magic(ByteView b) {
  // Reads four bytes; every caller checks the length first.
  return b[0] == 0x48 && b[1] == 0x42 && b[2] == 0x46 && b[3] == 0x01;
}

}  // namespace

// Never reserves more items than the bytes left could hold at min_item_bytes each. A claimed count
// of 10^9 with 100 bytes left and 2 bytes per item reserves 50. Inside a value (level_ > 0) the
// result is also capped at kNestedReserveCap.
std::size_t Reader::reserve_hint(std::uint64_t count, std::size_t min_item_bytes) const {
  std::uint64_t n = std::min<std::uint64_t>(count, remaining() / min_item_bytes);
  if (level_ > 0) n = std::min<std::uint64_t>(n, kNestedReserveCap);
  return static_cast<std::size_t>(n);
}

// ---- the reading core ---------------------------------------------------------
// The small readers below run once or more per value: they are inlined into
// the value and dict readers of this file, their only callers.

bool Reader::eof() {
  // Both helpers record the error and return false, so a failing reader can `return eof();` or
  // `return fail(...)` in one step.
  err_ = HbfError::unexpected_eof();
  return false;
}

bool Reader::fail(std::string msg) {
  err_ = HbfError::message(std::move(msg));
  return false;
}

[[gnu::always_inline]] inline bool Reader::count(std::uint64_t& out) {
  // One-byte varints are by far the most common (counts and short texts).
  if (pos_ < data_.size() && data_[pos_] < 0x80) {
    out = data_[pos_++];
    return true;
  }
  auto v = decode_varint(data_, pos_);
  if (!v) {
    err_ = std::move(v.error());
    return false;
  }
  out = *v;
  return true;
}

[[gnu::always_inline]] inline bool Reader::str_view(std::string_view& out) {
  std::uint64_t len;
  if (!count(len)) return false;
  // The length is checked against the remaining input before a view is formed.
  if (len > remaining()) return eof();
  const std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_),
                           static_cast<std::size_t>(len));
  // Full UTF-8 validation runs only when some byte has its top bit set.
  if (!is_ascii(s)) {
    if (auto bad = error::validate_utf8(s)) {
      err_ = HbfError::utf8(*bad);
      return false;
    }
  }
  pos_ += s.size();
  // The view points into the input buffer and is valid only while that buffer lives.
  out = s;
  return true;
}

[[gnu::always_inline]] inline bool Reader::str_into(std::string& out) {
  std::string_view v;
  if (!str_view(v)) return false;
  out.assign(v);
  return true;
}

[[gnu::always_inline]] inline bool Reader::opt_str_into(std::optional<std::string>& out) {
  if (pos_ >= data_.size()) return eof();
  // Flag 0 means absent and flag 1 means a string follows; any other value, such as 0x02, fails.
  const std::uint8_t flag = data_[pos_++];
  if (flag == 0) {
    out.reset();
    return true;
  }
  if (flag != 1) return fail(fmt::format("invalid optional flag: 0x{:02x}", flag));
  std::string_view v;
  if (!str_view(v)) return false;
  out.emplace(v);
  return true;
}

bool Reader::value_into(Kind& out) {
  // level_ is raised on entry and lowered on every exit path, so it stays balanced, and recursion
  // through lists, dicts and grids stops at kMaxNesting.
  if (++level_ > kMaxNesting) {
    --level_;
    return fail("maximum nesting depth exceeded");
  }
  if (pos_ >= data_.size()) {
    --level_;
    return eof();
  }
  const std::uint8_t tag = data_[pos_++];
  const bool ok = payload_into(tag, out);
  --level_;
  return ok;
}

bool Reader::payload_into(std::uint8_t tag, Kind& out) {
  using namespace kinds;
  // `p` and `left` describe the bytes after the tag; each fixed-size case checks `left` before
  // reading and then advances pos_ itself.
  const std::uint8_t* p = data_.data() + pos_;
  const std::size_t left = remaining();
  switch (static_cast<Tag>(tag)) {
    case Tag::Null:
      out.emplace<Null>();
      return true;
    case Tag::Marker:
      out.emplace<Marker>();
      return true;
    case Tag::NA:
      out.emplace<NA>();
      return true;
    case Tag::Remove:
      out.emplace<Remove>();
      return true;
    case Tag::Bool:
      if (left < 1) return eof();
      out.emplace<bool>(*p != 0);
      pos_ += 1;
      return true;
    case Tag::Number: {
      if (left < 8) return eof();
      auto& n = out.emplace<Number>();
      n.val = std::bit_cast<double>(load_le<std::uint64_t>(p));
      pos_ += 8;
      return opt_str_into(n.unit);
    }
    case Tag::Str: {
      std::string_view v;
      if (!str_view(v)) return false;
      out.emplace<std::string>(v);
      return true;
    }
    case Tag::Ref: {
      auto& r = out.emplace<HRef>();
      std::optional<std::string> dis;
      if (!str_into(r.val) || !opt_str_into(dis)) return false;
      r.dis = std::move(dis);
      return true;
    }
    case Tag::Uri:
      return str_into(out.emplace<Uri>().val);
    case Tag::Symbol:
      return str_into(out.emplace<Symbol>().val);
    case Tag::Date: {
      if (left < 4) return eof();
      const auto days = static_cast<std::int32_t>(load_le<std::uint32_t>(p));
      pos_ += 4;
      // The stored day number is offset by kEpochDayNumber from days since the epoch; a day
      // outside the supported dates fails.
      auto d = Date::from_days_since_epoch(static_cast<std::int64_t>(days) - kEpochDayNumber);
      if (!d) return fail(fmt::format("invalid date days: {}", days));
      out.emplace<Date>(*d);
      return true;
    }
    case Tag::Time: {
      if (left < 8) return eof();
      const auto secs = load_le<std::uint32_t>(p);
      const auto nanos = load_le<std::uint32_t>(p + 4);
      pos_ += 8;
      // A nanosecond part of one second or more is accepted only in the last second of a minute.
      // 86,399 s with 1.5e9 ns passes, and 86,398 s with the same nanoseconds fails.
      const bool ok = secs < 86'400 && nanos < 2'000'000'000u &&
                      (nanos < 1'000'000'000u || secs % 60 == 59);
      if (!ok) return fail("invalid time");
      out.emplace<Time>(Time{secs, nanos});
      return true;
    }
    case Tag::DateTime: {
      if (left < 12) return eof();
      const auto millis = static_cast<std::int64_t>(load_le<std::uint64_t>(p));
      const auto offset = static_cast<std::int32_t>(load_le<std::uint32_t>(p + 8));
      pos_ += 12;
      std::string_view tz;
      if (!str_view(tz)) return false;
      // The offset must stay within one day either side of UTC. The time-zone name has been read
      // by this point.
      if (offset < -86'399 || offset > 86'399) return fail("invalid tz offset");
      // Floor division keeps nanoseconds non-negative for times before the epoch. A millis of -1
      // gives secs -1 and nanos 999,000,000.
      const std::int64_t secs = util::floor_div(millis, 1000);
      if (!date_in_range(util::floor_div(secs, 86'400))) return fail("invalid datetime millis");
      auto& h = out.emplace<HDateTime>();
      h.dt.utc_secs = secs;
      h.dt.nanos = static_cast<std::uint32_t>(util::floor_mod(millis, 1000) * 1'000'000);
      h.dt.offset = offset;
      h.tz_name.assign(tz);
      return true;
    }
    case Tag::Coord: {
      if (left < 16) return eof();
      out.emplace<Coord>(Coord{std::bit_cast<double>(load_le<std::uint64_t>(p)),
                               std::bit_cast<double>(load_le<std::uint64_t>(p + 8))});
      pos_ += 16;
      return true;
    }
    case Tag::XStr: {
      auto& x = out.emplace<XStr>();
      // The type name is read before the value.
      return str_into(x.type_name.text()) && str_into(x.val);
    }
    case Tag::List:
      return list_into(out.emplace<List>());
    case Tag::Dict:
      return dict_into(*out.emplace<Box<HDict>>());
    case Tag::Grid:
      return grid_into(*out.emplace<Box<HGrid>>());
  }
  // Reached for any tag byte that matches no enumerator.
  err_ = HbfError::invalid_tag(tag);
  return false;
}

bool Reader::list_into(kinds::List& out) {
  std::uint64_t n;
  if (!count(n)) return false;
  if (n > kMaxListItems) return fail(fmt::format("list too large: {}", n));
  // At least one byte per item (its tag) bounds the reservation.
  out.reserve(reserve_hint(n, 1));  // a tag byte
  for (std::uint64_t i = 0; i < n; ++i) {
    out.emplace_back();
    if (!value_into(out.back())) return false;
  }
  return true;
}

bool Reader::dict_into(HDict& out) {
  std::uint64_t n;
  if (!count(n)) return false;
  if (n > kMaxDictEntries) return fail(fmt::format("dict too large: {}", n));
  const std::size_t hint = reserve_hint(n, 2);  // a name length and a tag at least
  // Names may come in any order and may repeat (the later value wins);
  // from_entries keeps writers' ascending order without sorting.
  std::vector<HDict::Entry> entries;
  entries.reserve(hint);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string_view name;
    if (!str_view(name)) return false;
    auto& e = entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                                   std::forward_as_tuple());
    if (!value_into(e.second)) return false;
  }
  // The collected entries replace `out` as a whole, and only after every entry has been read.
  out = HDict::from_entries(std::move(entries));
  return true;
}

bool Reader::grid_into(HGrid& out) {
  // A grid is its meta dict, then a column count, then each column's name and meta dict, then a
  // row count, then one dict per row.
  if (!dict_into(out.meta)) return false;

  std::uint64_t ncols;
  if (!count(ncols)) return false;
  if (ncols > kMaxColumns) return fail(fmt::format("too many columns: {}", ncols));
  // A top-level grid has level_ 0, so its reservations are bounded only by the bytes left; grids
  // nested in values are also capped.
  out.cols.reserve(reserve_hint(ncols, 2));  // a name length and a meta count
  for (std::uint64_t i = 0; i < ncols; ++i) {
    auto& c = out.cols.emplace_back();
    if (!str_into(c.name) || !dict_into(c.meta)) return false;
  }

  std::uint64_t nrows;
  if (!count(nrows)) return false;
  if (nrows > kMaxRows) return fail(fmt::format("too many rows: {}", nrows));
  out.rows.reserve(reserve_hint(nrows, 1));  // an entry count
  for (std::uint64_t i = 0; i < nrows; ++i) {
    if (!dict_into(out.rows.emplace_back())) return false;
  }
  return true;
}

// ---- public reads ----------------------------------------------------------------

HbfResult<Kind> Reader::read_kind() {
  Kind k;
  // The error recorded by the failing reader is moved out, which leaves err_ in a moved-from
  // state.
  if (!value_into(k)) return std::unexpected(std::move(err_));
  return k;
}

HbfResult<HDict> Reader::read_dict() {
  HDict d;
  if (!dict_into(d)) return std::unexpected(std::move(err_));
  return d;
}

HbfResult<HGrid> Reader::read_grid() {
  HGrid g;
  if (!grid_into(g)) return std::unexpected(std::move(err_));
  return g;
}

HbfResult<std::string> Reader::read_str() {
  std::string s;
  if (!str_into(s)) return std::unexpected(std::move(err_));
  return s;
}

HbfResult<std::optional<std::string>> Reader::read_opt_str() {
  std::optional<std::string> s;
  if (!opt_str_into(s)) return std::unexpected(std::move(err_));
  return s;
}

HbfResult<std::uint8_t> Reader::read_u8() {
  if (pos_ >= data_.size()) return std::unexpected(HbfError::unexpected_eof());
  return data_[pos_++];
}

HbfResult<std::uint64_t> Reader::read_varint() {
  std::uint64_t v;
  if (!count(v)) return std::unexpected(std::move(err_));
  return v;
}

HbfResult<std::uint32_t> Reader::read_u32() {
  if (remaining() < 4) return std::unexpected(HbfError::unexpected_eof());
  auto v = load_le<std::uint32_t>(data_.data() + pos_);
  pos_ += 4;
  return v;
}

HbfResult<std::int32_t> Reader::read_i32() {
  auto v = read_u32();
  // Reinterprets the 32 bits as two's complement: 0xFFFFFFFF reads as -1.
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

HbfResult<std::int64_t> Reader::read_i64() {
  if (remaining() < 8) return std::unexpected(HbfError::unexpected_eof());
  auto v = load_le<std::uint64_t>(data_.data() + pos_);
  pos_ += 8;
  return static_cast<std::int64_t>(v);
}

HbfResult<double> Reader::read_f64() {
  auto v = read_i64();
  if (!v) return std::unexpected(v.error());
  // The 8 little-endian bytes are taken as the bit pattern of the double.
  return std::bit_cast<double>(*v);
}

namespace detail {

namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One decompression context per thread, reset before each use.
ZSTD_DCtx* thread_dctx() {
  // Created on the first call in each thread and freed when that thread ends.
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

}  // namespace

HbfResult<std::size_t> decompress_into(ByteView compressed, std::size_t cap, Bytes& out) {
  ZSTD_DCtx* ds = thread_dctx();
  // ZSTD_createDCtx returns null when it cannot allocate; that is reported as out of memory.
  if (ds == nullptr) return failure("decompression failed: out of memory");
  // The returned count is the number of bytes produced; `out` may be larger, so callers must use
  // the count, not out.size().
  auto n = util::zstd_decompress_bounded(ds, compressed, cap, out);
  if (n) return *n;
  if (n.error().kind == util::ZstdFailure::Kind::TooLarge)
    return failure(fmt::format("decompressed payload too large: {} bytes", n.error().produced));
  return failure(fmt::format("decompression failed: {}", n.error().message));
}

HbfResult<Bytes> decompress_bounded(ByteView compressed, std::size_t cap) {
  Bytes out;
  auto n = decompress_into(compressed, cap, out);
  if (!n) return std::unexpected(std::move(n.error()));
  // Trimmed to the produced count.
  out.resize(*n);
  return out;
}

}  // namespace detail

namespace {
// Decompressed payloads go through a per-thread buffer, so that repeated
// decoding does not map fresh memory each time; a buffer grown past this
// size is released after use.
constexpr std::size_t kKeptReadScratch = std::size_t{32} << 20;
}  // namespace

HbfResult<HGrid> decode_grid(ByteView bytes) {
  // At least five bytes are required: the four magic bytes and a flags byte. The body after them
  // may be empty.
  if (bytes.size() <= 4) return failure("HBF data too short");
  if (!has_magic(bytes)) return failure("invalid HBF magic header");
  const std::uint8_t flags = bytes[4];
  const ByteView body = bytes.subspan(5);
  // Flag bit 0 marks a zstd-compressed body, which is inflated up to kMaxDecompressed before it is
  // read.
  if (flags & 0x01) {
    thread_local Bytes scratch;
    auto n = detail::decompress_into(body, kMaxDecompressed, scratch);
    // The reader views the scratch buffer, so the grid is read completely before the buffer can be
    // released.
    HbfResult<HGrid> g = n ? Reader(ByteView(scratch.data(), *n)).read_grid()
                           : HbfResult<HGrid>(std::unexpected(std::move(n.error())));
    // Swapping with an empty vector frees the capacity; clearing the vector would keep it.
    if (scratch.size() > kKeptReadScratch) Bytes().swap(scratch);
    return g;
  }
  Reader r(body);
  return r.read_grid();
}

HbfResult<HDict> decode_dict(ByteView bytes) {
  // A short buffer and a wrong header both report invalid magic, unlike decode_grid, which gives
  // two separate messages.
  if (bytes.size() <= 4 || !has_magic(bytes)) return std::unexpected(HbfError::invalid_magic());
  // The flags are not looked at: a dict payload is always raw.
  Reader r(bytes.subspan(std::min<std::size_t>(5, bytes.size())));
  return r.read_dict();
}

}  // namespace quillet::codecs::hbf
