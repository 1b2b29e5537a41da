/*
 * Answers read requests, either for a list of ids or for a filter, from the local entity graph,
 * and falls back on the federation's connector caches for what the graph lacks. handle decodes the
 * request and decides whether answer runs on the current worker or off it. answer dispatches on
 * the request's columns and encodes the grid either in one body or, above kStreamThreshold rows,
 * as streamed pieces. build_result_grid is shared by both read paths and by the watch handlers: it
 * turns any set of rows into a grid whose columns are the sorted union of the rows' tag names.
 */
#include "zelvane/ops/read.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "offload.hpp"
#include "zelvane/content.hpp"

namespace zelvane::ops::read {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::HRef;
using quillet::kinds::Kind;

namespace {

// Stands in for an id that neither the graph nor any cache could supply, so the caller still gets
// a row naming that id.
HDict id_only_row(std::string id) {
  HDict d;
  d.set("id", Kind(HRef(std::move(id))));
  return d;
}

}  // namespace

// Rows are kept in their given order and moved into the grid unchanged. An empty input gives a
// default grid with no columns.
HGrid build_result_grid(std::vector<HDict> rows) {
  if (rows.empty()) return HGrid();
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> names;
  // Rows mostly repeat a few sets of tag names: a row with the same names
  // as one of the last few sets taken adds nothing new.
  std::array<const HDict*, 4> recent{};
  // Counts the rows taken so far; next % 4 overwrites the oldest of the four remembered rows in
  // turn.
  std::size_t next = 0;
  // Compares names position by position, so it depends on iter() giving names in a fixed order.
  // Two rows with the same names in a different order count as different and are simply scanned
  // again, which costs time but changes no result.
  auto same_names = [](const HDict& a, const HDict& b) {
    const auto& x = a.iter();
    const auto& y = b.iter();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].first != y[i].first) return false;
    }
    return true;
  };
  for (const auto& row : rows) {
    if (std::any_of(recent.begin(), recent.end(),
                    [&](const HDict* r) { return r != nullptr && same_names(*r, row); })) {
      continue;
    }
    // The pointer stays valid because rows is not changed until the loop is over.
    recent[next++ % recent.size()] = &row;
    for (const auto& [name, val] : row) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  // Sorting makes the column order independent of the row order: rows {id, dis} and {id, area}
  // give the columns area, dis, id.
  std::sort(names.begin(), names.end());
  std::vector<HCol> cols;
  cols.reserve(names.size());
  for (auto n : names) cols.emplace_back(std::string(n));
  return HGrid(HDict(), std::move(cols), std::move(rows));
}

// Request rows whose id cell is missing or not a Ref are skipped. Local hits come first, in
// request order, and misses are appended after them, so the result order can differ from the
// request order.
HGrid read_by_id(const HGrid& request, const AppState& state) {
  std::vector<HDict> found;
  std::vector<std::string> misses;
  for (const auto& row : request.rows) {
    const Kind* id = row.get("id");
    if (id == nullptr || id->ref() == nullptr) continue;
    const std::string& text = id->ref()->val;
    if (auto entity = state.graph.get(text)) {
      found.push_back(std::move(*entity));
    } else {
      misses.push_back(text);
    }
  }
  if (!misses.empty()) {
    // Without connectors, every miss becomes an id-only row. With connectors, the batch read
    // splits the misses into cached entities, whose null entries are skipped, and ids found
    // nowhere.
    if (state.federation.connectors.empty()) {
      for (auto& id : misses) found.push_back(id_only_row(std::move(id)));
    } else {
      auto [cached, nowhere] = state.federation.batch_read_by_id(std::move(misses));
      for (const auto& e : cached) {
        if (e) found.push_back(*e);
      }
      for (auto& id : nowhere) found.push_back(id_only_row(std::move(id)));
    }
  }
  return build_result_grid(std::move(found));
}

// Only the first request row is read. filter must be a Str; limit is optional and goes through
// count_from_f64, and 0 means no limit.
std::expected<HGrid, HaystackError> read_by_filter(const HGrid& request, const AppState& state) {
  if (request.rows.empty()) return std::unexpected(HaystackError::bad_request("request grid has no rows"));
  const HDict& first = request.rows.front();
  const Kind* filter_val = first.get("filter");
  if (filter_val == nullptr || filter_val->str() == nullptr) {
    return std::unexpected(HaystackError::bad_request("filter must be a Str value"));
  }
  const std::string& filter = *filter_val->str();
  std::uint64_t limit = 0;
  if (const Kind* l = first.get("limit"); l != nullptr && l->number() != nullptr) {
    limit = content::count_from_f64(l->number()->val);
  }
  // "*" skips the filter parser and takes every entity, cut down to the limit.
  const bool star = filter == "*";

  std::vector<HDict> rows;
  if (star) {
    rows = state.graph.all_entities();
    if (limit > 0 && rows.size() > limit) rows.resize(static_cast<std::size_t>(limit));
  } else {
    // On a platform where size_t is narrower than 64 bits, a huge limit is clamped to the size_t
    // maximum rather than wrapping.
    std::size_t graph_limit = limit > std::numeric_limits<std::size_t>::max()
                                  ? std::numeric_limits<std::size_t>::max()
                                  : static_cast<std::size_t>(limit);
    auto grid = state.graph.read_filter(filter, graph_limit);
    if (!grid) {
      return std::unexpected(
          HaystackError::bad_request(fmt::format("filter error: {}", grid.error().to_string())));
    }
    rows = std::move(grid->rows);
  }

  // Connector caches fill what the local graph left of the limit. An empty
  // federation has nothing to add.
  const bool room = limit == 0 || rows.size() < limit;
  if (room && !state.federation.connectors.empty()) {
    if (star) {
      // Cached entities are taken in the federation's order until the limit is reached, and null
      // entries are skipped.
      for (const auto& e : state.federation.all_cached_entities()) {
        if (limit > 0 && rows.size() >= limit) break;
        if (e) rows.push_back(*e);
      }
    } else {
      // room guarantees rows.size() < limit here, so this cannot underflow. For example, a limit
      // of 10 with 7 local rows asks the caches for 3; with no limit the request is unbounded.
      std::uint64_t remaining =
          limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit - rows.size();
      auto cached = state.federation.filter_cached_entities(filter, remaining);
      if (!cached) {
        return std::unexpected(HaystackError::bad_request(
            fmt::format("federation filter error: {}", cached.error())));
      }
      for (const auto& e : *cached) {
        if (e) rows.push_back(*e);
      }
    }
  }
  return build_result_grid(std::move(rows));
}

namespace {

// Reads and encodes the answer to a decoded request.
HandlerResult answer(const HGrid& request, const AppState& state, std::string_view accept) {
  HGrid answer;
  // If a request has both an id and a filter column, id wins.
  if (request.col("id") != nullptr) {
    answer = read_by_id(request, state);
  } else if (request.col("filter") != nullptr) {
    auto r = read_by_filter(request, state);
    if (!r) return std::unexpected(std::move(r.error()));
    answer = std::move(*r);
  } else {
    return std::unexpected(HaystackError::bad_request("request must have 'id' or 'filter' column"));
  }

  // Only a streaming encoding that yields pieces is marked streamed. With no pieces, the response
  // carries just the header as its body.
  if (answer.rows.size() > kStreamThreshold) {
    auto enc = content::encode_response_streaming(answer, accept);
    if (!enc) return std::unexpected(content::encoding_error(enc.error()));
    Response r = Response::ok(enc->content_type, std::move(enc->header));
    r.pieces = std::move(enc->pieces);
    r.streamed = !r.pieces.empty();
    return r;
  }
  return respond_grid(answer, accept);
}

// Whether the answer may be large: a read of more ids, or a filter over a
// graph of more entities, than this.
constexpr std::size_t kOffloadRows = 2000;

}  // namespace

// Whether to offload is decided before reading. An id read offloads above 2000 request rows. A
// filter read offloads when the graph holds more than 2000 entities or any connector exists, since
// the cache reads can be large. For example, a filter on a 1500-entity graph with no connectors
// runs inline.
awaitable<HandlerResult> handle(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));

  const bool by_id = request->col("id") != nullptr;
  const bool large = by_id ? request->rows.size() > kOffloadRows
                           : state->graph.len() > kOffloadRows ||
                                 !state->federation.connectors.empty();
  if (!large) co_return answer(*request, *state, accept);
  // A large answer is read and encoded off the worker, which meanwhile
  // serves its other connections.
  auto job = std::make_shared<std::tuple<HGrid, AppStatePtr, std::string>>(
      std::move(*request), state, std::string(accept));
  // The job owns the request, the state pointer and a copy of accept, so the work does not depend
  // on req's storage wherever it runs.
  auto work = [job] { return answer(std::get<0>(*job), *std::get<1>(*job), std::get<2>(*job)); };
  HandlerResult result = co_await detail::off_worker(std::move(work));
  co_return result;
}

}  // namespace zelvane::ops::read
