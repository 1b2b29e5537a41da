// HBF: the compact binary form of a grid (and of a single dict).
//
// A byte string is a five-byte header ("HBF", version 1, flags) followed by
// the payload; flags bit 0 marks a zstd-compressed payload.  Values are a
// type tag (the Kind index) followed by the kind's payload; counts and text
// lengths are unsigned LEB128 varints, fixed-width numbers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/kinds/kind.hpp"

namespace quillet::codecs::hbf {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace error {

// A UTF-8 validation failure: the length of the valid prefix, and the length
// of the bad sequence (none when the text ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string to_string() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Checks that `s` is UTF-8; on failure describes the first bad sequence.
std::optional<Utf8Error> validate_utf8(std::string_view s);

struct HbfError {
  enum class Type { Io, UnexpectedEof, InvalidTag, InvalidMagic, Utf8, Message };

  Type type = Type::Message;
  std::string text;          // Io: the I/O error text; Message: the message
  std::uint8_t tag = 0;      // InvalidTag
  Utf8Error utf8_error;      // Utf8

  static HbfError io(std::string what) { return {Type::Io, std::move(what), 0, {}}; }
  static HbfError unexpected_eof() { return {Type::UnexpectedEof, {}, 0, {}}; }
  static HbfError invalid_tag(std::uint8_t t) { return {Type::InvalidTag, {}, t, {}}; }
  static HbfError invalid_magic() { return {Type::InvalidMagic, {}, 0, {}}; }
  static HbfError utf8(Utf8Error e) { return {Type::Utf8, {}, 0, e}; }
  static HbfError message(std::string msg) { return {Type::Message, std::move(msg), 0, {}}; }

  // "I/O error: {}", "unexpected end of input", "invalid type tag: 0x{:02x}",
  // "invalid HBF magic header", "UTF-8 error: {}", or the message itself.
  std::string to_string() const;
  friend bool operator==(const HbfError&, const HbfError&) = default;
};

}  // namespace error

using error::HbfError;
using error::Utf8Error;

template <class T>
using HbfResult = std::expected<T, HbfError>;

// Limits applied while reading (the writer has none).
inline constexpr std::uint64_t kMaxListItems = 1'000'000;
inline constexpr std::uint64_t kMaxDictEntries = 1'000'000;
inline constexpr std::uint64_t kMaxColumns = 10'000;
inline constexpr std::uint64_t kMaxRows = 10'000'000;
inline constexpr std::uint32_t kMaxNesting = 100;
inline constexpr std::size_t kMaxDecompressed = 536'870'912;
// Payloads from this size on are offered to zstd.
inline constexpr std::size_t kCompressThreshold = 256;
inline constexpr int kCompressionLevel = 3;
// Day number of 1970-01-01 when 0001-01-01 is day 1.
inline constexpr std::int64_t kEpochDayNumber = 719'163;

// ---- whole byte strings ----------------------------------------------------

HbfResult<Bytes> encode_grid(const data::HGrid& grid);
HbfResult<data::HGrid> decode_grid(ByteView bytes);
// Never fails; the result type matches the other operations.
HbfResult<Bytes> encode_dict(const data::HDict& dict);
HbfResult<data::HDict> decode_dict(ByteView bytes);

inline HbfResult<data::HGrid> decode_grid(std::string_view bytes) {
  return decode_grid(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
inline HbfResult<data::HDict> decode_dict(std::string_view bytes) {
  return decode_dict(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// ---- varints -----------------------------------------------------------------

// Reads one varint at `pos` and moves `pos` behind it.
HbfResult<std::uint64_t> decode_varint(ByteView data, std::size_t& pos);

// ---- writer: each appends to `out` -------------------------------------------

void write_u8(Bytes& out, std::uint8_t v);
void write_varint(Bytes& out, std::uint64_t v);
void write_u32(Bytes& out, std::uint32_t v);
void write_i32(Bytes& out, std::int32_t v);
void write_i64(Bytes& out, std::int64_t v);
void write_f64(Bytes& out, double v);
void write_str(Bytes& out, std::string_view s);
void write_opt_str(Bytes& out, const std::optional<std::string>& s);
void write_kind(Bytes& out, const kinds::Kind& k);
void write_dict(Bytes& out, const data::HDict& d);
void write_col(Bytes& out, const data::HCol& c);
void write_grid(Bytes& out, const data::HGrid& g);

// ---- reader --------------------------------------------------------------------

// Reads values from a payload.  Every count is checked against its limit
// before anything it counts is read, and no memory is reserved beyond what
// the remaining bytes could actually fill.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  HbfResult<kinds::Kind> read_kind();
  HbfResult<data::HGrid> read_grid();
  HbfResult<data::HDict> read_dict();
  HbfResult<std::string> read_str();
  HbfResult<std::optional<std::string>> read_opt_str();
  HbfResult<double> read_f64();
  HbfResult<std::int32_t> read_i32();
  HbfResult<std::int64_t> read_i64();
  HbfResult<std::uint32_t> read_u32();
  HbfResult<std::uint8_t> read_u8();
  HbfResult<std::uint64_t> read_varint();

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::uint32_t level() const { return level_; }

 private:
  // The reading core fills values in place and reports failure by returning
  // false with the error left in err_; the public operations wrap it.
  bool value_into(kinds::Kind& out);
  bool payload_into(std::uint8_t tag, kinds::Kind& out);
  bool dict_into(data::HDict& out);
  bool grid_into(data::HGrid& out);
  bool list_into(kinds::List& out);
  bool str_into(std::string& out);
  bool opt_str_into(std::optional<std::string>& out);
  bool str_view(std::string_view& out);
  bool count(std::uint64_t& out);
  bool eof();
  bool fail(std::string msg);
  // How many items to reserve for a container of `count` items of at least
  // `min_item_bytes` each.
  std::size_t reserve_hint(std::uint64_t count, std::size_t min_item_bytes) const;

  ByteView data_;
  std::size_t pos_ = 0;
  std::uint32_t level_ = 0;
  HbfError err_;
};

namespace detail {
// Decompresses one or more zstd frames into `out`, whose size may exceed the
// result (its spare room is reused by later calls), and returns the number of
// bytes produced; fails once the output passes `cap` bytes ("decompressed
// payload too large: {} bytes" with the size reached).
HbfResult<std::size_t> decompress_into(ByteView compressed, std::size_t cap, Bytes& out);
// The same into a fresh vector of exactly the decompressed size.
HbfResult<Bytes> decompress_bounded(ByteView compressed, std::size_t cap);
}  // namespace detail

}  // namespace quillet::codecs::hbf
