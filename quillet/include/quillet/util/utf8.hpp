// UTF-8 helpers shared by the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::util {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view s);
// Offset of the first invalid byte, or none when the text is valid.
std::optional<size_t> first_invalid_utf8(std::string_view s);

// Decodes one code point at `pos`; returns the code point and its length in
// bytes, or none at an invalid sequence or the end of the text.
struct CodePoint {
  char32_t cp;
  size_t len;
};
std::optional<CodePoint> decode_utf8(std::string_view s, size_t pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace quillet::util
