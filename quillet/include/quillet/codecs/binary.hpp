// The binary grid entry points used by the server and the client: HBF bytes
// in and out, with failures as their display text.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/codecs/hbf.hpp"

namespace quillet::codecs {

// MIME type of the binary grid format.
inline constexpr std::string_view kBinaryMimeType = "application/x-haystack-binary";

std::expected<std::vector<std::uint8_t>, std::string> encode_grid_binary(const data::HGrid& grid);
std::expected<data::HGrid, std::string> decode_grid_binary(std::span<const std::uint8_t> bytes);
std::expected<data::HGrid, std::string> decode_grid_binary(std::string_view bytes);

}  // namespace quillet::codecs
