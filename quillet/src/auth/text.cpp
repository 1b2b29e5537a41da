// The text pieces of the login: the error texts, canonical base64, Unicode
// white-space trimming, UTF-8 checking and the unsigned count parser.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>

#include "quillet/auth.hpp"

namespace quillet::auth {

// Does nothing for a null pointer or zero length. OPENSSL_cleanse writes in a way the compiler may
// not drop as a dead store.
void wipe(void* p, size_t n) noexcept {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

std::string AuthError::to_string() const {
  switch (kind) {
    case Kind::InvalidCredentials:
      return "invalid credentials";
    case Kind::InvalidHeader:
      return fmt::format("invalid auth header: {}", detail);
    case Kind::HandshakeFailed:
      return fmt::format("handshake failed: {}", detail);
    case Kind::Base64Decode:
      return fmt::format("base64 decode error: {}", detail);
  }
  // Reached only for a `kind` value outside the enumerators.
  return "invalid credentials";
}

// ---- base64 ----------------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;
constexpr uint8_t kPad = '=';

// Built at compile time. Each byte maps to its 6-bit value, and every other byte, "=" included,
// maps to kInvalid.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

// The symbol is reported as its byte value, not as a character.
std::string invalid_symbol(uint8_t b, size_t at) {
  return fmt::format("Invalid symbol {}, offset {}.", b, at);
}

// Decodes into `out` (any byte vector). Only the canonical form passes: the
// last group of four carries the fill, no symbol follows a "=", and the bits
// the last symbol carries beyond the data are zero.
template <class Vec>
std::expected<Vec, std::string> decode_into(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  // Canonical input always has a length that is a multiple of 4. Other lengths run through the
  // code only so that the error names the offending symbol or the wrong length.
  const size_t rem = len % 4;
  // A lone trailing symbol that is no base64 at all (a newline, say) is
  // reported where it stands.
  if (rem == 1) {
    uint8_t last = in[len - 1];
    if (last != kPad && kTable[last] == kInvalid) return std::unexpected(invalid_symbol(last, len - 1));
  }
  // Every complete group but the last holds four plain symbols.
  size_t body = len - rem;
  // With rem == 0 the last full group is held back from the body, since it may carry "=". An empty
  // input leaves body at 0 and decodes to nothing.
  if (rem == 0) body = len >= 4 ? len - 4 : 0;
  Vec out;
  // Each group of four yields three bytes; the extra 3 covers the last group.
  out.reserve(len / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; ++j) {
      uint8_t v = kTable[in[i + j]];
      if (v == kInvalid) return std::unexpected(invalid_symbol(in[i + j], i + j));
      acc = (acc << 6) | v;
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    out.push_back(static_cast<uint8_t>(acc >> 8));
    out.push_back(static_cast<uint8_t>(acc));
  }
  // The last group: up to four symbols, possibly with fill.
  std::array<uint8_t, 4> morsels{};
  size_t count = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  // Collects the last group's symbol values in morsels and counts the "=" separately.
  for (size_t k = 0; body + k < len; ++k) {
    uint8_t b = in[body + k];
    if (b == kPad) {
      // "=" in the first or second place of the last group is never fill; "Q===" fails at offset
      // 1.
      if (k < 2) return std::unexpected(invalid_symbol(b, body + k));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after fill is reported at the first "=", not at the symbol.
    if (pads > 0) return std::unexpected(invalid_symbol(kPad, body + first_pad));
    last_symbol = b;
    uint8_t v = kTable[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(b, body + k));
    morsels[count++] = v;
  }
  // For example, "Q" alone fails with "Invalid input length: 1".
  if (len > 0 && count < 2) {
    return std::unexpected(fmt::format("Invalid input length: {}", body + count));
  }
  // Unpadded endings fail here. "QQ" has 2 symbols and no fill, and 2 is not a multiple of 4.
  if ((pads + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  if (count == 0) return out;
  // 2 symbols give 1 byte, 3 give 2, and 4 give 3.
  const size_t nbytes = count * 6 / 8;
  // The symbols are packed into the top 24 bits of acc, the first symbol highest.
  uint32_t acc = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) |
                 (uint32_t{morsels[2]} << 14) | (uint32_t{morsels[3]} << 8);
  // The mask covers every bit below the nbytes data bytes. Any of those bits set means the last
  // symbol carried non-zero spare bits. For "QQ==", acc = 0x41000000 and the mask 0x00FFFFFF
  // leaves 0, so it decodes to 0x41. For "QR==", acc = 0x41100000, which fails.
  const uint32_t mask = nbytes >= 4 ? 0u : (~uint32_t{0} >> (nbytes * 8));
  if ((acc & mask) != 0) {
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1));
  }
  // Emits the bytes from the top of acc down.
  for (size_t k = 0; k < nbytes; ++k) out.push_back(static_cast<uint8_t>(acc >> (24 - 8 * k)));
  return out;
}

}  // namespace

// Output length is 4 symbols per started group of 3 bytes; the single byte 0x41 encodes as "QQ==".
std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Full triples first; the one or two leftover bytes are zero-extended, and the missing symbols
  // are written as "=".
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t left = data.size() - i;
  if (left == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (left == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  return decode_into<Bytes>(text);
}

std::expected<SecretBytes, std::string> base64_decode_secret(std::string_view text) {
  return decode_into<SecretBytes>(text);
}

// ---- trimming ----------------------------------------------------------------------

namespace {

// Length of the White_Space character that starts at `s[i]`, or 0.
size_t space_at(std::string_view s, size_t i) {
  // Reads 0 past the end of `s`, so a multi-byte check at the end simply fails instead of reading
  // out of range.
  auto b = [&](size_t k) -> uint8_t {
    return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0;
  };
  uint8_t c = b(0);
  // Space and the ASCII controls from tab through carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;                     // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) ||         // U+2000..200A
                                    b(2) == 0xa8 || b(2) == 0xa9 ||           // U+2028, 2029
                                    b(2) == 0xaf)) {                          // U+202F
    return 3;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space character that ends just before `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
  // Tries lengths 1 to 3 and accepts n only when a character of exactly n bytes starts n bytes
  // back. This keeps a trailing continuation byte from being taken for a character of its own. For
  // a trailing U+3000, n = 1 and n = 2 land on continuation bytes and give 0, while n = 3 matches.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (space_at(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

// Returns a view into `s`; it stays valid only as long as `s`'s storage does.
std::string_view trim(std::string_view s) noexcept {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = space_before(s, end);
    // The end never moves back past `begin`, so text that is all white space gives an empty view.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// ---- UTF-8 ---------------------------------------------------------------------------

std::expected<void, std::string> check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  // A continuation byte has the bit pattern 10xxxxxx.
  auto cont = [](uint8_t b) { return (b & 0xc0) == 0x80; };
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Length of the maximal invalid prefix, or 0 when the text ends inside a
    // sequence that could still have been valid.
    size_t bad = 0;
    size_t width = 0;
    // Lead bytes 0x80 to 0xc1 and 0xf5 to 0xff start no valid sequence and are reported as 1 bad
    // byte.
    if (c >= 0xc2 && c <= 0xdf) {
      width = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      width = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      width = 4;
    } else {
      bad = 1;
    }
    if (bad == 0) {
      size_t k = 1;
      for (; k < width; ++k) {
        if (i + k >= n) break;
        const uint8_t b = p[i + k];
        bool ok = cont(b);
        if (k == 1) {
          // These second-byte ranges refuse overlong forms after 0xe0 and 0xf0, surrogates after
          // 0xed, and code points above U+10FFFF after 0xf4.
          if (c == 0xe0) ok = b >= 0xa0 && b <= 0xbf;
          else if (c == 0xed) ok = b >= 0x80 && b <= 0x9f;
          else if (c == 0xf0) ok = b >= 0x90 && b <= 0xbf;
          else if (c == 0xf4) ok = b >= 0x80 && b <= 0x8f;
        }
        // `bad` is the number of bytes before the failing one. "\xe2\x28" fails with a sequence of
        // 1 byte from index 0.
        if (!ok) {
          bad = k;
          break;
        }
      }
      // The text ran out mid-sequence with every byte so far valid, so the error names the
      // sequence incomplete, not invalid.
      if (bad == 0 && k < width) {
        return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      }
    }
    if (bad != 0) {
      return std::unexpected(
          fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i));
    }
    i += width;
  }
  return {};
}

// ---- counts ---------------------------------------------------------------------------

std::expected<uint32_t, std::string> parse_u32(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = s;
  // One leading "+" is dropped only when something follows it, so "+" alone fails as an invalid
  // digit. A "-" sign and white space are never accepted. Leading zeros are.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected(std::string("invalid digit found in string"));
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    // Checked after each digit in 64 bits, which cannot overflow: v is at most 4294967295 before
    // the next step. "4294967295" passes and "4294967296" fails.
    if (v > 0xffffffffull) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return static_cast<uint32_t>(v);
}

}  // namespace quillet::auth
