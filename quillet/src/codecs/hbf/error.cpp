// HbfError display texts and the UTF-8 check with its error description.
#include <cstring>

#include <fmt/format.h>

#include "quillet/codecs/hbf.hpp"

namespace quillet::codecs::hbf::error {

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string HbfError::to_string() const {
  switch (type) {
    case Type::Io:
      return fmt::format("I/O error: {}", text);
    case Type::UnexpectedEof:
      return "unexpected end of input";
    case Type::InvalidTag:
      return fmt::format("invalid type tag: 0x{:02x}", tag);
    case Type::InvalidMagic:
      return "invalid HBF magic header";
    case Type::Utf8:
      return fmt::format("UTF-8 error: {}", utf8_error.to_string());
    case Type::Message:
      return text;
  }
  return text;
}

namespace {

// Width of the sequence that a lead byte starts; 0 for bytes that never lead.
inline unsigned lead_width(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

inline bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The bad sequence's length is the longest prefix of it that could still
// have begun a valid character (1 to 3); a text that ends inside a
// character is "incomplete".
std::optional<Utf8Error> validate_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto bad = [&](std::optional<std::uint8_t> len) { return Utf8Error{start, len}; };
    const unsigned w = lead_width(first);
    if (w == 0) return bad(1);
    if (i + 1 >= n) return bad(std::nullopt);
    const std::uint8_t second = s[i + 1];
    if (w == 2) {
      if (!is_cont(second)) return bad(1);
      i += 2;
      continue;
    }
    if (w == 3) {
      bool ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                (first >= 0xE1 && first <= 0xEC && is_cont(second)) ||
                (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                (first >= 0xEE && is_cont(second));
      if (!ok) return bad(1);
      if (i + 2 >= n) return bad(std::nullopt);
      if (!is_cont(s[i + 2])) return bad(2);
      i += 3;
      continue;
    }
    bool ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
              (first >= 0xF1 && first <= 0xF3 && is_cont(second)) ||
              (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    if (!ok) return bad(1);
    if (i + 2 >= n) return bad(std::nullopt);
    if (!is_cont(s[i + 2])) return bad(2);
    if (i + 3 >= n) return bad(std::nullopt);
    if (!is_cont(s[i + 3])) return bad(3);
    i += 4;
  }
  return std::nullopt;
}

}  // namespace quillet::codecs::hbf::error
