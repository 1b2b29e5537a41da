// The Zinc writer: scalar texts, meta, whole grids and the streamed pieces.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "codecs/zinc/chars.hpp"
#include "quillet/codecs/shared.hpp"
#include "quillet/codecs/zinc.hpp"
#include "quillet/util/float_text.hpp"

namespace quillet::codecs::zinc {

using namespace detail;  // NOLINT

namespace {

constexpr std::string_view kGridAsScalar = "grids cannot be encoded as scalars";
constexpr std::string_view kTooDeepToWrite = "value nested too deeply to be written as Zinc";

// Bytes that escape_str replaces, and their letters.
struct EscapeTable {
  char letter[256] = {};
  constexpr EscapeTable() {
    letter[static_cast<unsigned char>('\\')] = '\\';
    letter[static_cast<unsigned char>('"')] = '"';
    letter[static_cast<unsigned char>('\n')] = 'n';
    letter[static_cast<unsigned char>('\r')] = 'r';
    letter[static_cast<unsigned char>('\t')] = 't';
    letter[static_cast<unsigned char>('$')] = '$';
    letter[static_cast<unsigned char>('\b')] = 'b';
    letter[static_cast<unsigned char>('\f')] = 'f';
  }
};
constexpr EscapeTable kEscapes;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of `w` is zero.
constexpr uint64_t has_zero(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Whether any byte of the eight might need an escape: a byte below 0x0E
// (among them backspace, tab, line feed, form feed, carriage return), a
// double quote, a dollar sign or a backslash.  Bytes of 0x80 and above are
// never escaped.
constexpr bool may_need_escape(uint64_t w) {
  const uint64_t ascii = ~w & kHighs;
  const uint64_t below = (w - kOnes * 0x0E) & ascii;
  return (below | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '$')) |
          has_zero(w ^ (kOnes * '\\'))) != 0;
}

// Byte order of names; short names (nearly all tag names) are compared
// inline.
inline int name_cmp(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n > 32) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  } else {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i])
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The first eight bytes of a name as a big-endian number (zero-padded), so
// that most name comparisons are one integer comparison.
inline uint64_t prefix8(const std::string& s) {
  uint64_t w = 0;
  if (s.size() >= 8) {
    std::memcpy(&w, s.data(), 8);
    return __builtin_bswap64(w);
  }
  for (size_t i = 0; i < s.size(); ++i)
    w |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (56 - 8 * i);
  return w;
}

// A column name with its prefix, for the merge of row entries with columns.
struct ColKey {
  uint64_t prefix;
  const std::string* name;
};

inline int key_cmp(const std::string& a, const ColKey& b) {
  const uint64_t pa = prefix8(a);
  if (pa != b.prefix) return pa < b.prefix ? -1 : 1;
  if (a.size() <= 8 && b.name->size() <= 8)
    return a.size() < b.name->size() ? -1 : (a.size() > b.name->size() ? 1 : 0);
  return name_cmp(a, *b.name);
}

// The row's value of one tag: a binary search over the dict's sorted entries.
const Kind* find_tag(const HDict& row, std::string_view name) {
  const auto& e = row.iter();
  size_t lo = 0, hi = e.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int c = name_cmp(e[mid].first, name);
    if (c == 0) return &e[mid].second;
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

inline char* put_2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// "%Y": four digits for 0..9999, otherwise a sign and at least four digits.
inline char* put_year(char* p, int64_t y) {
  if (y >= 0 && y <= 9999) {
    const auto u = static_cast<unsigned>(y);
    p = put_2(p, u / 100);
    return put_2(p, u % 100);
  }
  *p++ = y < 0 ? '-' : '+';
  uint64_t v = y < 0 ? static_cast<uint64_t>(-y) : static_cast<uint64_t>(y);
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < 4) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// "YYYY-MM-DD"
inline char* put_date(char* p, const Date& d) {
  p = put_year(p, d.year);
  *p++ = '-';
  p = put_2(p, d.month);
  *p++ = '-';
  return put_2(p, d.day);
}

void append_date(std::string& out, const Date& d) {
  char buf[32];
  out.append(buf, static_cast<size_t>(put_date(buf, d) - buf));
}

// `pr` is v.dt.printable(): the offset cut to whole minutes and the local
// time under that same offset, so that the text denotes the stored instant.
void append_datetime(std::string& out, const HDateTime& v, const OffsetDateTime::Printable& pr) {
  const Time& t = pr.time;
  char buf[80];
  char* p = put_date(buf, pr.date);
  *p++ = 'T';
  p = put_2(p, t.hour());
  *p++ = ':';
  p = put_2(p, t.minute());
  *p++ = ':';
  // A leap second shows as second 60.
  p = put_2(p, t.second() + (t.nanos >= 1'000'000'000u ? 1 : 0));
  uint32_t frac = t.nanos % 1'000'000'000u;
  if (frac != 0) {
    *p++ = '.';
    int len = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --len;
    }
    for (int i = len - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += len;
  }
  const int32_t off = pr.offset;
  const uint32_t a = static_cast<uint32_t>(off < 0 ? -off : off);
  *p++ = off < 0 ? '-' : '+';
  p = put_2(p, a / 3600);
  *p++ = ':';
  p = put_2(p, a / 60 % 60);
  *p++ = ' ';
  out.append(buf, static_cast<size_t>(p - buf));
  out.append(v.tz_name);
}

// A URI's text as the reader reads it back: a backtick, a line feed and a
// carriage return are escaped; a backslash before a character that URIs keep
// escaped (":", "/", "\\" ...) is written with it as it stands, any other
// backslash as "\u005c".
void append_uri(std::string& out, std::string_view s) {
  out.push_back('`');
  size_t run = 0;
  auto flush = [&](size_t i, std::string_view with) {
    out.append(s.data() + run, i - run);
    out.append(with);
    run = i + 1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '`') {
      flush(i, "\\`");
    } else if (c == '\n') {
      flush(i, "\\n");
    } else if (c == '\r') {
      flush(i, "\\r");
    } else if (c == '\\') {
      if (i + 1 < s.size() && is_uri_kept_escape(s[i + 1])) {
        ++i;  // the pair stands as it is
      } else {
        flush(i, "\\u005c");
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('`');
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  escape_str_to(out, s);
  out.push_back('"');
}

// Why a value cannot be written: empty while all is well.  The first
// failure ends the text; `detail::check_*` give the message.
struct Fail {
  std::string msg;
};

bool append_scalar(std::string& out, const Kind& val, Fail& f, size_t depth);

bool append_dict_items(std::string& out, const HDict& d, Fail& f, size_t depth) {
  // The dict keeps its entries in byte order of their names.
  bool first = true;
  for (const auto& [name, v] : d) {
    if (!writable_name(name)) {
      f.msg = unwritable_name_msg(name);
      return false;
    }
    if (!first) out.push_back(' ');
    first = false;
    out.append(name);
    if (v.is<kinds::Marker>()) continue;
    out.push_back(':');
    if (!append_scalar(out, v, f, depth)) return false;
  }
  return true;
}

template <class Check>
bool checked(Fail& f, std::string_view what, std::string_view text, Check&& ok) {
  if (ok(text)) [[likely]]
    return true;
  f.msg = fmt::format("{} ", what);
  debug_text_to(f.msg, text);
  f.msg.append(" cannot be written as Zinc");
  return false;
}

// Appends the text of `val`; false (with the reason in `f`) when a grid was
// met at any depth, a text cannot be read back, or the nesting is deeper
// than the reader reads.
bool append_scalar(std::string& out, const Kind& val, Fail& f, size_t depth) {
  switch (val.tag()) {
    case kinds::Tag::Null:
      out.push_back('N');
      return true;
    case kinds::Tag::Marker:
      out.push_back('M');
      return true;
    case kinds::Tag::NA:
      out.append("NA", 2);
      return true;
    case kinds::Tag::Remove:
      out.push_back('R');
      return true;
    case kinds::Tag::Bool:
      out.push_back(*val.get_if<bool>() ? 'T' : 'F');
      return true;
    case kinds::Tag::Number: {
      const Number& n = *val.get_if<Number>();
      shared::append_number_val(out, n.val);
      if (n.unit) {
        if (!checked(f, "unit", *n.unit, writable_unit)) return false;
        out.append(*n.unit);
      }
      return true;
    }
    case kinds::Tag::Str:
      append_quoted(out, *val.get_if<std::string>());
      return true;
    case kinds::Tag::Ref: {
      const HRef& r = *val.get_if<HRef>();
      if (!checked(f, "ref id", r.val, writable_id)) return false;
      out.push_back('@');
      out.append(r.val);
      if (r.dis) {
        out.push_back(' ');
        append_quoted(out, *r.dis);
      }
      return true;
    }
    case kinds::Tag::Uri:
      append_uri(out, val.get_if<Uri>()->val);
      return true;
    case kinds::Tag::Symbol: {
      const std::string& sym = val.get_if<Symbol>()->val;
      if (!checked(f, "symbol", sym, writable_id)) return false;
      out.push_back('^');
      out.append(sym);
      return true;
    }
    case kinds::Tag::Date: {
      const Date& d = *val.get_if<Date>();
      if (!writable_year(d.year)) {
        f.msg = fmt::format("date with year {} cannot be written as Zinc", d.year);
        return false;
      }
      append_date(out, d);
      return true;
    }
    case kinds::Tag::Time:
      shared::append_time(out, *val.get_if<Time>());
      return true;
    case kinds::Tag::DateTime: {
      const HDateTime& dt = *val.get_if<HDateTime>();
      const OffsetDateTime::Printable pr = dt.dt.printable();
      if (const int32_t y = pr.date.year; !writable_year(y)) {
        f.msg = fmt::format("date-time with year {} cannot be written as Zinc", y);
        return false;
      }
      if (!checked(f, "time zone name", dt.tz_name, writable_zone)) return false;
      append_datetime(out, dt, pr);
      return true;
    }
    case kinds::Tag::Coord: {
      const Coord& c = *val.get_if<Coord>();
      if (!(std::fabs(c.lat) <= 90.0) || !(std::fabs(c.lng) <= 180.0)) {
        f.msg = fmt::format("coord {} cannot be written as Zinc (latitude within -90..90 and "
                            "longitude within -180..180)",
                            kinds::display(c));
        return false;
      }
      out.append("C(", 2);
      util::append_float(out, c.lat, util::FloatStyle::Plain);
      out.push_back(',');
      util::append_float(out, c.lng, util::FloatStyle::Plain);
      out.push_back(')');
      return true;
    }
    case kinds::Tag::XStr: {
      const XStr& x = *val.get_if<XStr>();
      if (!checked(f, "XStr type name", x.type_name, writable_xstr_type)) return false;
      out.append(x.type_name);
      out.push_back('(');
      append_quoted(out, x.val);
      out.push_back(')');
      return true;
    }
    case kinds::Tag::List: {
      if (depth >= ZincParser::kMaxDepth) {
        f.msg = std::string(kTooDeepToWrite);
        return false;
      }
      const List& items = *val.get_if<List>();
      out.push_back('[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out.append(", ", 2);
        if (!append_scalar(out, items[i], f, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case kinds::Tag::Dict:
      if (depth >= ZincParser::kMaxDepth) {
        f.msg = std::string(kTooDeepToWrite);
        return false;
      }
      out.push_back('{');
      if (!append_dict_items(out, *val.dict(), f, depth + 1)) return false;
      out.push_back('}');
      return true;
    case kinds::Tag::Grid:
      f.msg = std::string(kGridAsScalar);
      return false;
  }
  f.msg = std::string(kGridAsScalar);
  return false;
}

CodecError fail_error(Fail& f) { return CodecError::encoding(std::move(f.msg)); }

template <class F>
CodecResult<std::string> to_string_result(F&& fill) {
  std::string out;
  if (auto r = fill(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

void escape_str_to(std::string& out, std::string_view s) {
  // Copy runs of plain bytes whole; the eight escaped characters are ASCII,
  // so a byte test never splits a multi-byte character.  Eight bytes at a
  // time are checked for anything that might need an escape (bytes below
  // 0x0E, '"', '$', '\\'); a hit is then resolved byte by byte.
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p != end) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (!may_need_escape(w)) {
        p += 8;
        continue;
      }
    }
    const char* stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) {
      const char letter = kEscapes.letter[static_cast<unsigned char>(*p)];
      if (letter == 0) continue;
      out.append(run, static_cast<size_t>(p - run));
      const char pair[2] = {'\\', letter};
      out.append(pair, 2);
      run = p + 1;
    }
  }
  out.append(run, static_cast<size_t>(end - run));
}

std::string escape_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  escape_str_to(out, s);
  return out;
}

CodecResult<void> encode_scalar_to(std::string& out, const Kind& val) {
  Fail f;
  if (!append_scalar(out, val, f, 0)) return std::unexpected(fail_error(f));
  return {};
}

std::optional<std::string> check_writable(const Kind& val) {
  std::string scratch;
  Fail f;
  if (append_scalar(scratch, val, f, 0)) return std::nullopt;
  return std::move(f.msg);
}

std::optional<std::string> check_name(std::string_view name) {
  if (writable_name(name)) return std::nullopt;
  return unwritable_name_msg(name);
}

CodecResult<std::string> encode_scalar(const Kind& val) {
  return to_string_result([&](std::string& out) { return encode_scalar_to(out, val); });
}

CodecResult<void> encode_meta_to(std::string& out, const HDict& meta) {
  Fail f;
  if (!append_dict_items(out, meta, f, 0)) return std::unexpected(fail_error(f));
  return {};
}

CodecResult<std::string> encode_meta(const HDict& meta) {
  return to_string_result([&](std::string& out) { return encode_meta_to(out, meta); });
}

CodecResult<void> encode_grid_header_to(std::string& out, const HGrid& grid) {
  Fail f;
  out.append("ver:\"3.0\"");
  if (!grid.meta.empty()) {
    out.push_back(' ');
    if (!append_dict_items(out, grid.meta, f, 0)) return std::unexpected(fail_error(f));
  }
  out.push_back('\n');
  if (grid.cols.empty()) {
    out.append("empty\n");
    return {};
  }
  if (grid.cols.size() == 1 && grid.cols[0].name == "empty" && grid.cols[0].meta.empty())
    return std::unexpected(CodecError::encoding(
        "a grid whose only column is named 'empty' cannot be written as Zinc"));
  for (size_t i = 0; i < grid.cols.size(); ++i) {
    const HCol& c = grid.cols[i];
    if (i != 0) out.push_back(',');
    if (!writable_name(c.name))
      return std::unexpected(CodecError::encoding(unwritable_name_msg(c.name)));
    out.append(c.name);
    if (!c.meta.empty()) {
      out.push_back(' ');
      if (!append_dict_items(out, c.meta, f, 0)) return std::unexpected(fail_error(f));
    }
  }
  out.push_back('\n');
  return {};
}

CodecResult<std::string> encode_grid_header(const HGrid& grid) {
  return to_string_result([&](std::string& out) { return encode_grid_header_to(out, grid); });
}

CodecResult<void> encode_grid_row_to(std::string& out, std::span<const HCol> cols,
                                     const HDict& row) {
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i != 0) out.push_back(',');
    const Kind* v = find_tag(row, cols[i].name);
    Fail f;
    if (v == nullptr) {
      out.push_back('N');
    } else if (!append_scalar(out, *v, f, 0)) {
      return std::unexpected(fail_error(f));
    }
  }
  out.push_back('\n');
  return {};
}

CodecResult<std::string> encode_grid_row(std::span<const HCol> cols, const HDict& row) {
  return to_string_result(
      [&](std::string& out) { return encode_grid_row_to(out, cols, row); });
}

CodecResult<void> encode_grid_rows_to(std::string& out, const HGrid& grid, size_t first,
                                      size_t last) {
  last = std::min(last, grid.rows.size());
  if (first >= last) return {};
  const size_t ncols = grid.cols.size();
  if (ncols == 0) {
    out.append(last - first, '\n');
    return {};
  }
  // The columns in name order (ties in grid order), once; each row's sorted
  // entries are then matched to the columns in one merge pass.
  std::vector<uint32_t> order(ncols);
  for (size_t i = 0; i < ncols; ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return name_cmp(grid.cols[a].name, grid.cols[b].name) < 0;
  });
  std::vector<ColKey> keys(ncols);
  for (size_t k = 0; k < ncols; ++k) {
    const std::string& name = grid.cols[order[k]].name;
    keys[k] = ColKey{prefix8(name), &name};
  }
  std::vector<const Kind*> cells(ncols);
  const size_t rows_start = out.size();
  constexpr size_t kSampleRows = 64;
  constexpr size_t kAhead = 4;
  Fail fail;
  for (size_t r = first; r < last; ++r) {
    const size_t done = r - first;
    if (done == kSampleRows && last - first > 2 * kSampleRows) {
      // Size the text from the first rows, so that a large grid is written
      // with little regrowth and nothing far beyond its real length.
      const size_t per_row = (out.size() - rows_start) / kSampleRows + 1;
      const size_t left = last - r;
      out.reserve(out.size() + per_row * left + per_row * left / 8);
    }
    // Rows sit behind two pointers (the shared entries, then their
    // storage): fetch ahead so that the walk does not wait on memory.
    if (r + 2 * kAhead < last) __builtin_prefetch(&grid.rows[r + 2 * kAhead].iter());
    if (r + kAhead < last) {
      const auto& ahead = grid.rows[r + kAhead].iter();
      const char* p = reinterpret_cast<const char*>(ahead.data());
      const size_t bytes = ahead.size() * sizeof(HDict::Entry);
      for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    }
    const auto& e = grid.rows[r].iter();
    size_t j = 0;
    for (size_t k = 0; k < ncols; ++k) {
      int cmp = -1;
      while (j < e.size() && (cmp = key_cmp(e[j].first, keys[k])) < 0) ++j;
      cells[order[k]] = (j < e.size() && cmp == 0) ? &e[j].second : nullptr;
    }
    for (size_t i = 0; i < ncols; ++i) {
      if (i != 0) out.push_back(',');
      if (cells[i] == nullptr) {
        out.push_back('N');
      } else if (!append_scalar(out, *cells[i], fail, 0)) {
        return std::unexpected(fail_error(fail));
      }
    }
    out.push_back('\n');
  }
  return {};
}

CodecResult<void> encode_grid_to(std::string& out, const HGrid& grid) {
  if (auto r = encode_grid_header_to(out, grid); !r) return r;
  return encode_grid_rows_to(out, grid, 0, grid.rows.size());
}

CodecResult<std::string> encode_grid(const HGrid& grid) {
  return to_string_result([&](std::string& out) { return encode_grid_to(out, grid); });
}

// ---------------------------------------------------------------------------

CodecResult<std::string> ZincCodec::encode_grid(const HGrid& grid) const {
  return zinc::encode_grid(grid);
}

CodecResult<std::string> ZincCodec::encode_scalar(const Kind& val) const {
  return zinc::encode_scalar(val);
}

CodecResult<std::string> ZincCodec::encode_grid_header(const HGrid& grid) const {
  return zinc::encode_grid_header(grid);
}

CodecResult<std::string> ZincCodec::encode_grid_row(std::span<const HCol> cols,
                                                    const HDict& row) const {
  return zinc::encode_grid_row(cols, row);
}

}  // namespace quillet::codecs::zinc

namespace quillet::codecs {
const zinc::ZincCodec ZINC{};
}  // namespace quillet::codecs
