// Unsigned LEB128 varints (the writer is in ser.cpp).
#include "quillet/codecs/hbf.hpp"

namespace quillet::codecs::hbf {

HbfResult<std::uint64_t> decode_varint(ByteView data, std::size_t& pos) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= data.size()) return std::unexpected(HbfError::unexpected_eof());
    const std::uint8_t b = data[pos++];
    if (i == 9) {
      // Only bit 63 is left for the tenth byte.
      if (b & 0x80) return std::unexpected(HbfError::message("varint too long"));
      return v | (static_cast<std::uint64_t>(b & 0x01) << 63);
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;  // not reached
}

}  // namespace quillet::codecs::hbf
