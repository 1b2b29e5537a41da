// Trimming of Unicode white space (the White_Space property) over UTF-8
// bytes, without decoding: every white space character is matched by its
// exact byte sequence, so invalid UTF-8 is simply not white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillet::codecs::trio::detail {

// Length of the white space character that starts at `i`, or 0.
inline size_t ws_len_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const size_t n = s.size() - i;
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0xC2) return 0;
  if (c == 0xC2) return n >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  const unsigned char c1 = b(i + 1), c2 = b(i + 2);
  switch (c) {
    case 0xE1:  // U+1680
      return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
    case 0xE2:
      if (c1 == 0x80) {  // U+2000..200A, U+2028, U+2029, U+202F
        return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
      }
      return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white space character that ends just before `end`, or 0.
inline size_t ws_len_before(std::string_view s, size_t end) {
  const unsigned char c = static_cast<unsigned char>(s[end - 1]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  if (end >= 2 && ws_len_at(s, end - 2) == 2) return 2;
  if (end >= 3 && ws_len_at(s, end - 3) == 3) return 3;
  return 0;
}

inline std::string_view trim_ws(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t n = ws_len_at(s.substr(0, e), b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    const size_t n = ws_len_before(s, e);
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace quillet::codecs::trio::detail

#include "quillet/kinds/kind.hpp"

namespace quillet::codecs::trio::detail {

// Calls f(name, value) for every tag of the dict in ascending byte order of
// the names.  The dict normally keeps its entries in that order already; the
// sorted copy is only made when it does not.
template <class F>
bool for_each_sorted(const data::HDict& d, F&& f) {
  bool sorted = true;
  const std::string* prev = nullptr;
  for (const auto& e : d) {
    if (prev && !(*prev < e.first)) {
      sorted = false;
      break;
    }
    prev = &e.first;
  }
  if (sorted) {
    for (const auto& e : d) {
      if (!f(e.first, e.second)) return false;
    }
    return true;
  }
  for (const auto& [name, val] : d.sorted_iter()) {
    if (!f(*name, *val)) return false;
  }
  return true;
}

}  // namespace quillet::codecs::trio::detail
