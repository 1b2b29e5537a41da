/*
 * Gives Kind values their out-of-line behaviour: freeing deeply nested lists, dicts and grids
 * without deep recursion, checking and converting calendar dates, times of day and offset
 * date-times, and rendering values as display text or as debug text. Dates convert through day
 * counts from util's civil helpers. Date-times keep UTC seconds with a separate offset and are
 * split into a day and a time of day by floor division. Display and debug both switch on the
 * value's kind and recurse into list items, and debug quotes and escapes the strings it shows
 * through debug_str_to.
 */
#include "quillet/kinds/kind.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "quillet/codecs/shared.hpp"
#include "quillet/util/civil.hpp"
#include "quillet/util/float_text.hpp"
#include "quillet/util/utf8.hpp"

namespace quillet::kinds {

using util::floor_div;
using util::floor_mod;

// ---- release of nested values ----------------------------------------------

namespace {

// Whether freeing `k` would free further values held in lists, dicts or
// grids (a moved-from dict or grid holds nothing).
bool holds_values(const Kind& k) noexcept {
  switch (k.tag()) {
    case Tag::List:
      return !k.get_if<List>()->empty();
    case Tag::Dict: {
      const data::HDict* d = k.get_if<Box<data::HDict>>()->get();
      return d != nullptr && !d->empty() && d->owns_entries();
    }
    case Tag::Grid: {
      const data::HGrid* g = k.get_if<Box<data::HGrid>>()->get();
      // A grid counts if its rows, its meta or its column list is non-empty, matching what
      // for_each_child visits.
      return g != nullptr && (!g->rows.empty() || !g->meta.empty() || !g->cols.empty());
    }
    default:
      return false;
  }
}

// Calls `f` on every value directly inside `k`.
template <class F>
void for_each_child(Kind& k, F&& f) {
  // The values of a dict are not const objects; only the dict's view of
  // them is, to keep its names sorted.
  // Entries shared with a copy stay where they are: freeing this dict only
  // drops its hold on them.
  auto dict_values = [&](const data::HDict& d) {
    if (!d.owns_entries()) return;
    for (const auto& e : d) f(const_cast<Kind&>(e.second));
  };
  switch (k.tag()) {
    case Tag::List:
      for (Kind& c : *k.get_if<List>()) f(c);
      return;
    case Tag::Dict:
      if (data::HDict* d = k.get_if<Box<data::HDict>>()->get()) dict_values(*d);
      return;
    case Tag::Grid:
      if (data::HGrid* g = k.get_if<Box<data::HGrid>>()->get()) {
        dict_values(g->meta);
        for (const auto& c : g->cols) dict_values(c.meta);
        for (const auto& r : g->rows) dict_values(r);
      }
      return;
    default:
      return;
  }
}

}  // namespace

// A first pass returns early, allocating nothing, when no direct child holds values. Only children
// that hold values are moved; leaves stay in place and go with the ordinary release.
void Kind::release_nested() noexcept {
  bool nested = false;
  for_each_child(*this, [&](Kind& c) { nested = nested || holds_values(c); });
  if (!nested) return;
  try {
    // The children that hold values move onto a work list; each is freed
    // once its own such children have moved on, so every free is shallow.
    std::vector<Kind> work;
    auto take = [&](Kind& c) {
      if (holds_values(c)) work.push_back(std::move(c));
    };
    for_each_child(*this, take);
    while (!work.empty()) {
      Kind k = std::move(work.back());
      work.pop_back();
      for_each_child(k, take);
    }
  } catch (...) {
    // Out of memory for the work list: the ordinary release follows.
  }
}

// ---- dates and times -------------------------------------------------------

bool Date::is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes kDays directly; from_ymd checks this before calling.
int Date::days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && is_leap(y)) return 29;
  return kDays[m - 1];
}

// The year range is checked first, then the day against the month's length: 2023-02-29 and
// 2100-02-29 fail, while 2024-02-29 passes.
std::optional<Date> Date::from_ymd(int64_t y, int64_t m, int64_t d) {
  if (y < kMinYear || y > kMaxYear || m < 1 || m > 12 || d < 1) return std::nullopt;
  if (d > days_in_month(y, static_cast<int>(m))) return std::nullopt;
  return Date{static_cast<int32_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

int64_t Date::days_since_epoch() const { return util::days_from_civil(year, month, day); }

// kLimit is 146,400,000 days, about 400,000 years either side of the epoch; from_ymd's year range
// then decides.
std::optional<Date> Date::from_days_since_epoch(int64_t days) {
  // Guard the arithmetic against absurd inputs before converting.
  constexpr int64_t kLimit = 400LL * 366 * 1000;
  if (days < -kLimit || days > kLimit) return std::nullopt;
  const auto c = util::civil_from_days(days);
  return from_ymd(c.y, c.m, c.d);
}

// Nanoseconds from 1e9 up to just under 2e9 stand for a leap second and are allowed only at second
// 59, so 23:59:59 with 1.5e9 ns is 23:59:60.5. secs counts from midnight, so 12:30:15 gives 45015.
std::optional<Time> Time::from_hms_nano(int64_t h, int64_t m, int64_t s, int64_t ns) {
  if (h < 0 || h >= 24 || m < 0 || m >= 60 || s < 0 || s >= 60 || ns < 0) return std::nullopt;
  if (ns >= 2'000'000'000LL) return std::nullopt;
  if (ns >= 1'000'000'000LL && s != 59) return std::nullopt;
  return Time{static_cast<uint32_t>(h * 3600 + m * 60 + s), static_cast<uint32_t>(ns)};
}

// d and t are the local wall clock, and offset is what is added to UTC to reach it, so UTC is
// local minus offset: 10:00 on the epoch day at +3600 stores utc_secs 32400, which is 09:00 UTC.
OffsetDateTime OffsetDateTime::from_local(const Date& d, const Time& t, int32_t offset) {
  const int64_t local = d.days_since_epoch() * 86400 + t.secs;
  return OffsetDateTime{local - offset, t.nanos, offset};
}

// d and t are already UTC; offset is kept only for the local view.
OffsetDateTime OffsetDateTime::from_utc(const Date& d, const Time& t, int32_t offset) {
  return OffsetDateTime{d.days_since_epoch() * 86400 + t.secs, t.nanos, offset};
}

namespace {
// floor_div and floor_mod keep times before the epoch on the right day: secs -1 gives day -1 and
// time 86399, which is 23:59:59 of the day before.
Date date_of_secs(int64_t secs) {
  const auto c = util::civil_from_days(floor_div(secs, 86400));
  return Date{static_cast<int32_t>(c.y), static_cast<uint8_t>(c.m), static_cast<uint8_t>(c.d)};
}
Time time_of_secs(int64_t secs, uint32_t nanos) {
  return Time{static_cast<uint32_t>(floor_mod(secs, 86400)), nanos};
}
}  // namespace

Date OffsetDateTime::local_date() const { return date_of_secs(local_secs()); }
Time OffsetDateTime::local_time() const { return time_of_secs(local_secs(), nanos); }
Date OffsetDateTime::utc_date() const { return date_of_secs(utc_secs); }
Time OffsetDateTime::utc_time() const { return time_of_secs(utc_secs, nanos); }

// The offset is cut to whole minutes toward zero and the local date and time are recomputed from
// it, so the printed time and offset agree: 3661 becomes 3660, shown as +01:01, and -3661 becomes
// -3660, shown as -01:01.
OffsetDateTime::Printable OffsetDateTime::printable() const {
  const int32_t off = offset / 60 * 60;  // toward zero
  const int64_t local = utc_secs + off;
  return Printable{date_of_secs(local), time_of_secs(local, nanos), off};
}

// The seconds of the offset are not shown, and zero prints as +00:00; -5400 prints as -01:30.
void OffsetDateTime::append_offset(std::string& out, int32_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

// ---- display ---------------------------------------------------------------

namespace {

// Years 0 to 9999 print as four digits; other years carry a sign and are padded to at least four
// digits, so -44 prints -0044-03-15 and 10000 prints +10000-01-01.
void append_date(std::string& out, const Date& d) {
  if (d.year >= 0 && d.year <= 9999)
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", d.year, d.month, d.day);
  else if (d.year < 0)
    fmt::format_to(std::back_inserter(out), "-{:04}-{:02}-{:02}", -static_cast<int64_t>(d.year),
                   d.month, d.day);
  else
    fmt::format_to(std::back_inserter(out), "+{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

// HH:MM:SS; a leap second shows as second 60.
void append_hms(std::string& out, const Time& t) {
  const uint32_t sec = t.second() + (t.nanos >= 1'000'000'000u ? 1 : 0);
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", t.hour(), t.minute(), sec);
}

// The debug fraction: 3, 6 or 9 digits.
void append_debug_frac(std::string& out, uint32_t nanos) {
  // The modulo drops a leap second's extra second and keeps its fraction, so 1,500,000,000 shows
  // .500. The shortest exact width is used, so 123,000 shows .000123.
  nanos %= 1'000'000'000u;
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0)
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0)
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  else
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
}

// The unit follows the number with no space between.
void append_number(std::string& out, const Number& n) {
  codecs::shared::append_number_val(out, n.val);
  if (n.unit) out.append(*n.unit);
}

// Human-readable text: strings and URIs appear unquoted, markers as a check mark, refs as @id with
// any dis in single quotes, and datetimes are followed by a space and the zone name.
struct DisplayVisitor {
  std::string& out;
  void operator()(const Null&) { out.append("null"); }
  void operator()(const Marker&) { out.append("\u2713"); }
  void operator()(const NA&) { out.append("NA"); }
  void operator()(const Remove&) { out.append("remove"); }
  void operator()(bool b) { out.append(b ? "true" : "false"); }
  void operator()(const Number& n) { append_number(out, n); }
  void operator()(const std::string& s) { out.append(s); }
  void operator()(const HRef& r) {
    out.push_back('@');
    out.append(r.val);
    if (r.dis) {
      out.append(" '");
      out.append(*r.dis);
      out.push_back('\'');
    }
  }
  void operator()(const Uri& u) { out.append(u.val); }
  void operator()(const Symbol& s) {
    out.push_back('^');
    out.append(s.val);
  }
  void operator()(const Date& d) { append_date(out, d); }
  void operator()(const Time& t) { append_hms(out, t); }
  void operator()(const HDateTime& dt) {
    const auto p = dt.dt.printable();
    append_date(out, p.date);
    out.push_back('T');
    append_hms(out, p.time);
    OffsetDateTime::append_offset(out, p.offset);
    out.push_back(' ');
    out.append(dt.tz_name);
  }
  void operator()(const Coord& c) {
    out.append("C(");
    util::append_float(out, c.lat, util::FloatStyle::Plain);
    out.push_back(',');
    util::append_float(out, c.lng, util::FloatStyle::Plain);
    out.push_back(')');
  }
  void operator()(const XStr& x) {
    out.append(x.type_name);
    out.append("(\"");
    out.append(x.val);
    out.append("\")");
  }
  // Nested lists recurse through display_to, one call level for each level of nesting.
  void operator()(const List& l) {
    out.push_back('[');
    bool first = true;
    for (const auto& v : l) {
      if (!first) out.append(", ");
      first = false;
      display_to(out, v);
    }
    out.push_back(']');
  }
  void operator()(const Box<data::HDict>& d) { out.append(data::display(*d)); }
  void operator()(const Box<data::HGrid>& g) { out.append(data::display(*g)); }
};

}  // namespace

void display_to(std::string& out, const Kind& k) { std::visit(DisplayVisitor{out}, k.variant()); }

std::string display(const Kind& k) {
  std::string s;
  display_to(s, k);
  return s;
}

// Runs the visitor on one bare value directly, without wrapping it in a Kind.
template <class T>
static std::string display_one(const T& v) {
  std::string s;
  DisplayVisitor{s}(v);
  return s;
}

std::string display(const Number& n) { return display_one(n); }
std::string display(const HRef& r) { return display_one(r); }
std::string display(const HDateTime& dt) { return display_one(dt); }
std::string display(const XStr& x) { return display_one(x); }
std::string display(const Coord& c) { return display_one(c); }
std::string display(const Symbol& s) { return display_one(s); }
std::string display(const Uri& u) { return display_one(u); }
std::string display(const Date& d) { return display_one(d); }
std::string display(const Time& t) { return display_one(t); }
std::string display(Marker) { return "\u2713"; }
std::string display(NA) { return "NA"; }
std::string display(Remove) { return "remove"; }

// Indexes by the enum's numeric value, so this list must follow the order of Tag; any value past
// its end shows as ?.
std::string_view tag_name(Tag t) {
  static constexpr std::string_view kNames[] = {
      "Null", "Marker", "NA",     "Remove",   "Bool",  "Number", "Str",  "Ref",  "Uri",
      "Symbol", "Date", "Time", "DateTime", "Coord", "XStr",   "List", "Dict", "Grid"};
  const auto i = static_cast<size_t>(t);
  return i < std::size(kNames) ? kNames[i] : std::string_view("?");
}

// ---- debug -----------------------------------------------------------------

namespace {
// Characters the debug notation shows as \u{..}: controls, format characters,
// separators other than the space, surrogates, private-use and unassigned code
// points, and combining marks that would otherwise attach to the quote.
bool needs_unicode_escape(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
  }
}
}  // namespace

void debug_str_to(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); ++i; continue;
      case '\\': out.append("\\\\"); ++i; continue;
      case '\n': out.append("\\n"); ++i; continue;
      case '\r': out.append("\\r"); ++i; continue;
      case '\t': out.append("\\t"); ++i; continue;
      case '\0': out.append("\\0"); ++i; continue;
      default: break;
    }
    const auto cp = util::decode_utf8(s, i);
    if (!cp) {  // not UTF-8: show the replacement character's escape
      out.append("\\u{fffd}");
      ++i;
      continue;
    }
    if (needs_unicode_escape(cp->cp))
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp->cp));
    else
      out.append(s.substr(i, cp->len));
    i += cp->len;
  }
  out.push_back('"');
}

std::string debug_str(std::string_view s) {
  std::string out;
  debug_str_to(out, s);
  return out;
}

namespace {

// Renders an optional string as None or as Some("...").
void debug_opt(std::string& out, const std::optional<std::string>& o) {
  if (!o) {
    out.append("None");
    return;
  }
  out.append("Some(");
  debug_str_to(out, *o);
  out.push_back(')');
}

void debug_float(std::string& out, double v) { util::append_float(out, v, util::FloatStyle::Debug); }

void debug_time(std::string& out, const Time& t) {
  append_hms(out, t);
  append_debug_frac(out, t.nanos);
}

void debug_number(std::string& out, const Number& n) {
  out.append("Number { val: ");
  debug_float(out, n.val);
  out.append(", unit: ");
  debug_opt(out, n.unit);
  out.append(" }");
}

void debug_ref(std::string& out, const HRef& r) {
  out.append("HRef { val: ");
  debug_str_to(out, r.val);
  out.append(", dis: ");
  debug_opt(out, r.dis);
  out.append(" }");
}

void debug_datetime(std::string& out, const HDateTime& dt) {
  const auto p = dt.dt.printable();
  out.append("HDateTime { dt: ");
  append_date(out, p.date);
  out.push_back('T');
  debug_time(out, p.time);
  OffsetDateTime::append_offset(out, p.offset);
  out.append(", tz_name: ");
  debug_str_to(out, dt.tz_name);
  out.append(" }");
}

void debug_coord(std::string& out, const Coord& c) {
  out.append("Coord { lat: ");
  debug_float(out, c.lat);
  out.append(", lng: ");
  debug_float(out, c.lng);
  out.append(" }");
}

void debug_xstr(std::string& out, const XStr& x) {
  out.append("XStr { type_name: ");
  debug_str_to(out, x.type_name);
  out.append(", val: ");
  debug_str_to(out, x.val);
  out.append(" }");
}

}  // namespace

void debug_dict_to(std::string& out, const data::HDict& d);
void debug_grid_to(std::string& out, const data::HGrid& g);

// The five kinds without content return early with their full text. Every other case opens with
// its name and a parenthesis, and the parenthesis after the switch closes it. Uri and Symbol add
// an inner wrapper of their own, so a Uri prints as Uri(Uri("...")), and the string a"b prints as
// Str("a\"b").
void debug_to(std::string& out, const Kind& k) {
  switch (k.tag()) {
    case Tag::Null: out.append("Null"); return;
    case Tag::Marker: out.append("Marker"); return;
    case Tag::NA: out.append("NA"); return;
    case Tag::Remove: out.append("Remove"); return;
    case Tag::Bool: out.append(*k.get_if<bool>() ? "Bool(true)" : "Bool(false)"); return;
    case Tag::Number:
      out.append("Number(");
      debug_number(out, *k.number());
      break;
    case Tag::Str:
      out.append("Str(");
      debug_str_to(out, *k.str());
      break;
    case Tag::Ref:
      out.append("Ref(");
      debug_ref(out, *k.ref());
      break;
    case Tag::Uri:
      out.append("Uri(Uri(");
      debug_str_to(out, k.get_if<Uri>()->val);
      out.push_back(')');
      break;
    case Tag::Symbol:
      out.append("Symbol(Symbol(");
      debug_str_to(out, k.get_if<Symbol>()->val);
      out.push_back(')');
      break;
    case Tag::Date:
      out.append("Date(");
      append_date(out, *k.get_if<Date>());
      break;
    case Tag::Time:
      out.append("Time(");
      debug_time(out, *k.get_if<Time>());
      break;
    case Tag::DateTime:
      out.append("DateTime(");
      debug_datetime(out, *k.get_if<HDateTime>());
      break;
    case Tag::Coord:
      out.append("Coord(");
      debug_coord(out, *k.get_if<Coord>());
      break;
    case Tag::XStr:
      out.append("XStr(");
      debug_xstr(out, *k.get_if<XStr>());
      break;
    case Tag::List: {
      // With the closing parenthesis after the switch, a list of two items prints as List([Null,
      // Marker]).
      out.append("List([");
      bool first = true;
      for (const auto& v : *k.list()) {
        if (!first) out.append(", ");
        first = false;
        debug_to(out, v);
      }
      out.push_back(']');
      break;
    }
    case Tag::Dict:
      out.append("Dict(");
      debug_dict_to(out, *k.dict());
      break;
    case Tag::Grid:
      out.append("Grid(");
      debug_grid_to(out, *k.grid());
      break;
  }
  out.push_back(')');
}

std::string debug(const Kind& k) {
  std::string s;
  debug_to(s, k);
  return s;
}

// Defines debug for one bare value. These print without the Kind wrapper, so a Date prints as its
// date text alone and a Time as HH:MM:SS plus the debug fraction.
#define QUILLET_DEBUG_ONE(T, fn) \
  std::string debug(const T& v) { \
    std::string s;                \
    fn(s, v);                     \
    return s;                     \
  }
QUILLET_DEBUG_ONE(Number, debug_number)
QUILLET_DEBUG_ONE(HRef, debug_ref)
QUILLET_DEBUG_ONE(HDateTime, debug_datetime)
QUILLET_DEBUG_ONE(XStr, debug_xstr)
QUILLET_DEBUG_ONE(Coord, debug_coord)
QUILLET_DEBUG_ONE(Date, append_date)
QUILLET_DEBUG_ONE(Time, debug_time)
#undef QUILLET_DEBUG_ONE

}  // namespace quillet::kinds
