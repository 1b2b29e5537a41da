// The Zinc value reader.

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "codecs/zinc/chars.hpp"
#include "quillet/codecs/zinc.hpp"
#include "quillet/util/float_text.hpp"

namespace quillet::codecs::zinc {

using namespace detail;  // NOLINT

namespace {

// Descriptions of date and time parse failures.
enum class TimeErr { None, OutOfRange, Invalid, TooShort, TooLong };

// Maps a scan failure to the text used in error messages; None maps to an empty text, so only real
// failures get described.
std::string_view describe(TimeErr e) {
  switch (e) {
    case TimeErr::OutOfRange:
      return "input is out of range";
    case TimeErr::Invalid:
      return "input contains invalid characters";
    case TimeErr::TooShort:
      return "premature end of input";
    case TimeErr::TooLong:
      return "trailing input";
    case TimeErr::None:
      break;
  }
  return "";
}

// True when every byte is below 0x80, so a fixed-width slice taken from the input holds only
// single-byte characters.
bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A fixed-shape scanner over a date-time or time text.
struct TimeScan {
  // The text being scanned; every step reads from offset `i`, and `end()` succeeds only once `i`
  // has reached its size.
  std::string_view s;
  size_t i = 0;

  // Reads exactly two ASCII digits. Running out gives TooShort and a non-digit gives Invalid. A
  // value above `max` gives OutOfRange, but only after both digits are consumed, so "25" with max
  // 23 sets 25 and returns OutOfRange.
  TimeErr two_digits(int& v, int max) {
    if (i >= s.size()) return TimeErr::TooShort;
    if (!is_digit(s[i])) return TimeErr::Invalid;
    if (i + 1 >= s.size()) return TimeErr::TooShort;
    if (!is_digit(s[i + 1])) return TimeErr::Invalid;
    v = (s[i] - '0') * 10 + (s[i + 1] - '0');
    i += 2;
    return v > max ? TimeErr::OutOfRange : TimeErr::None;
  }
  TimeErr lit(char c) {
    if (i >= s.size()) return TimeErr::TooShort;
    if (s[i] != c) return TimeErr::Invalid;
    ++i;
    return TimeErr::None;
  }
  // Optional "." and 1..9 digits (further digits are passed over).
  TimeErr frac(int64_t& ns) {
    ns = 0;
    // With no dot there is no fraction: the call succeeds with `ns` at 0. A dot must be followed
    // by at least one digit.
    if (i >= s.size() || s[i] != '.') return TimeErr::None;
    ++i;
    if (i >= s.size()) return TimeErr::TooShort;
    if (!is_digit(s[i])) return TimeErr::Invalid;
    int n = 0;
    // Keeps the first nine digits and passes over the rest; the loop below pads the kept digits to
    // nanoseconds, so ".5" gives 500000000 and ".1234567899" gives 123456789.
    while (i < s.size() && is_digit(s[i])) {
      if (n < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    for (; n < 9; ++n) ns *= 10;
    return TimeErr::None;
  }
  // Sign, two-digit hours, ":", two-digit minutes; in seconds.
  TimeErr offset(int32_t& secs) {
    // Hours are first read against 99 and then refused from 24 up, so any two-digit hour past 23
    // ends as OutOfRange.
    if (i >= s.size()) return TimeErr::TooShort;
    const char sign = s[i];
    if (sign != '+' && sign != '-') return TimeErr::Invalid;
    ++i;
    int h = 0, m = 0;
    if (auto e = two_digits(h, 99); e != TimeErr::None) return e;
    if (auto e = lit(':'); e != TimeErr::None) return e;
    if (auto e = two_digits(m, 59); e != TimeErr::None) return e;
    if (h >= 24) return TimeErr::OutOfRange;
    // A minus sign makes the result negative: "-05:30" gives -(5*3600 + 30*60) = -19800 seconds.
    secs = (h * 3600 + m * 60) * (sign == '-' ? -1 : 1);
    return TimeErr::None;
  }
  // TooLong when any byte remains after the full shape.
  TimeErr end() const { return i == s.size() ? TimeErr::None : TimeErr::TooLong; }
};

// Returns the first failing step's error from the enclosing function. The do/while(0) makes it a
// single statement, so it can sit under an unbraced if, as in the offset step of scan_hms.
#define TW_TRY_SCAN(expr)                          \
  do {                                             \
    if (auto e_ = (expr); e_ != TimeErr::None) return e_; \
  } while (0)

// "HH:MM:SS" with an optional fraction, then (when `with_offset`) an offset,
// then the end.  A second of 60 is a leap second.
TimeErr scan_hms(TimeScan& sc, Time& t, bool with_offset, int32_t& off) {
  // Steps run in text order and stop at the first failure, so the error reported is the earliest
  // problem in the text.
  int h = 0, m = 0, s = 0;
  int64_t ns = 0;
  TW_TRY_SCAN(sc.two_digits(h, 23));
  TW_TRY_SCAN(sc.lit(':'));
  TW_TRY_SCAN(sc.two_digits(m, 59));
  TW_TRY_SCAN(sc.lit(':'));
  TW_TRY_SCAN(sc.two_digits(s, 60));
  TW_TRY_SCAN(sc.frac(ns));
  if (with_offset) TW_TRY_SCAN(sc.offset(off));
  TW_TRY_SCAN(sc.end());
  // A leap second is carried as second 59 plus a full extra second of nanoseconds, so "23:59:60.5"
  // becomes 23:59:59 with 1500000000 ns. Whether that is accepted is left to from_hms_nano, and a
  // refusal comes back as OutOfRange.
  if (s == 60) {
    s = 59;
    ns += 1'000'000'000;
  }
  auto tt = Time::from_hms_nano(h, m, s, ns);
  if (!tt) return TimeErr::OutOfRange;
  t = *tt;
  return TimeErr::None;
}

// The shorter "HH:MM" shape, with no seconds, fraction or offset; the resulting time has zero
// seconds and nanoseconds.
TimeErr scan_hm(std::string_view text, Time& t) {
  TimeScan sc{text};
  int h = 0, m = 0;
  TW_TRY_SCAN(sc.two_digits(h, 23));
  TW_TRY_SCAN(sc.lit(':'));
  TW_TRY_SCAN(sc.two_digits(m, 59));
  TW_TRY_SCAN(sc.end());
  t = *Time::from_hms_nano(h, m, 0, 0);
  return TimeErr::None;
}

#undef TW_TRY_SCAN

// Zero-padded year, month and day joined by hyphens, e.g. year 7 prints as "0007". It is used only
// to rebuild the text of a datetime error message.
void append_date_text(std::string& out, const Date& d) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

// A float text as read inside a coordinate: a decimal number, or the words
// inf, infinity and nan in any letter case, with an optional sign.
std::optional<double> parse_coord_float(std::string_view s) {
  std::string_view w = s;
  bool neg = false;
  // At most one leading sign is stripped before the words are compared.
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    neg = w[0] == '-';
    w.remove_prefix(1);
  }
  auto ieq = [&](std::string_view word) {
    if (w.size() != word.size()) return false;
    for (size_t i = 0; i < w.size(); ++i) {
      char c = w[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  // Words are compared after lowering ASCII capitals, so "-Infinity" gives negative infinity. A
  // sign on nan is accepted but has no effect.
  if (ieq("inf") || ieq("infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ieq("nan")) return std::numeric_limits<double>::quiet_NaN();
  // Any other text is handed whole to parse_float, sign included.
  return util::parse_float(s);
}

// The readers of single forms start on their opening text; called anywhere
// else they fail instead of reading past the end.
CodecResult<void> expect_start_slow(std::string_view input, size_t pos) {
  // Picks the message: end of input is reported at input.size(), an undecodable byte as invalid
  // UTF-8, and anything else by quoting the character found.
  if (pos >= input.size()) return fail("unexpected end of input", input.size());
  const Ch c = char_at(input, pos);
  if (c.len == 0) return fail("invalid UTF-8", pos);
  std::string s;
  util::append_utf8(s, c.cp);
  return fail(fmt::format("unexpected character '{}'", s), pos);
}

inline CodecResult<void> expect_start(std::string_view input, size_t pos, char open) {
  // Fast path: a single byte compare; the error text is only built on a mismatch.
  if (pos < input.size() && input[pos] == open) [[likely]]
    return {};
  return expect_start_slow(input, pos);
}

// The value that `read(value)` fills in place, or its failure.
template <class T, class Read>
CodecResult<T> filled(Read&& read) {
  // `T` is default-constructed and filled in place by `read`; on failure the error is moved out
  // and the partly filled value is dropped.
  T v;
  if (auto e = read(v); !e) return std::unexpected(std::move(e.error()));
  return v;
}

// The UTF-8 text of a code point.
std::string cp_text(char32_t cp) {
  std::string s;
  util::append_utf8(s, cp);
  return s;
}

// Strings and URIs: copies the plain run from `pos` up to the next `close`
// or backslash (or the end) onto `out`, and leaves `pos` there.  A run with
// bytes that are not valid UTF-8 fails at the first of them.
CodecResult<void> take_run(std::string_view input, size_t& pos, char close, std::string& out) {
  // The run's start is kept because both the UTF-8 error offset and the copy are measured from it.
  const size_t run = pos;
  bool high = false;
  pos = find_run_end(input, pos, close, high);
  // The run is checked for UTF-8 only when find_run_end sets `high`. The error offset is the run's
  // start plus the offset of the first bad byte.
  if (high) {
    if (auto bad = util::first_invalid_utf8(input.substr(run, pos - run)))
      return fail("invalid UTF-8", run + *bad);
  }
  if (out.empty())
    out = std::string(input.data() + run, pos - run);  // no more capacity than it needs
  else
    out.append(input.data() + run, pos - run);
  return {};
}

// A quoted text (string or URI) from its opening `quote` to the closing one:
// plain runs are copied whole, and `escape()` reads what follows each
// backslash (called with `pos` just after it).
template <class Escape>
CodecResult<void> read_quoted(std::string_view input, size_t& pos, char quote,
                              std::string_view unterminated, std::string& out, Escape&& escape) {
  if (auto e = expect_start(input, pos, quote); !e) return e;
  ++pos;  // the opening quote
  const size_t n = input.size();
  // Each pass copies one plain run and then stops at one of three places. The closing quote is
  // consumed and ends the read. The end of input fails with `unterminated` at input.size(). A
  // backslash is skipped before `escape()` runs, so the escape reader never sees it.
  for (;;) {
    if (auto e = take_run(input, pos, quote, out); !e) return e;
    if (pos >= n) return fail(std::string(unterminated), n);
    if (input[pos] == quote) {
      ++pos;
      return {};
    }
    ++pos;  // the backslash
    if (auto e = escape(); !e) return e;
  }
}

// The character that a one-letter string escape stands for; 0 for others.
constexpr char unescape(char e) {
  // Zero doubles as "not a one-letter escape", since no case yields the NUL character.
  switch (e) {
    case '"':
    case '$':
    case '\\': return e;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The four hexadecimal digits of a "\u" escape from `pos` (just after the
// u); appends the code point to `out`.
CodecResult<void> read_u_escape(std::string_view input, size_t& pos, std::string& out) {
  const size_t n = input.size();
  // Fewer than four bytes left fails at `pos`, before any digit is examined.
  if (n - pos < 4) return fail("incomplete unicode escape", pos);
  std::string_view hex = input.substr(pos, 4);
  pos += 4;
  // Non-ASCII bytes among the four make the error show them widened forward over continuation
  // bytes, so the last character is whole. The text goes through debug_text_to, and the first and
  // last characters of that rendering are then dropped.
  if (!all_ascii(hex)) {
    // Show the whole characters that the four bytes touch.
    size_t e2 = pos;
    while (e2 < n && (static_cast<unsigned char>(input[e2]) & 0xC0) == 0x80) ++e2;
    std::string shown;
    debug_text_to(shown, input.substr(pos - 4, e2 - (pos - 4)));
    shown = shown.substr(1, shown.size() - 2);
    return fail(fmt::format("invalid unicode escape: {}", shown), pos);
  }
  std::string_view digits = hex;
  if (digits[0] == '+') digits.remove_prefix(1);
  // Digits accumulate in base 16, e.g. "00e9" gives 0xE9 = 233. Any non-hex character fails with
  // the four bytes quoted.
  uint32_t v = 0;
  bool ok = !digits.empty();
  for (char h : digits) {
    uint32_t dv;
    if (h >= '0' && h <= '9') dv = static_cast<uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f') dv = static_cast<uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') dv = static_cast<uint32_t>(h - 'A' + 10);
    else {
      ok = false;
      break;
    }
    v = v * 16 + dv;
  }
  if (!ok) return fail(fmt::format("invalid unicode escape: {}", hex), pos);
  // Values in the surrogate range are refused because they are not code points that can be encoded
  // as UTF-8. The message gives the value in decimal.
  if (v >= 0xD800 && v <= 0xDFFF)
    return fail(fmt::format("invalid unicode codepoint: {}", v), pos);
  util::append_utf8(out, static_cast<char32_t>(v));
  return {};
}

}  // namespace

namespace detail {

// Valid text is passed straight to the debug formatter. Otherwise a copy is made in which each
// undecodable byte, taken one at a time, becomes U+FFFD, so the formatter always receives valid
// UTF-8.
void debug_text_to(std::string& out, std::string_view s) {
  if (util::is_valid_utf8(s)) {
    kinds::debug_str_to(out, s);
    return;
  }
  std::string clean;
  clean.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const Ch c = char_at(s, i);
    if (c.len == 0) {
      clean.append("\xEF\xBF\xBD");
      ++i;
    } else {
      clean.append(s.substr(i, c.len));
      i += c.len;
    }
  }
  kinds::debug_str_to(out, clean);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Small steps

void ZincParser::skip_spaces() { skip_blanks(input, pos); }

// char_at reports length 0 both at the end and on bytes it cannot decode, so nullopt does not say
// which of the two happened.
std::optional<char32_t> ZincParser::peek() const {
  const Ch c = char_at(input, pos);
  if (c.len == 0) return std::nullopt;
  return c.cp;
}

// Advances by the decoded character's encoded length; on nullopt `pos` stays where it was.
std::optional<char32_t> ZincParser::consume() {
  const Ch c = char_at(input, pos);
  if (c.len == 0) return std::nullopt;
  pos += c.len;
  return c.cp;
}

// A plain byte compare, so it only makes sense for ASCII `c`.
bool ZincParser::consume_if(char c) {
  if (pos < input.size() && input[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The character after the current one; nullopt if either of the two cannot be decoded.
std::optional<char32_t> ZincParser::peek_ahead() const {
  const Ch c = char_at(input, pos);
  if (c.len == 0) return std::nullopt;
  const Ch n = char_at(input, pos + c.len);
  if (n.len == 0) return std::nullopt;
  return n.cp;
}

// Steps over `ahead` whole characters and tests the one after them with is_alnum; it is false if
// any of them cannot be decoded.
bool ZincParser::is_alpha_at(size_t ahead) const {
  size_t p = pos;
  for (size_t k = 0; k < ahead; ++k) {
    const Ch c = char_at(input, p);
    if (c.len == 0) return false;
    p += c.len;
  }
  const Ch c = char_at(input, p);
  return c.len != 0 && is_alnum(c.cp);
}

// The run of name characters from `pos`. It is empty, with `pos` unchanged, at the end or when the
// first byte is not a name character.
std::string_view ZincParser::read_id() {
  if (pos >= input.size()) return {};
  const size_t start = pos;
  pos = run_end(input, pos, is_name_char);
  return input.substr(start, pos - start);
}

// Underscores are skipped and dropped, so "1_000" gives "1000"; text with no digits at all, such
// as "_", fails.
CodecResult<std::string> ZincParser::read_digits() {
  std::string out;
  while (pos < input.size() && (is_digit(input[pos]) || input[pos] == '_')) {
    if (input[pos] != '_') out.push_back(input[pos]);
    ++pos;
  }
  if (out.empty()) return fail("expected digits", pos);
  return out;
}

// ---------------------------------------------------------------------------
// Dispatch

CodecResult<Kind> ZincParser::read_val() {
  return filled<Kind>([&](Kind& v) { return read_val_into(v); });
}

// Values are built in place in `out`: no value is moved more than it must.
CodecResult<void> ZincParser::read_val_into(Kind& out) {
  // Reaching the end after the spaces reads as null instead of failing, so blank input gives a
  // null value.
  skip_spaces();
  if (at_end()) {
    out = Kind{};
    return {};
  }
  const size_t start = pos;
  // Dispatch is on the first byte. Bytes that start a multi-byte character fall through to the
  // checks after the switch.
  const char b = input[pos];
  switch (b) {
    case '-':
      // "-INF" is read with an optional unit. A '-' followed by a digit starts a number; any other
      // '-' is an error.
      if (input.size() - pos >= 4 && input.substr(pos, 4) == "-INF") {
        pos += 4;
        auto& n = out.emplace<Number>(-std::numeric_limits<double>::infinity());
        read_unit_into(n.unit);
        return {};
      }
      if (pos + 1 < input.size() && is_digit(input[pos + 1])) return read_number_into(out);
      return fail("unexpected character '-'", start);
    case 'F':
    case 'M':
    case 'R':
    case 'T': {
      // The next character decides: a letter or digit makes a keyword.
      const auto nb = pos + 1 < input.size() ? static_cast<unsigned char>(input[pos + 1]) : 0;
      if (nb < 0x80 ? (kAscii.bits[nb] & kAlnum) != 0 : is_alpha_at(1))
        return read_identifier_into(out);
      ++pos;
      if (b == 'F') out.emplace<bool>(false);
      else if (b == 'T') out.emplace<bool>(true);
      else if (b == 'M') out.emplace<kinds::Marker>();
      else out.emplace<kinds::Remove>();
      return {};
    }
    case 'N': {
      // "NA" not followed by a letter or digit is NA. Words such as "NaN", whose second letter is
      // not 'A', go to the identifier reader. A lone "N" is null.
      const auto next = peek_ahead();
      if (next == U'A') {
        if (is_alpha_at(2)) return read_identifier_into(out);
        pos += 2;
        out.emplace<kinds::NA>();
        return {};
      }
      if (next && is_alnum(*next)) return read_identifier_into(out);
      ++pos;
      out = Kind{};
      return {};
    }
    case '"':
      // Strings, refs, URIs, lists and dicts are read straight into the variant alternative that
      // was just emplaced.
      return read_str_into(out.emplace<std::string>());
    case '@':
      return read_ref_into(out.emplace<HRef>());
    case '`':
      return read_uri_into(out.emplace<Uri>().val);
    case '^': {
      auto s = read_symbol();
      if (!s) return std::unexpected(std::move(s.error()));
      out.emplace<Symbol>(std::move(*s));
      return {};
    }
    case '[':
      return read_list_into(out.emplace<List>());
    case '{':
      return read_dict_into(*out.emplace<kinds::Box<HDict>>());
    case 'C':
      // Only "C(" starts a coordinate; any other word beginning with C is read as an identifier.
      if (pos + 1 < input.size() && input[pos + 1] == '(') {
        auto c = read_coord();
        if (!c) return std::unexpected(std::move(c.error()));
        out.emplace<Coord>(*c);
        return {};
      }
      return read_identifier_into(out);
    default:
      break;
  }
  // A leading digit has three outcomes. The ten-byte shape YYYY-MM-DD leads to a date or datetime,
  // "HH:MM" leads to a time, and anything else is a number. The date reader depends on this check
  // having verified its digits.
  if (is_digit(b)) {
    const size_t left = input.size() - pos;
    const char* p = input.data() + pos;
    if (left >= 10 && is_digit(p[0]) && is_digit(p[1]) && is_digit(p[2]) && is_digit(p[3]) &&
        p[4] == '-' && is_digit(p[5]) && is_digit(p[6]) && p[7] == '-' && is_digit(p[8]) &&
        is_digit(p[9]))
      return read_date_or_datetime_into(out);
    if (left >= 5 && is_digit(p[0]) && is_digit(p[1]) && p[2] == ':' && is_digit(p[3]) &&
        is_digit(p[4]))
      return read_time_into(out);
    return read_number_into(out);
  }
  // Other ASCII capitals start identifiers; lower-case letters and punctuation fall through to the
  // error.
  if (b >= 'A' && b <= 'Z') return read_identifier_into(out);
  const Ch c = char_at(input, pos);
  if (c.len == 0) return fail("invalid UTF-8", start);
  // Non-ASCII upper-case letters also start identifiers.
  if (c.cp >= 0x80 && is_upper(c.cp)) return read_identifier_into(out);
  return fail(fmt::format("unexpected character '{}'", cp_text(c.cp)), start);
}

// Reads exactly one value. Anything other than spaces after it fails, and the message quotes the
// rest through debug_text_to, so undecodable bytes appear as replacement characters.
CodecResult<Kind> ZincParser::parse_scalar() {
  auto v = read_val();
  if (!v) return v;
  skip_spaces();
  if (!at_end()) {
    std::string msg = "unexpected trailing input: ";
    debug_text_to(msg, input.substr(pos));
    return fail(std::move(msg), pos);
  }
  return v;
}

// ---------------------------------------------------------------------------
// Numbers

void ZincParser::read_unit_into(std::optional<std::string>& unit) {
  const Ch c = char_at(input, pos);
  // A unit cannot start with a digit. With no unit, `unit` is left untouched.
  if (c.len == 0 || !is_unit_char(c.cp) || (c.cp >= '0' && c.cp <= '9')) return;
  const size_t start = pos;
  pos = run_end(input, pos, is_unit_char);
  unit.emplace(input.substr(start, pos - start));
}

CodecResult<void> ZincParser::read_number_into(Kind& out) {
  const size_t start = pos;
  bool underscores = false;
  // Consumes digits and underscores, reports whether it saw a digit, and records any underscore so
  // the text can be cleaned later.
  auto digits = [&]() -> bool {
    bool any = false;
    while (pos < input.size()) {
      const char c = input[pos];
      if (is_digit(c)) {
        any = true;
      } else if (c == '_') {
        underscores = true;
      } else {
        break;
      }
      ++pos;
    }
    return any;
  };
  // Shape: an optional '-', a required integer part, then after a '.' a required fraction, so "5."
  // fails with expected digits.
  consume_if('-');
  if (!digits()) return fail("expected digits", pos);
  if (consume_if('.')) {
    if (!digits()) return fail("expected digits", pos);
  }
  // "e" or "E" is an exponent only before a digit (or a sign and a digit);
  // otherwise it starts a unit ("5EUR", "2euro").
  if (pos < input.size() && (input[pos] == 'e' || input[pos] == 'E')) {
    // Looks ahead before committing to an exponent: "2e3" gives 2000 and "2e-3" gives 0.002, while
    // "5EUR" leaves `pos` on the E and reads "EUR" as the unit.
    size_t d = pos + 1;
    if (d < input.size() && (input[d] == '+' || input[d] == '-')) ++d;
    if (d < input.size() && is_digit(input[d])) {
      pos = d;
      if (!digits()) return fail("expected digits", pos);
    }
  }
  std::string_view text = input.substr(start, pos - start);
  std::string cleaned;
  // Underscores are removed before parsing, so "1_000.5" is parsed as "1000.5". `text` then points
  // into `cleaned`, which lives until the parse is done.
  if (underscores) {
    cleaned.reserve(text.size());
    for (char c : text)
      if (c != '_') cleaned.push_back(c);
    text = cleaned;
  }
  const auto v = util::parse_float(text);
  // A refusal from parse_float is also reported as expected digits.
  if (!v) return fail("expected digits", pos);
  read_unit_into(out.emplace<Number>(*v).unit);
  return {};
}

// ---------------------------------------------------------------------------
// Identifiers, INF, NaN, NA, XStr

CodecResult<void> ZincParser::read_identifier_into(Kind& out) {
  const size_t start = pos;
  const std::string_view id = read_id();
  if (id == "NA") {
    out.emplace<kinds::NA>();
    return {};
  }
  const bool is_inf = id.starts_with("INF");
  const bool is_nan = id.starts_with("NaN");
  // Exactly "INF" or "NaN": read_id stopped at a non-name character, so a unit such as "°F" is
  // read from here.
  if (id.size() == 3 && (is_inf || is_nan)) {
    // A unit may follow directly (the writer writes INF°F and NaNkW).
    auto& n = out.emplace<Number>(is_inf ? std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::quiet_NaN());
    read_unit_into(n.unit);
    return {};
  }
  // A name followed by '(' is an XStr. A quoted string follows after optional spaces, then
  // optional spaces and a ')', which is consumed when present. `type_name` is a view into the
  // input and is copied into the value.
  if (pos < input.size() && input[pos] == '(') {
    ++pos;
    skip_spaces();
    const std::string_view type_name = id;
    // Input ending right after '(' is reported as an unterminated string at input.size().
    if (pos >= input.size()) return fail("unterminated string", input.size());
    if (input[pos] != '"') {
      const Ch c = char_at(input, pos);
      if (c.len == 0) return fail("invalid UTF-8", pos);
      return fail(fmt::format("unexpected character '{}'", cp_text(c.cp)), pos);
    }
    auto& x = out.emplace<XStr>();
    x.type_name.assign(type_name);
    if (auto e = read_str_into(x.val); !e) return e;
    skip_spaces();
    consume_if(')');
    return {};
  }
  // A longer word starting with INF or NaN is handled by rewinding to just after the three letters
  // and reading the rest as a unit, so "INFkW" gives infinity with unit "kW". A digit at that
  // point is not a unit start, so the word fails below.
  if (is_inf || is_nan) {
    // INF or NaN directly followed by a unit that starts with a letter
    // ("INFkW"): the name run took the unit along.
    const Ch c = char_at(input, start + 3);
    if (c.len != 0 && is_unit_char(c.cp) && !(c.cp >= '0' && c.cp <= '9')) {
      pos = start + 3;
      auto& n = out.emplace<Number>(is_inf ? std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::quiet_NaN());
      read_unit_into(n.unit);
      return {};
    }
  }
  // Any other word fails with the error offset just past the word.
  return fail(fmt::format("unknown keyword '{}'", id), pos);
}

// ---------------------------------------------------------------------------
// Dates, times, date-times

CodecResult<std::string_view> ZincParser::read_time_str() {
  // Takes the bytes of "HH:MM", an optional ":SS" and an optional '.' with digits, and returns a
  // view into the input. Only ASCII is checked here; TimeScan checks the shape later.
  const size_t start = pos;
  if (pos > input.size() || input.size() - pos < 5 || !all_ascii(input.substr(pos, 5)))
    return fail("expected time HH:MM", start);
  pos += 5;
  if (pos < input.size() && input[pos] == ':') {
    if (input.size() - pos < 3 || !all_ascii(input.substr(pos, 3)))
      return fail("incomplete seconds in time", pos);
    pos += 3;
  }
  if (pos < input.size() && input[pos] == '.') {
    ++pos;
    while (pos < input.size() && is_digit(input[pos])) ++pos;
  }
  return input.substr(start, pos - start);
}

CodecResult<void> ZincParser::read_date_or_datetime_into(Kind& out) {
  const size_t start = pos;
  const char* p = input.data() + pos;
  // These bytes were already checked to be digits by read_val_into's shape test, so they are
  // converted directly.
  const int y = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
  const int m = (p[5] - '0') * 10 + (p[6] - '0');
  const int d = (p[8] - '0') * 10 + (p[9] - '0');
  const auto date = Date::from_ymd(y, m, d);
  // When from_ymd refuses the values, e.g. month 13 or day 32, the error is an out-of-range date
  // at the date's start.
  if (!date) return fail(fmt::format("invalid date: {}", describe(TimeErr::OutOfRange)), start);
  pos += 10;
  // Without a 'T' right after the ten bytes, the value is a plain date and `pos` stays after the
  // date.
  if (pos >= input.size() || input[pos] != 'T') {
    out.emplace<Date>(*date);
    return {};
  }
  ++pos;

  auto time_text = read_time_str();
  if (!time_text) return std::unexpected(std::move(time_text.error()));

  // The offset text: Z, or sign and hours, optionally ":" and minutes.
  std::string_view off_text;
  // 'Z' becomes "+00:00". A sign takes two more bytes, plus ":" and two more when present, so
  // "+05:30" is taken whole. With no offset `off_text` stays empty, and the scan below then fails
  // with premature end of input.
  if (pos < input.size() && input[pos] == 'Z') {
    ++pos;
    off_text = "+00:00";
  } else if (pos < input.size() && (input[pos] == '+' || input[pos] == '-')) {
    const size_t sign = pos;
    if (input.size() - pos < 3 || !all_ascii(input.substr(pos, 3)))
      return fail("incomplete UTC offset", sign);
    pos += 3;
    if (pos < input.size() && input[pos] == ':') {
      if (input.size() - pos < 3 || !all_ascii(input.substr(pos, 3)))
        return fail("incomplete UTC offset minutes", pos);
      pos += 3;
    }
    off_text = input.substr(sign, pos - sign);
  }

  // Time and offset are matched as one text after the date.
  // (Short texts are joined on the stack; only a very long fraction needs
  // the heap.)
  char buf[64];
  std::string long_tail;
  std::string_view tail;
  const size_t tail_len = time_text->size() + off_text.size();
  // Time and offset are joined so one TimeScan can check both. `tail` views either `buf` or
  // `long_tail`, and both live to the end of the function.
  if (tail_len <= sizeof buf) {
    std::memcpy(buf, time_text->data(), time_text->size());
    if (!off_text.empty())
      std::memcpy(buf + time_text->size(), off_text.data(), off_text.size());
    tail = std::string_view(buf, tail_len);
  } else {
    long_tail.append(*time_text);
    long_tail.append(off_text);
    tail = long_tail;
  }
  Time t;
  int32_t off = 0;
  TimeScan sc{tail};
  // The message rebuilds date, 'T' and tail, so a 'Z' shows there as "+00:00". The reported
  // position is just past the offset.
  if (const TimeErr e = scan_hms(sc, t, true, off); e != TimeErr::None) {
    std::string built;
    append_date_text(built, *date);
    built.push_back('T');
    built.append(tail);
    return fail(fmt::format("invalid datetime: {} (from '{}')", describe(e), built), pos);
  }

  skip_spaces();
  // Spaces are skipped even when no zone follows, so `pos` ends after them. An empty zone run
  // gives "UTC".
  const size_t zs = pos;
  // Zone names never begin with a lower-case letter: such a word is the
  // next tag of a dict or meta, not the zone.
  if (const Ch first = char_at(input, pos); first.len != 0 && !is_lower(first.cp))
    pos = run_end(input, pos, is_zone_char);
  auto& dt = out.emplace<HDateTime>();
  // The date and time are taken as local time at `off` seconds from UTC.
  dt.dt = OffsetDateTime::from_local(*date, t, off);
  dt.tz_name = pos > zs ? std::string(input.substr(zs, pos - zs)) : std::string("UTC");
  return {};
}

CodecResult<void> ZincParser::read_time_into(Kind& out) {
  // Tries the full HH:MM:SS shape first and falls back to HH:MM. "12:30" fails the first scan with
  // TooShort and passes the second. When both fail, the error reported is the one from the full
  // shape.
  auto text = read_time_str();
  if (!text) return std::unexpected(std::move(text.error()));
  Time t;
  int32_t off = 0;
  TimeScan sc{*text};
  const TimeErr e = scan_hms(sc, t, false, off);
  if (e == TimeErr::None || scan_hm(*text, t) == TimeErr::None) {
    out.emplace<Time>(t);
    return {};
  }
  return fail(fmt::format("invalid time: {}", describe(e)), pos);
}

// ---------------------------------------------------------------------------
// Strings and URIs

CodecResult<void> ZincParser::read_str_into(std::string& out) {
  const size_t n = input.size();
  return read_quoted(input, pos, '"', "unterminated string", out, [&]() -> CodecResult<void> {
    if (pos >= n) return fail("unexpected end of escape sequence", n);
    const char e = input[pos];
    if (const char r = unescape(e)) {
      out.push_back(r);
      ++pos;
      return {};
    }
    if (e != 'u') {
      const Ch c = char_at(input, pos);
      if (c.len == 0) return fail("invalid UTF-8", pos);
      pos += c.len;
      return fail(fmt::format("unknown escape sequence: \\{}", cp_text(c.cp)), pos);
    }
    ++pos;
    return read_u_escape(input, pos, out);
  });
}

CodecResult<std::string> ZincParser::read_str() {
  return filled<std::string>([&](std::string& v) { return read_str_into(v); });
}

CodecResult<kinds::Uri> ZincParser::read_uri() {
  return filled<Uri>([&](Uri& v) { return read_uri_into(v.val); });
}

CodecResult<void> ZincParser::read_uri_into(std::string& val) {
  const size_t n = input.size();
  // Escapes: a backslash before one of : / ? # [ ] @ \\ & = ; stays in the
  // URI with that character (it is part of the URI's own syntax); "\`" is a
  // backtick; the string escapes (\b \f \n \r \t \" \$ and \u) stand for
  // their character.  Before any other character the backslash is dropped.
  return read_quoted(input, pos, '`', "unterminated URI", val, [&]() -> CodecResult<void> {
    if (pos >= n) return fail("unterminated URI", n);
    const char e = input[pos];
    if (is_uri_kept_escape(e)) {
      val.push_back('\\');
      val.push_back(e);
      ++pos;
      return {};
    }
    if (e == 'u') {
      ++pos;
      return read_u_escape(input, pos, val);
    }
    if (const char r = unescape(e); r != 0 && e != '\\') {
      val.push_back(r);
      ++pos;
      return {};
    }
    // For any other character the backslash is dropped and the whole character is copied, so "\x"
    // gives "x".
    const Ch c = char_at(input, pos);
    if (c.len == 0) return fail("invalid UTF-8", pos);
    val.append(input.substr(pos, c.len));
    pos += c.len;
    return {};
  });
}

// ---------------------------------------------------------------------------
// Refs, symbols, coordinates

CodecResult<kinds::HRef> ZincParser::read_ref() {
  return filled<HRef>([&](HRef& v) { return read_ref_into(v); });
}

CodecResult<void> ZincParser::read_ref_into(kinds::HRef& r) {
  // Reads '@' and then a run of id characters, which may be empty. An optional quoted display
  // string after spaces goes into `dis`.
  if (auto e = expect_start(input, pos, '@'); !e) return e;
  ++pos;  // "@"
  const size_t start = pos;
  pos = run_end(input, pos, is_id_char);
  r.val = std::string(input.substr(start, pos - start));
  // Spaces are consumed whether or not a display string follows.
  skip_spaces();
  if (pos < input.size() && input[pos] == '"') return read_str_into(r.dis.emplace());
  return {};
}

CodecResult<kinds::Symbol> ZincParser::read_symbol() {
  // The name after '^' may be empty.
  if (auto e = expect_start(input, pos, '^'); !e) return std::unexpected(std::move(e.error()));
  ++pos;  // "^"
  const size_t start = pos;
  pos = run_end(input, pos, is_id_char);
  return Symbol(std::string(input.substr(start, pos - start)));
}

CodecResult<kinds::Coord> ZincParser::read_coord() {
  if (auto e = expect_start(input, pos, 'C'); !e) return std::unexpected(std::move(e.error()));
  if (auto e = expect_start(input, pos + 1, '('); !e) return std::unexpected(std::move(e.error()));
  pos += 2;  // "C("
  // Finds the first ',' after "C(" anywhere in the remaining input, then the first ')' after it.
  // Each part is trimmed before parsing, so "C(37.5, -77.4)" gives latitude 37.5 and longitude
  // -77.4.
  const size_t comma = input.find(',', pos);
  if (comma == std::string_view::npos)
    return fail("unterminated coord literal, expected ','", input.size());
  const auto lat = parse_coord_float(trim_white(input.substr(pos, comma - pos)));
  if (!lat) return fail("invalid coord latitude", comma);
  // Written as !(x <= 90) so that NaN is refused too, since every comparison with NaN is false.
  // "C(91,0)" fails on the latitude.
  if (!(std::fabs(*lat) <= 90.0)) return fail("coord latitude must be between -90 and 90", comma);
  const size_t paren = input.find(')', comma + 1);
  if (paren == std::string_view::npos)
    return fail("unterminated coord literal, expected ')'", input.size());
  const auto lng = parse_coord_float(trim_white(input.substr(comma + 1, paren - comma - 1)));
  if (!lng) return fail("invalid coord longitude", paren);
  if (!(std::fabs(*lng) <= 180.0))
    return fail("coord longitude must be between -180 and 180", paren);
  // On success `pos` moves just past the ')'.
  pos = paren + 1;
  return Coord{*lat, *lng};
}

// ---------------------------------------------------------------------------
// Lists and dicts

namespace {
// Increments the depth on construction and decrements it on destruction, so depth_ returns to its
// earlier value on every return, failures included.
struct DepthGuard {
  size_t& d;
  explicit DepthGuard(size_t& depth) : d(depth) { ++d; }
  ~DepthGuard() { --d; }
};
constexpr std::string_view kTooDeep = "maximum nesting depth exceeded";
}  // namespace

CodecResult<kinds::List> ZincParser::read_list() {
  return filled<List>([&](List& v) { return read_list_into(v); });
}

CodecResult<void> ZincParser::read_list_into(kinds::List& items) {
  if (auto e = expect_start(input, pos, '['); !e) return e;
  // The depth is checked before the guard is made, so a refused level is never counted.
  if (depth_ >= kMaxDepth) return fail(std::string(kTooDeep), pos);
  DepthGuard guard(depth_);
  ++pos;  // "["
  skip_spaces();
  // A ']' ends the list. Each item is default-constructed in place and then filled. Commas are
  // optional, so "[1 2]" reads two items.
  while (pos < input.size()) {
    if (input[pos] == ']') {
      ++pos;
      break;
    }
    if (auto e = read_val_into(items.emplace_back()); !e) return e;
    skip_spaces();
    consume_if(',');
    skip_spaces();
  }
  return {};
}

CodecResult<HDict> ZincParser::read_dict() {
  return filled<HDict>([&](HDict& v) { return read_dict_into(v); });
}

CodecResult<void> ZincParser::read_dict_into(HDict& out) {
  if (auto e = expect_start(input, pos, '{'); !e) return e;
  if (depth_ >= kMaxDepth) return fail(std::string(kTooDeep), pos);
  DepthGuard guard(depth_);
  ++pos;  // "{"
  // Entries are collected here and handed to from_entries. When the names are not already
  // ascending it stable-sorts them, and the last of any duplicate names wins, so "{a:1 a:2}" gives
  // a:2.
  std::vector<HDict::Entry> entries;
  skip_spaces();
  while (pos < input.size()) {
    if (input[pos] == '}') {
      ++pos;
      break;
    }
    const size_t name_pos = pos;
    const std::string_view name = read_id();
    // A position that starts no name, such as a stray ',', fails at that position.
    if (name.empty()) return fail("expected tag name", name_pos);
    skip_spaces();
    // A tag without ':' keeps its Marker value, so "{site}" gives site: Marker.
    auto& entry = entries.emplace_back(std::string(name), Kind(kinds::Marker{}));
    if (consume_if(':'))
      if (auto e = read_val_into(entry.second); !e) return e;
    skip_spaces();
    consume_if(',');
    skip_spaces();
  }
  out = HDict::from_entries(std::move(entries));
  return {};
}

}  // namespace quillet::codecs::zinc
