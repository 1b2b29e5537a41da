/*
 * Decodes, checks and encodes UTF-8. decode_utf8 refuses truncated sequences, overlong forms,
 * surrogates and values past U+10FFFF. first_invalid_utf8 uses it to find the offset of the first
 * bad sequence, and append_utf8 encodes a code point as one to four bytes.
 */
#include "quillet/util/utf8.hpp"

#include <simdjson.h>

namespace quillet::util {

std::optional<CodePoint> decode_utf8(std::string_view s, size_t pos) {
  if (pos >= s.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  const unsigned char c = p[0];
  if (c < 0x80) return CodePoint{c, 1};
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 can only encode overlong forms, and 0x80 to 0xBF are continuation
  // bytes, so both fall through to rejection. C3 A9 gives U+00E9 with length 2.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return std::nullopt;
    return CodePoint{static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return std::nullopt;
    if (c == 0xE0 && p[1] < 0xA0) return std::nullopt;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return std::nullopt;  // surrogate
    return CodePoint{static_cast<char32_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return std::nullopt;
    if (c == 0xF0 && p[1] < 0x90) return std::nullopt;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return std::nullopt;  // > U+10FFFF
    return CodePoint{static_cast<char32_t>(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                           ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
                     4};
  }
  // Also reached for lead bytes 0xF5 and above.
  return std::nullopt;
}

std::optional<size_t> first_invalid_utf8(std::string_view s) {
  // Long texts are checked whole by the vectorised validator first (the same
  // rules as decode_utf8); only a bad one is walked to find the offset.
  if (s.size() >= 256 && simdjson::validate_utf8(s.data(), s.size())) return std::nullopt;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // Any byte with its high bit set stops the ASCII skip and is decoded in full below.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto cp = decode_utf8(s, i);
    // The offset returned is that of the lead byte of the bad sequence.
    if (!cp) return i;
    i += cp->len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

// 0xE9 becomes C3 A9 and U+20AC becomes E2 82 AC. The input is not range-checked here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quillet::util
