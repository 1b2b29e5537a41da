// The binary grid entry points of the codecs module.
#include "quillet/codecs/binary.hpp"

namespace quillet::codecs {

std::expected<std::vector<std::uint8_t>, std::string> encode_grid_binary(const data::HGrid& grid) {
  auto r = hbf::encode_grid(grid);
  // The HBF error is flattened to its text.
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::expected<data::HGrid, std::string> decode_grid_binary(std::span<const std::uint8_t> bytes) {
  auto r = hbf::decode_grid(bytes);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::expected<data::HGrid, std::string> decode_grid_binary(std::string_view bytes) {
  // Reinterprets the characters as bytes in place; no copy is made.
  return decode_grid_binary(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quillet::codecs
