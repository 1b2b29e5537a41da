/*
 * Reports on federation connectors and triggers their syncs. handle_status builds one row per
 * connector. Most fields come from a state() snapshot, while the transport flag and last sync time
 * are read separately from the connector. handle_sync and handle_sync_one run syncs through
 * state->federation and turn each named result into a name/result/ok row with sync_row. The names
 * and error texts in those rows are passed through valid_utf8 before they are put in the answer.
 */
#include "zelvane/ops/federation.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quillet/util/utf8.hpp"
#include "zelvane/content.hpp"

namespace zelvane::ops::federation {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::HDateTime;
using quillet::kinds::Kind;
using quillet::kinds::Null;
using quillet::kinds::Number;
using quillet::kinds::OffsetDateTime;

namespace {

// Counts travel as Number doubles, so values above 2^53 lose exact precision.
Kind count(std::uint64_t n) { return Kind(Number(static_cast<double>(n))); }

// floor, rather than truncation, keeps nanos in [0, 1e9) for times before the epoch. For example,
// -1.5 s gives utc_secs -2 and nanos 500000000.
Kind utc_date_time(connector::Clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  OffsetDateTime dt;
  dt.utc_secs = secs.count();
  dt.nanos = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  dt.offset = 0;
  return Kind(HDateTime(dt, "UTC"));
}

// The text with each invalid UTF-8 byte replaced by U+FFFD, so that an
// answer that echoes a path segment stays readable.
std::string valid_utf8(std::string_view s) {
  if (quillet::util::is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Each replaced byte becomes the three-byte U+FFFD, so the output can outgrow s; the reserve is
  // only a starting size.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    // When a sequence decodes, its bytes are copied unchanged. When it does not, only one byte is
    // replaced before decoding resumes, so "a\xFFb" becomes "a", U+FFFD, "b".
    if (auto cp = quillet::util::decode_utf8(s, i)) {
      out.append(s.substr(i, cp->len));
      i += cp->len;
    } else {
      quillet::util::append_utf8(out, U'\uFFFD');
      ++i;
    }
  }
  return out;
}

// A successful sync reports its value as the text "N entities", while a failure reports its error
// text. ok carries the outcome as a Bool.
HDict sync_row(std::string name, const connector::SyncResult& result) {
  HDict row;
  row.set("name", Kind(valid_utf8(name)));
  if (result) {
    row.set("result", Kind(fmt::format("{} entities", *result)));
    row.set("ok", Kind(true));
  } else {
    row.set("result", Kind(valid_utf8(result.error())));
    row.set("ok", Kind(false));
  }
  return row;
}

HGrid sync_grid(std::vector<HDict> rows) {
  return HGrid(HDict(), {HCol("name"), HCol("result"), HCol("ok")}, std::move(rows));
}

}  // namespace

std::vector<HCol> status_columns() {
  return {HCol("name"),     HCol("entityCount"),  HCol("transport"),    HCol("connected"),
          HCol("lastSync"), HCol("cacheVersion"), HCol("stalenessSecs")};
}

awaitable<HandlerResult> handle_status(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  std::vector<HDict> rows;
  rows.reserve(state->federation.connectors.size());
  for (const auto& c : state->federation.connectors) {
    // Name, entity count, connected flag, cache version and staleness all come from this one
    // state() call.
    const connector::ConnectorState snap = c->state();
    HDict row;
    row.set("name", Kind(snap.name));
    row.set("entityCount", count(snap.entity_count));
    row.set("transport", Kind(std::string(c->transport_is_ws.load() ? "ws" : "http")));
    row.set("connected", Kind(snap.connected));
    const auto last = c->last_sync.read();
    // A connector that has never synced shows Null for lastSync, and one without a staleness value
    // shows Null for stalenessSecs.
    row.set("lastSync", last ? utc_date_time(*last) : Kind(Null{}));
    row.set("cacheVersion", count(snap.cache_version));
    row.set("stalenessSecs",
            snap.staleness_secs ? Kind(Number(*snap.staleness_secs)) : Kind(Null{}));
    rows.push_back(std::move(row));
  }
  co_return respond_grid(HGrid(HDict(), status_columns(), std::move(rows)), accept);
}

awaitable<HandlerResult> handle_sync(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto results = co_await state->federation.sync_all();
  std::vector<HDict> rows;
  rows.reserve(results.size());
  for (auto& [name, result] : results) rows.push_back(sync_row(std::move(name), result));
  co_return respond_grid(sync_grid(std::move(rows)), accept);
}

awaitable<HandlerResult> handle_sync_one(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  // A missing path parameter becomes an empty name, which is still passed to sync_one.
  std::string name(req.param("name").value_or(std::string_view()));
  // sync_one takes its name by move, so a copy is kept for the answer row.
  std::string wanted = name;
  auto result = co_await state->federation.sync_one(std::move(wanted));
  std::vector<HDict> rows;
  rows.push_back(sync_row(std::move(name), result));
  co_return respond_grid(sync_grid(std::move(rows)), accept);
}

}  // namespace zelvane::ops::federation
