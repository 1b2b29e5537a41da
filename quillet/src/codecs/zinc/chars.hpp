// Character classes and small text helpers of the Zinc reader, and the
// names that the reader and the writer share.
#pragma once

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillet/codecs/codec.hpp"
#include "quillet/kinds/kind.hpp"
#include "quillet/util/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillet::codecs::zinc::detail {

using kinds::Coord;
using kinds::Date;
using kinds::HDateTime;
using kinds::HRef;
using kinds::List;
using kinds::Number;
using kinds::OffsetDateTime;
using kinds::Symbol;
using kinds::Time;
using kinds::Uri;
using kinds::XStr;

// A parse failure at byte `pos`.
inline std::unexpected<CodecError> fail(std::string msg, size_t pos) {
  return std::unexpected(CodecError::parse(std::move(msg), pos));
}

// One decoded character; `len` 0 means the end of the text or an invalid
// UTF-8 sequence.
struct Ch {
  char32_t cp = 0;
  uint32_t len = 0;
};

inline Ch char_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {};
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {b, 1};
  auto r = util::decode_utf8(s, pos);
  if (!r) return {};
  return {r->cp, static_cast<uint32_t>(r->len)};
}

// Bits of the ASCII class table.
enum : uint8_t {
  kAlnum = 1,   // ASCII letter or digit
  kName = 2,    // alnum or '_'
  kId = 4,      // alnum or - . : _ ~
  kZone = 8,    // alnum or - / _ +
  kUnit = 16,   // ASCII letters, digits, $ % / _
  kWs = 32,     // Unicode White_Space within ASCII
};

struct AsciiTable {
  uint8_t bits[128] = {};
  constexpr AsciiTable() {
    for (int c = 0; c < 128; ++c) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      uint8_t b = 0;
      if (alnum) b |= kAlnum | kName | kId | kZone | kUnit;
      if (c == '_') b |= kName | kId | kZone | kUnit;
      if (c == '-' || c == '.' || c == ':' || c == '~') b |= kId;
      if (c == '-' || c == '/' || c == '+') b |= kZone;
      if (c == '$' || c == '%' || c == '/') b |= kUnit;
      if ((c >= 9 && c <= 13) || c == ' ') b |= kWs;
      bits[c] = b;
    }
  }
};
inline constexpr AsciiTable kAscii;

inline bool is_alnum(char32_t c) {
  if (c < 0x80) return kAscii.bits[c] & kAlnum;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
inline bool is_name_char(char32_t c) { return c < 0x80 ? (kAscii.bits[c] & kName) : is_alnum(c); }
inline bool is_id_char(char32_t c) { return c < 0x80 ? (kAscii.bits[c] & kId) : is_alnum(c); }
inline bool is_zone_char(char32_t c) { return c < 0x80 ? (kAscii.bits[c] & kZone) : is_alnum(c); }
inline bool is_unit_char(char32_t c) { return c < 0x80 ? (kAscii.bits[c] & kUnit) : true; }
inline bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
inline bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}
inline bool is_white(char32_t c) {
  if (c < 0x80) return kAscii.bits[c] & kWs;
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The characters that a URI keeps escaped with a backslash.
inline bool is_uri_kept_escape(char c) {
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']':
    case '@': case '\\': case '&': case '=': case ';':
      return true;
    default:
      return false;
  }
}

// The end of the run of characters from `pos` that satisfy `pred`.
template <class Pred>
inline size_t run_end(std::string_view s, size_t pos, Pred pred) {
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (!pred(static_cast<char32_t>(b))) break;
      ++pos;
      continue;
    }
    const Ch c = char_at(s, pos);
    if (c.len == 0 || !pred(c.cp)) break;
    pos += c.len;
  }
  return pos;
}

// The end of the run from `pos` up to the next `close` or backslash (or the
// end of `s`); `high` is set when a byte of the run is not ASCII.
inline size_t find_run_end(std::string_view s, size_t pos, char close, bool& high) {
  const char* const d = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8(close);
  const __m128i bs = _mm_set1_epi8('\\');
  while (n - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
    const auto stop = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, bs))));
    const auto hi = static_cast<uint32_t>(_mm_movemask_epi8(v));
    if (stop) {
      high |= (hi & ((stop & (0u - stop)) - 1)) != 0;
      return pos + static_cast<size_t>(__builtin_ctz(stop));
    }
    high |= hi != 0;
    pos += 16;
  }
#endif
  unsigned char bits = 0;
  while (pos < n) {
    const char c = d[pos];
    if (c == close || c == '\\') break;
    bits |= static_cast<unsigned char>(c);
    ++pos;
  }
  high |= (bits & 0x80) != 0;
  return pos;
}

// Advances `pos` over blanks (space and tab).
inline void skip_blanks(std::string_view s, size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

// The text without Unicode white space at either end.
std::string_view trim_white_slow(std::string_view s);
inline std::string_view trim_white(std::string_view s) {
  // Nearly every cell starts and ends with a printable ASCII character.
  if (!s.empty()) {
    const auto f = static_cast<unsigned char>(s.front());
    const auto l = static_cast<unsigned char>(s.back());
    if (f > ' ' && f < 0x80 && l > ' ' && l < 0x80) return s;
  }
  return trim_white_slow(s);
}
inline std::string_view trim_white_slow(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e) {
    const auto c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!(kAscii.bits[c] & kWs)) break;
      ++b;
      continue;
    }
    const Ch ch = char_at(s, b);
    if (ch.len == 0 || !is_white(ch.cp)) break;
    b += ch.len;
  }
  while (e > b) {
    const auto c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!(kAscii.bits[c] & kWs)) break;
      --e;
      continue;
    }
    // Step back to the first byte of the last character.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    const Ch ch = char_at(s, st);
    if (ch.len == 0 || st + ch.len != e || !is_white(ch.cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// The debug form of a text (quoted, escaped); invalid UTF-8 bytes show as
// U+FFFD so that messages stay valid UTF-8.
void debug_text_to(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// What the writer may write as it stands: texts that the reader reads back
// whole and unchanged.

// Whether every character of `s` satisfies `pred` (and `s` is valid UTF-8).
template <class Pred>
inline bool all_chars(std::string_view s, Pred pred) {
  return run_end(s, 0, pred) == s.size();
}

// Tag and column names: a non-empty run of name characters.
inline bool writable_name(std::string_view s) { return !s.empty() && all_chars(s, is_name_char); }
inline std::string unwritable_name_msg(std::string_view s) {
  std::string m = "tag name ";
  debug_text_to(m, s);
  m.append(" cannot be written as Zinc");
  return m;
}

// Ref ids and symbols: a run of id characters (possibly empty).
inline bool writable_id(std::string_view s) { return all_chars(s, is_id_char); }

// Units: unit characters, not beginning with a digit or "_" (the number
// would take them), nor with "e"/"E" and a digit (an exponent), and not
// ending in white space (line and cell ends are trimmed).
inline bool writable_unit(std::string_view s) {
  if (s.empty() || is_digit(s[0]) || s[0] == '_') return false;
  if ((s[0] == 'e' || s[0] == 'E') && s.size() > 1 && is_digit(s[1])) return false;
  if (!all_chars(s, is_unit_char)) return false;
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return !is_white(char_at(s, last).cp);
}

// XStr type names: name characters beginning with a capital letter, and not
// a word that the reader takes as another value (T, F, M, R, N, C before
// "(", NA, INF, NaN).
inline bool writable_xstr_type(std::string_view s) {
  if (s.empty()) return false;
  const Ch first = char_at(s, 0);
  if (first.len == 0 || !is_upper(first.cp)) return false;
  if (s.size() == 1 && std::string_view("TFMRNC").find(s[0]) != std::string_view::npos)
    return false;
  if (s == "NA" || s == "INF" || s == "NaN") return false;
  return all_chars(s, is_name_char);
}

// Time zone names: a non-empty run of zone characters that does not begin
// with a lower-case letter.
inline bool writable_zone(std::string_view s) {
  if (s.empty()) return false;
  const Ch first = char_at(s, 0);
  if (first.len == 0 || is_lower(first.cp)) return false;
  return all_chars(s, is_zone_char);
}

// Years of dates: the reader reads four digits.
inline bool writable_year(int64_t y) { return y >= 0 && y <= 9999; }

}  // namespace quillet::codecs::zinc::detail
