// Raw deflate (no zlib or gzip wrapper) from outside, as WebSocket messages
// carry it, inflated with an upper bound on the output.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quillet::util {

// Inflates `bytes` in 32 KiB steps; output past `cap` bytes is cut off
// without an error (the rest is never inflated). Fails on corrupt or
// truncated data and on output that is not valid UTF-8.
std::expected<std::string, std::string> inflate_raw_utf8(std::string_view bytes, std::size_t cap);

}  // namespace quillet::util
