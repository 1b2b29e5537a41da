/*
 * Formats doubles as text in three styles and parses decimal text back. Formatting takes the
 * shortest round-trip digits from std::to_chars and lays them out positionally or with an
 * exponent: Plain is always positional, Json switches to an exponent outside decimal exponents -5
 * to 15, Debug outside magnitudes 1e-4 to 1e16. NaN, infinities and zero are written directly.
 * Parsing checks the shape itself, divides exactly for short plain numbers, and otherwise uses
 * std::from_chars, mapping out-of-range results to infinity or zero.
 */
#include "quillet/util/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace quillet::util {

namespace {

// Shortest round-trip digits of a finite, non-zero |v|: the digit string
// without point and the decimal exponent of its first digit.
struct Digits {
  char buf[32];
  int len;
  int exp;
};

Digits shortest_digits(double v) {
  char tmp[64];
  // Example: 1234.5 gives "1.2345e+03", so buf is "12345" and exp is 3.
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  // Layout: [-]d[.ddd]e[+-]xx
  const char* p = tmp;
  const char* end = res.ptr;
  if (*p == '-') ++p;
  Digits d{};
  d.len = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') d.buf[d.len++] = *p;
    ++p;
  }
  int e = 0;
  // Skips the 'e' and an optional '+', since from_chars accepts a leading '-' but not '+'.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e);
  d.exp = e;
  // Drop trailing zeros of the mantissa (to_chars gives none, but be safe).
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  return d;
}

void positional(std::string& out, const Digits& d, bool force_fraction) {
  if (d.exp >= 0) {
    // Example: digits "12345" with exp 3 give int_len 4 and "1234.5"; digits "12" with exp 4 give
    // "12000", plus ".0" when forced.
    const int int_len = d.exp + 1;
    if (d.len <= int_len) {
      out.append(d.buf, d.len);
      out.append(static_cast<size_t>(int_len - d.len), '0');
      if (force_fraction) out.append(".0");
    } else {
      out.append(d.buf, int_len);
      out.push_back('.');
      out.append(d.buf + int_len, d.len - int_len);
    }
  } else {
    out.append("0.");
    // Example: digits "15" with exp -3 give "0.0015", two zeros after the point.
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out.append(d.buf, d.len);
  }
}

void exponential(std::string& out, const Digits& d, bool plus_sign) {
  out.push_back(d.buf[0]);
  if (d.len > 1) {
    out.push_back('.');
    out.append(d.buf + 1, d.len - 1);
  }
  out.push_back('e');
  if (d.exp < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  char eb[8];
  // The exponent has no leading zeros: "1.5e-7", not "1.5e-07".
  auto r = std::to_chars(eb, eb + sizeof eb, d.exp < 0 ? -d.exp : d.exp);
  out.append(eb, r.ptr);
}

}  // namespace

void append_float(std::string& out, double v, FloatStyle style) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "inf" : "-inf");
    return;
  }
  // The sign goes first, so -0.0 prints "-0" or "-0.0" and the rest works on the magnitude.
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  if (a == 0.0) {
    out.append(style == FloatStyle::Plain ? "0" : "0.0");
    return;
  }
  const Digits d = shortest_digits(a);
  switch (style) {
    case FloatStyle::Plain:
      positional(out, d, false);
      break;
    case FloatStyle::Json:
      // Example: 1e20 has exp 20 and prints "1e+20"; 0.001 prints "0.001".
      if (d.exp >= -5 && d.exp <= 15)
        positional(out, d, true);
      else
        exponential(out, d, true);
      break;
    case FloatStyle::Debug:
      if (a >= 1e16 || a < 1e-4)
        exponential(out, d, false);
      else
        positional(out, d, true);
      break;
  }
}

std::string float_text(double v, FloatStyle style) {
  std::string s;
  append_float(s, v, style);
  return s;
}

std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // Check the shape: digits [. digits] [e [+-] digits], at least one digit
  // in the mantissa.
  const size_t mant_start = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mant_end = i;
  long long exp_val = 0;
  bool have_exp = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t ed = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Growth stops past 1e8 so a long exponent cannot overflow; such a value already decides
      // overflow or underflow below.
      if (exp_val < 100000000) exp_val = exp_val * 10 + (s[i] - '0');
      ++i, ++ed;
    }
    if (ed == 0) return std::nullopt;
    if (eneg) exp_val = -exp_val;
    have_exp = true;
  }
  if (i != s.size()) return std::nullopt;

  // Up to 15 digits and no exponent: the digits as an integer and a power of
  // ten are both exact doubles, so one division rounds correctly.
  if (!have_exp && int_digits + frac_digits <= 15) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    uint64_t m = 0;
    for (size_t k = mant_start; k < mant_end; ++k)
      if (s[k] != '.') m = m * 10 + static_cast<uint64_t>(s[k] - '0');
    // Example: "12.50" gives m 1250 and frac_digits 2, so 1250 / 100 = 12.5.
    const double v = static_cast<double>(m) / kPow10[frac_digits];
    return neg ? -v : v;
  }

  double v = 0.0;
  const char* first = s.data() + mant_start;
  const char* last = s.data() + s.size();
  auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude.
    long long first_nz = 0;  // decimal exponent of the first non-zero digit
    bool found = false;
    // pos is the decimal exponent of each mantissa digit: in "0.003" the '3' sits at -3.
    long long pos = static_cast<long long>(int_digits) - 1;
    for (size_t k = mant_start; k < mant_end; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') {
        first_nz = pos;
        found = true;
        break;
      }
      --pos;
    }
    if (!found) {
      v = 0.0;
    } else {
      // Example: "5e400" has first_nz 0 and sum 400, giving infinity; "5e-400" gives zero.
      v = (first_nz + exp_val > 0) ? HUGE_VAL : 0.0;
    }
  } else if (r.ec != std::errc() || r.ptr != last) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace quillet::util
