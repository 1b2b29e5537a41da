// The text-codec interface, the codec registry and the shared codec error.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quillet/kinds/kind.hpp"

namespace quillet::codecs {

using data::HCol;
using data::HDict;
using data::HGrid;
using kinds::Kind;

struct CodecError {
  enum class Type { Parse, Encoding, UnsupportedKind };
  Type type = Type::Parse;
  std::string message;
  size_t pos = 0;  // byte position, Parse only

  static CodecError parse(std::string msg, size_t pos) {
    return CodecError{Type::Parse, std::move(msg), pos};
  }
  static CodecError encoding(std::string msg) {
    return CodecError{Type::Encoding, std::move(msg), 0};
  }
  static CodecError unsupported_kind() { return CodecError{Type::UnsupportedKind, {}, 0}; }

  // "parse error at position {}: {}", "encoding error: {}",
  // "unsupported kind for this codec".
  std::string to_string() const;
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

class Codec {
 public:
  virtual ~Codec() = default;
  virtual std::string_view mime_type() const = 0;
  virtual CodecResult<std::string> encode_grid(const HGrid& grid) const = 0;
  virtual CodecResult<HGrid> decode_grid(std::string_view text) const = 0;
  virtual CodecResult<std::string> encode_scalar(const Kind& val) const = 0;
  virtual CodecResult<Kind> decode_scalar(std::string_view text) const = 0;
  // The first piece of a streamed grid; by default the whole grid.
  virtual CodecResult<std::string> encode_grid_header(const HGrid& grid) const {
    return encode_grid(grid);
  }
  // The piece of one row of a streamed grid; by default empty.
  virtual CodecResult<std::string> encode_grid_row(std::span<const HCol> cols,
                                                   const HDict& row) const {
    (void)cols;
    (void)row;
    return std::string();
  }
};

// The codec whose MIME type is exactly `mime` (byte for byte), or nullptr.
const Codec* codec_for(std::string_view mime);

}  // namespace quillet::codecs
