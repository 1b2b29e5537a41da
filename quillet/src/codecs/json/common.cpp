/*
 * Converts ISO-style date, time and offset date-time texts to and from the kinds types, reads a
 * JSON document, and parses floats that may be spelled as inf or nan. Parsing runs through a Scan
 * cursor that keeps the first fault message in err. The scan_* helpers fill raw integers, and
 * range checks come only afterwards, through Date::from_ymd, make_time and
 * OffsetDateTime::from_local. The append_* writers add to the end of a string the caller owns and
 * never clear it.
 */
#include "codecs/json/common.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "quillet/codecs/shared.hpp"
#include "quillet/util/float_text.hpp"

namespace quillet::codecs::json::detail {

using kinds::Date;
using kinds::OffsetDateTime;
using kinds::Time;

namespace {

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// A left-to-right reader of fixed-pattern texts.
struct Scan {
  std::string_view s;
  size_t i = 0;
  // Holds the message of the most recent fault; callers read it after a helper returns false.
  std::string_view err;

  bool at_end() const { return i >= s.size(); }
  bool fault(std::string_view e) {
    err = e;
    return false;
  }
  // Between `min` and `max` decimal digits.
  bool digits(size_t min, size_t max, int64_t& v) {
    v = 0;
    size_t n = 0;
    while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n < min) return fault(at_end() ? kTooShort : kInvalid);
    return true;
  }
  bool lit(char c) {
    if (at_end()) return fault(kTooShort);
    if (s[i] != c) return fault(kInvalid);
    ++i;
    return true;
  }
  bool end() { return at_end() ? true : fault(kTrailing); }
};

bool scan_date(Scan& sc, int64_t& y, int64_t& m, int64_t& d) {
  bool neg = false;
  if (!sc.at_end() && (sc.s[sc.i] == '+' || sc.s[sc.i] == '-')) {
    neg = sc.s[sc.i] == '-';
    ++sc.i;
  }
  const size_t start = sc.i;
  if (!sc.digits(1, 10, y)) return false;
  // Up to ten digits are read so that a year of ten or more digits is reported as out of range
  // rather than invalid. Only years of at most nine digits pass.
  if (sc.i - start > 9) return sc.fault(kOutOfRange);
  if (neg) y = -y;
  return sc.lit('-') && sc.digits(1, 2, m) && sc.lit('-') && sc.digits(1, 2, d);
}

// H:M:S with an optional fraction; second 60 is a leap second.
bool scan_time(Scan& sc, int64_t& h, int64_t& m, int64_t& s, int64_t& ns) {
  if (!(sc.digits(1, 2, h) && sc.lit(':') && sc.digits(1, 2, m) && sc.lit(':') &&
        sc.digits(1, 2, s)))
    return false;
  ns = 0;
  if (!sc.at_end() && sc.s[sc.i] == '.') {
    ++sc.i;
    int64_t scale = 100'000'000;
    size_t n = 0;
    while (!sc.at_end() && sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated to
      // nanoseconds: ".1234567891" gives 123456789.
      if (n < 9) ns += (sc.s[sc.i] - '0') * scale;
      scale /= 10;
      ++n;
      ++sc.i;
    }
    // A dot with no digit after it fails.
    if (n == 0) return sc.fault(sc.at_end() ? kTooShort : kInvalid);
  }
  return true;
}

std::expected<Time, std::string> make_time(int64_t h, int64_t m, int64_t s, int64_t ns) {
  // A leap second is folded into second 59 with nanoseconds past one second. 23:59:60.5 becomes
  // (23, 59, 59, 1'500'000'000), and from_hms_nano decides whether that is accepted. ns from
  // scan_time is always below 1e9, so the addition always happens.
  if (s == 60) {
    s = 59;
    ns += ns < 1'000'000'000 ? 1'000'000'000 : 0;
  }
  if (auto t = Time::from_hms_nano(h, m, s, ns)) return *t;
  return std::unexpected(std::string(kOutOfRange));
}

// Only `a` is lowercased, so `b` must already be lowercase.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

// Left-pads with zeros up to `width` but never cuts: 7 at width 2 gives "07", and 12345 at width 4
// gives "12345". The 24-byte buffer fits the 20 digits of any uint64_t.
void append_digits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

void append_date(std::string& out, const Date& d) {
  // Negative years get '-' and years above 9999 get '+'. For example, -44 gives "-0044" and 12000
  // gives "+12000".
  if (d.year < 0)
    out.push_back('-');
  else if (d.year > 9999)
    out.push_back('+');
  append_digits(out, static_cast<uint64_t>(d.year < 0 ? -static_cast<int64_t>(d.year) : d.year), 4);
  out.push_back('-');
  append_digits(out, d.month, 2);
  out.push_back('-');
  append_digits(out, d.day, 2);
}

void append_datetime(std::string& out, const OffsetDateTime& dt) {
  const auto p = dt.printable();
  append_date(out, p.date);
  out.push_back('T');
  shared::append_time(out, p.time);
  // Only whole minutes of the offset are written, so -5400 becomes "-01:30" and any leftover
  // seconds are dropped.
  const int32_t off = p.offset < 0 ? -p.offset : p.offset;
  out.push_back(p.offset < 0 ? '-' : '+');
  append_digits(out, static_cast<uint64_t>(off / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(off / 60 % 60), 2);
}

std::expected<Date, std::string> parse_date(std::string_view s) {
  Scan sc{s};
  int64_t y, m, d;
  if (!scan_date(sc, y, m, d) || !sc.end()) return std::unexpected(std::string(sc.err));
  if (auto date = Date::from_ymd(y, m, d)) return *date;
  return std::unexpected(std::string(kOutOfRange));
}

std::expected<Time, std::string> parse_time(std::string_view s) {
  Scan sc{s};
  int64_t h, m, sec, ns;
  if (!scan_time(sc, h, m, sec, ns) || !sc.end()) return std::unexpected(std::string(sc.err));
  return make_time(h, m, sec, ns);
}

std::expected<OffsetDateTime, std::string> parse_datetime(std::string_view s) {
  Scan sc{s};
  int64_t y, mo, d, h, mi, sec, ns;
  if (!scan_date(sc, y, mo, d)) return std::unexpected(std::string(sc.err));
  if (sc.at_end()) return std::unexpected(std::string(kTooShort));
  // The date and time may be separated by 'T', 't' or a space.
  if (const char c = s[sc.i]; c == 'T' || c == 't' || c == ' ')
    ++sc.i;
  else
    return std::unexpected(std::string(kInvalid));
  if (!scan_time(sc, h, mi, sec, ns)) return std::unexpected(std::string(sc.err));
  if (sc.at_end()) return std::unexpected(std::string(kTooShort));
  int32_t offset = 0;
  const char c = s[sc.i];
  if (c == 'Z' || c == 'z') {
    ++sc.i;
  } else if (c == '+' || c == '-') {
    ++sc.i;
    int64_t oh, om;
    if (!(sc.digits(2, 2, oh) && sc.lit(':') && sc.digits(2, 2, om)))
      return std::unexpected(std::string(sc.err));
    // Offsets allow at most 23 hours and 59 minutes, in the exact form HH:MM.
    if (oh > 23 || om > 59) return std::unexpected(std::string(kOutOfRange));
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (c == '-' ? -1 : 1));
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  if (!sc.end()) return std::unexpected(std::string(sc.err));
  // Range checks run only once the whole text has been scanned, so a syntax fault is reported
  // ahead of an out-of-range date.
  auto date = Date::from_ymd(y, mo, d);
  if (!date) return std::unexpected(std::string(kOutOfRange));
  auto time = make_time(h, mi, sec, ns);
  if (!time) return std::unexpected(std::move(time.error()));
  return OffsetDateTime::from_local(*date, *time, offset);
}

CodecResult<util::json_read::Document> read_document(std::string_view text) {
  auto doc = util::json_read::parse(text);
  if (!doc) return std::unexpected(fail(std::move(doc.error())));
  return std::move(*doc);
}

std::expected<double, std::string> parse_std_float(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The infinity and NaN spellings are matched case-insensitively before util::parse_float. A sign
  // on nan is ignored, so "-nan" gives a positive quiet NaN. Any other text goes to
  // util::parse_float with its sign still attached.
  if (ieq(body, "inf") || ieq(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (auto v = util::parse_float(s)) return *v;
  return std::unexpected(std::string("invalid float literal"));
}

}  // namespace quillet::codecs::json::detail
