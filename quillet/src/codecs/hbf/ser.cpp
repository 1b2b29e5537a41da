// The HBF writer.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>

#include "quillet/codecs/hbf.hpp"

namespace quillet::codecs::hbf {

namespace {

// Copies `n` bytes; short copies (most names and texts) stay inline as two
// overlapping fixed-size moves instead of a library call.
inline void copy_bytes(std::uint8_t* dst, const char* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i]);
  } else {
    std::memcpy(dst, src, n);
  }
}

// Appends to a byte vector through a cursor: the vector is grown ahead in
// large steps and trimmed to the bytes written when the cursor is done, so
// each write is a bounds check and a copy.
class Out {
 public:
  explicit Out(Bytes& v) : v_(v), n_(v.size()) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { v_.resize(n_); }

  void u8(std::uint8_t b) {
    room(1);
    v_[n_++] = b;
  }
  template <class T>
  void le(T v) {
    if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
    room(sizeof(T));
    std::memcpy(v_.data() + n_, &v, sizeof(T));
    n_ += sizeof(T);
  }
  void varint(std::uint64_t v) {
    room(10);
    while (v >= 0x80) {
      v_[n_++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    v_[n_++] = static_cast<std::uint8_t>(v);
  }
  void str(std::string_view s) {
    varint(s.size());
    room(s.size());
    copy_bytes(v_.data() + n_, s.data(), s.size());
    n_ += s.size();
  }
  void opt_str(const std::optional<std::string>& s) {
    if (!s) {
      u8(0);
      return;
    }
    u8(1);
    str(*s);
  }
  void kind(const kinds::Kind& k);
  void dict(const data::HDict& d) {
    varint(d.size());
    for (const auto& [name, val] : d.iter()) {
      str(name);
      kind(val);
    }
  }
  void col(const data::HCol& c) {
    str(c.name);
    dict(c.meta);
  }
  void grid(const data::HGrid& g) {
    dict(g.meta);
    varint(g.cols.size());
    for (const auto& c : g.cols) col(c);
    varint(g.rows.size());
    for (const auto& r : g.rows) dict(r);
  }

 private:
  void room(std::size_t k) {
    if (v_.size() - n_ < k) grow(k);
  }
  void grow(std::size_t k) {
    // Headroom in proportion to what is written, within the capacity already
    // there when it suffices (the vector doubles on its own otherwise).
    const std::size_t need = n_ + k;
    std::size_t want = need + std::max<std::size_t>(need / 2, 4096);
    if (v_.capacity() >= need) want = std::min(want, v_.capacity());
    v_.resize(want);
  }

  Bytes& v_;
  std::size_t n_;
  std::uint32_t level_ = 0;
  bool too_deep_ = false;

 public:
  bool too_deep() const { return too_deep_; }
};

constexpr std::string_view kTooDeepToWrite = "value nested too deeply to be written";

void Out::kind(const kinds::Kind& k) {
  using namespace kinds;
  // Every value is one level, as the reader counts them; past the reader's
  // limit nothing more is written and the write fails.
  if (level_ >= kMaxNesting) {
    too_deep_ = true;
    u8(0);
    return;
  }
  struct Level {
    std::uint32_t& l;
    explicit Level(std::uint32_t& x) : l(x) { ++l; }
    ~Level() { --l; }
  } level(level_);
  u8(static_cast<std::uint8_t>(k.index()));
  switch (k.tag()) {
    case Tag::Null:
    case Tag::Marker:
    case Tag::NA:
    case Tag::Remove:
      return;
    case Tag::Bool:
      u8(*std::get_if<bool>(&k.variant()) ? 1 : 0);
      return;
    case Tag::Number: {
      const auto& n = *std::get_if<Number>(&k.variant());
      le(std::bit_cast<std::uint64_t>(n.val));
      opt_str(n.unit);
      return;
    }
    case Tag::Str:
      str(*std::get_if<std::string>(&k.variant()));
      return;
    case Tag::Ref: {
      const auto& r = *std::get_if<HRef>(&k.variant());
      str(r.val);
      opt_str(r.dis);
      return;
    }
    case Tag::Uri:
      str(std::get_if<Uri>(&k.variant())->val);
      return;
    case Tag::Symbol:
      str(std::get_if<Symbol>(&k.variant())->val);
      return;
    case Tag::Date:
      le(static_cast<std::uint32_t>(
          static_cast<std::int32_t>(std::get_if<Date>(&k.variant())->days_since_epoch() + kEpochDayNumber)));
      return;
    case Tag::Time: {
      const auto& t = *std::get_if<Time>(&k.variant());
      le(t.secs);
      le(t.nanos % 1'000'000'000u);
      return;
    }
    case Tag::DateTime: {
      const auto& dt = *std::get_if<HDateTime>(&k.variant());
      // Whole milliseconds; the seconds are already floored, so dropping the
      // sub-millisecond part rounds towards earlier for negative instants too.
      const std::int64_t millis =
          dt.dt.utc_secs * 1000 + static_cast<std::int64_t>(dt.dt.nanos / 1'000'000u);
      le(static_cast<std::uint64_t>(millis));
      le(static_cast<std::uint32_t>(dt.dt.offset));
      str(dt.tz_name);
      return;
    }
    case Tag::Coord: {
      const auto& c = *std::get_if<Coord>(&k.variant());
      le(std::bit_cast<std::uint64_t>(c.lat));
      le(std::bit_cast<std::uint64_t>(c.lng));
      return;
    }
    case Tag::XStr: {
      const auto& x = *std::get_if<XStr>(&k.variant());
      str(x.type_name);
      str(x.val);
      return;
    }
    case Tag::List: {
      const auto& l = *std::get_if<List>(&k.variant());
      varint(l.size());
      for (const auto& item : l) kind(item);
      return;
    }
    case Tag::Dict:
      dict(*k.dict());
      return;
    case Tag::Grid:
      grid(*k.grid());
      return;
  }
}

constexpr std::uint8_t kMagic[4] = {0x48, 0x42, 0x46, 0x01};

}  // namespace

namespace {
template <class T>
void append_le(Bytes& out, T v) {
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}
}  // namespace

void write_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void write_u32(Bytes& out, std::uint32_t v) { append_le(out, v); }
void write_i32(Bytes& out, std::int32_t v) { append_le(out, static_cast<std::uint32_t>(v)); }
void write_i64(Bytes& out, std::int64_t v) { append_le(out, static_cast<std::uint64_t>(v)); }
void write_f64(Bytes& out, double v) { append_le(out, std::bit_cast<std::uint64_t>(v)); }
void write_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void write_str(Bytes& out, std::string_view s) {
  write_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
void write_opt_str(Bytes& out, const std::optional<std::string>& s) {
  if (!s) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  write_str(out, *s);
}
void write_kind(Bytes& out, const kinds::Kind& k) { Out(out).kind(k); }
void write_dict(Bytes& out, const data::HDict& d) { Out(out).dict(d); }
void write_col(Bytes& out, const data::HCol& c) { Out(out).col(c); }
void write_grid(Bytes& out, const data::HGrid& g) { Out(out).grid(g); }

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Payloads are written into a per-thread buffer and compressed from there,
// so that repeated encoding does not map fresh memory each time; a buffer
// grown past this size is released after use.
constexpr std::size_t kKeptWriteScratch = std::size_t{32} << 20;

}  // namespace

HbfResult<Bytes> encode_grid(const data::HGrid& grid) {
  thread_local Bytes scratch;
  struct Release {
    ~Release() {
      if (scratch.capacity() > kKeptWriteScratch) Bytes().swap(scratch);
    }
  } release;
  scratch.clear();
  {
    // Room for the usual size of the rows' entries, so that the buffer is
    // rarely grown while writing.
    std::size_t entries = grid.meta.size();
    for (const auto& r : grid.rows) entries += r.size();
    scratch.reserve(64 + grid.cols.size() * 16 + grid.rows.size() * 2 + entries * 16);
    Out o(scratch);
    for (const std::uint8_t b : kMagic) o.u8(b);
    o.u8(0);
    o.grid(grid);
    if (o.too_deep()) return std::unexpected(HbfError::message(std::string(kTooDeepToWrite)));
  }
  const std::size_t payload_size = scratch.size() - 5;
  if (payload_size < kCompressThreshold) return Bytes(scratch.begin(), scratch.end());

  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return std::unexpected(HbfError::message("compression failed: out of memory"));
  const std::size_t bound = ZSTD_compressBound(payload_size);
  auto tmp = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  const std::size_t n = ZSTD_compressCCtx(cctx.get(), tmp.get(), bound, scratch.data() + 5,
                                          payload_size, kCompressionLevel);
  if (ZSTD_isError(n)) {
    return std::unexpected(
        HbfError::message(fmt::format("compression failed: {}", ZSTD_getErrorName(n))));
  }
  if (n >= payload_size) return Bytes(scratch.begin(), scratch.end());  // stored raw
  Bytes out(5 + n);
  std::memcpy(out.data(), kMagic, 4);
  out[4] = 0x01;
  std::memcpy(out.data() + 5, tmp.get(), n);
  return out;
}

HbfResult<Bytes> encode_dict(const data::HDict& dict) {
  Bytes out;
  out.reserve(5 + 16 + dict.size() * 16);
  {
    Out o(out);
    for (const std::uint8_t b : kMagic) o.u8(b);
    o.u8(0);
    o.dict(dict);
    if (o.too_deep()) return std::unexpected(HbfError::message(std::string(kTooDeepToWrite)));
  }
  return out;
}

}  // namespace quillet::codecs::hbf
