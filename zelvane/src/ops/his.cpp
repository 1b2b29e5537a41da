/*
 * Serves the history read and write operations: hisRead turns a range string into a pair of UTC
 * instants and reads the local history store, and hisWrite turns request rows into store items.
 * Ranges are parsed by a small date reader: `trim`/`trim_start` strip Unicode white space,
 * `scan_number` and `scan_dash` consume a `std::string_view` from the front, and `parse_date`
 * chains them into one "%Y-%m-%d" date. Both handlers check the local entity graph first. When the
 * graph lacks the id, they forward the request to the first federation connector that owns it and
 * return that connector's grid.
 */
#include "zelvane/ops/his.hpp"

#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "server_log.hpp"
#include "zelvane/content.hpp"

namespace zelvane::ops::his {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Date;
using quillet::kinds::HDateTime;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Null;
using quillet::kinds::OffsetDateTime;
using quillet::kinds::Time;

namespace {

auto log() { return detail::server_logger("zelvane::ops::his"); }

// The code point starting at `s[i]` when it is one of the Unicode white
// space characters, with its length in bytes; 0 otherwise.
std::size_t space_len_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // U+0085 and U+00A0, whose UTF-8 forms are two bytes starting with 0xC2.
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // The remaining forms are all three bytes long; returning here also keeps `b(i + 2)` inside the
  // string.
  if (i + 2 >= s.size()) return 0;
  const unsigned c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  // U+2000 to U+200A, U+2028, U+2029 and U+202F.
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Stops at the first byte that does not start a white space code point, so a lone continuation
// byte or invalid UTF-8 ends the trim rather than being skipped.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = space_len_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // Scan from the end: find the last code point start and test it.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    std::size_t n = space_len_at(s, start);
    // A space code point that does not end exactly at the end of the string, or a non-space code
    // point, stops the loop.
    if (n == 0 || start + n != s.size()) break;
    s = s.substr(0, start);
  }
  return s;
}

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kRange = "input is out of range";

// Reads 1..max digits; fails as the "%Y-%m-%d" pattern reader does.
std::expected<std::int64_t, const char*> scan_number(std::string_view& s, std::size_t max) {
  if (s.empty()) return std::unexpected(kShort);
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Rejects the digit before `n * 10 + digit` could pass INT64_MAX.
    if (n > (INT64_MAX - (c - '0')) / 10) return std::unexpected(kRange);
    n = n * 10 + (c - '0');
  }
  // A non-digit in first position is "invalid", which differs from running out of input
  // ("premature end").
  if (i == 0) return std::unexpected(kInvalid);
  s.remove_prefix(i);
  return n;
}

std::expected<void, const char*> scan_dash(std::string_view& s) {
  if (s.empty()) return std::unexpected(kShort);
  if (s.front() != '-') return std::unexpected(kInvalid);
  s.remove_prefix(1);
  return {};
}

// One "%Y-%m-%d" date: a year of up to four digits (any number of digits
// after an explicit sign), a month and a day of up to two.
std::expected<Date, const char*> parse_date(std::string_view s) {
  s = trim_start(s);
  std::int64_t year = 0;
  // Only a signed year may have more than four digits. The sign is applied after the digits are
  // read, so "-0" gives year 0.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    const bool neg = s.front() == '-';
    s.remove_prefix(1);
    auto v = scan_number(s, SIZE_MAX);
    if (!v) return std::unexpected(v.error());
    year = neg ? -*v : *v;
  } else {
    auto v = scan_number(s, 4);
    if (!v) return std::unexpected(v.error());
    year = *v;
  }
  if (auto r = scan_dash(s); !r) return std::unexpected(r.error());
  s = trim_start(s);
  auto month = scan_number(s, 2);
  if (!month) return std::unexpected(month.error());
  // Month and day are range-checked here. Calendar validity, such as the 31st of a 30-day month,
  // is left to `Date::from_ymd`, whose failure is also reported as out of range.
  if (*month < 1 || *month > 12) return std::unexpected(kRange);
  if (auto r = scan_dash(s); !r) return std::unexpected(r.error());
  s = trim_start(s);
  auto day = scan_number(s, 2);
  if (!day) return std::unexpected(day.error());
  if (*day < 1 || *day > 31) return std::unexpected(kRange);
  if (!s.empty()) return std::unexpected(kTrailing);
  auto d = Date::from_ymd(year, *month, *day);
  if (!d) return std::unexpected(kRange);
  return *d;
}

// Wraps the parse error with the offending text for the 400 message.
std::expected<Date, std::string> read_date(std::string_view piece) {
  auto d = parse_date(piece);
  if (!d) return std::unexpected(fmt::format("invalid date '{}': {}", piece, d.error()));
  return *d;
}

// The machine's local date, `back` days ago.
Date local_date(int back) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  auto d = Date::from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday).value_or(Date{});
  return back == 0 ? d : Date::from_days_since_epoch(d.days_since_epoch() - back).value_or(d);
}

// The first connector, in federation order, whose cache holds the id.
std::shared_ptr<connector::Connector> owner_of(const AppState& state, std::string_view id) {
  // Null connector entries are skipped. Returns null when no connector claims the id.
  for (const auto& c : state.federation.connectors) {
    if (c && c->owns(id)) return c;
  }
  return nullptr;
}

HGrid empty_answer() { return HGrid(); }

}  // namespace

// Accepts "today", "yesterday", "A,B" or a single date "A". Everything after a second comma is
// ignored. The result is a start-inclusive, end-exclusive UTC span from midnight of the first day
// to midnight after the last, so a single day spans 86400 seconds.
std::expected<std::pair<OffsetDateTime, OffsetDateTime>, std::string> parse_range(
    std::string_view text) {
  text = trim(text);
  Date first, last;
  // The keywords must match exactly, in lower case, after trimming.
  if (text == "yesterday") {
    first = last = local_date(1);
  } else if (text == "today") {
    first = last = local_date(0);
  } else if (auto comma = text.find(','); comma != std::string_view::npos) {
    std::string_view rest = text.substr(comma + 1);
    std::string_view second = rest.substr(0, rest.find(','));
    auto a = read_date(trim(text.substr(0, comma)));
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = read_date(trim(second));
    if (!b) return std::unexpected(std::move(b.error()));
    first = *a;
    last = *b;
  } else {
    auto a = read_date(text);
    if (!a) return std::unexpected(std::move(a.error()));
    first = last = *a;
  }
  // The end is the midnight after the last day, so that the whole of that
  // day (its last fractional second and a leap second included) is in range.
  OffsetDateTime end = OffsetDateTime::from_utc(last, Time{0, 0}, 0);
  end.utc_secs += 86400;
  return std::pair{OffsetDateTime::from_utc(first, Time{0, 0}, 0), end};
}

// Only the first request row is used, and its `id` must be a Ref and its `range` a Str.
awaitable<HandlerResult> handle_read(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (request->rows.empty()) {
    co_return std::unexpected(HaystackError::bad_request("hisRead request has no rows"));
  }
  const HDict& first = request->rows.front();
  const Kind* id_val = first.get("id");
  if (id_val == nullptr || id_val->ref() == nullptr) {
    co_return std::unexpected(HaystackError::bad_request("hisRead: missing or invalid 'id' Ref"));
  }
  const Kind* range_val = first.get("range");
  if (range_val == nullptr || range_val->str() == nullptr) {
    co_return std::unexpected(
        HaystackError::bad_request("hisRead: missing or invalid 'range' Str"));
  }
  const std::string id = id_val->ref()->val;
  const std::string range = *range_val->str();

  // Ids that are not in the graph and have no owning connector fall through to the local store,
  // which then answers with whatever it holds for that id.
  if (!state->graph.contains(id)) {
    if (auto conn = owner_of(*state, id)) {
      // The raw range string is forwarded, so a remote server parses it itself.
      auto remote = co_await conn->proxy_his_read(id, range);
      if (!remote) {
        co_return std::unexpected(
            HaystackError::internal(fmt::format("federation proxy error: {}", remote.error())));
      }
      co_return respond_grid(*remote, accept);
    }
  }

  auto bounds = parse_range(range);
  if (!bounds) {
    co_return std::unexpected(
        HaystackError::bad_request(fmt::format("hisRead: bad range: {}", bounds.error())));
  }
  auto items = state->his_store.read(id, bounds->first, bounds->second);
  // The store's bounds are inclusive; the range ends before its end instant.
  if (!items.empty() && items.back().ts.same_instant(bounds->second)) items.pop_back();
  HDict meta;
  meta.set("id", Kind(HRef(id)));
  std::vector<HDict> rows;
  rows.reserve(items.size());
  for (auto& item : items) {
    HDict row;
    // Every timestamp is labelled with the "UTC" zone name.
    row.set("ts", Kind(HDateTime(item.ts, "UTC")));
    row.set("val", std::move(item.val));
    rows.push_back(std::move(row));
  }
  const std::size_t n = rows.size();
  HGrid answer(std::move(meta), {HCol("ts"), HCol("val")}, std::move(rows));
  log()->info("hisRead: returning {} rows for point {}", n, id);
  co_return respond_grid(answer, accept);
}

// Unlike hisRead, the point id comes from the grid meta, not from a row.
awaitable<HandlerResult> handle_write(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));
  const Kind* id_val = request->meta.get("id");
  if (id_val == nullptr || id_val->ref() == nullptr) {
    co_return std::unexpected(
        HaystackError::bad_request("hisWrite: grid meta must contain 'id' Ref"));
  }
  const std::string id = id_val->ref()->val;

  if (!state->graph.contains(id)) {
    auto conn = owner_of(*state, id);
    if (!conn) {
      co_return std::unexpected(HaystackError::not_found(fmt::format("entity not found: {}", id)));
    }
    // Rows are forwarded as they are, without the per-row `ts` check below.
    auto remote = co_await conn->proxy_his_write(id, std::move(request->rows));
    if (!remote) {
      co_return std::unexpected(
          HaystackError::internal(fmt::format("federation proxy error: {}", remote.error())));
    }
    co_return respond_grid(*remote, accept);
  }

  std::vector<his_store::HisItem> items;
  items.reserve(request->rows.size());
  // Every row is checked before anything is stored, so one bad row rejects the whole request and
  // writes nothing. The message names the zero-based row index.
  for (std::size_t i = 0; i < request->rows.size(); ++i) {
    const HDict& row = request->rows[i];
    const Kind* ts = row.get("ts");
    const HDateTime* dt = ts != nullptr ? ts->get_if<HDateTime>() : nullptr;
    if (dt == nullptr) {
      co_return std::unexpected(HaystackError::bad_request(
          fmt::format("hisWrite: row {} missing or invalid 'ts' DateTime", i)));
    }
    const Kind* val = row.get("val");
    // A row without `val` is stored with a Null value.
    items.push_back({dt->dt, val != nullptr ? *val : Kind(Null{})});
  }
  const std::size_t n = items.size();
  state->his_store.write(id, std::move(items));
  log()->info("hisWrite: stored {} items for point {}", n, id);
  co_return respond_grid(empty_answer(), accept);
}

}  // namespace zelvane::ops::his
