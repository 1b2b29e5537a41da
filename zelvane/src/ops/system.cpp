/*
 * Handles the status, backup and restore operations. status reports the uptime since the state's
 * started_at, together with the entity and watch counts, as a one-row grid. backup_body encodes a
 * snapshot of the graph as JSON4 and refuses output larger than limit. restore decodes a JSON4
 * grid and stores each row that has an id through data::store_row, then answers with the count.
 */
#include "zelvane/ops/system.hpp"

#include <chrono>

#include <fmt/format.h>

#include "quillet/codecs/json.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "zelvane/content.hpp"
#include "zelvane/ops/data.hpp"

namespace zelvane::ops::system {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Number;

awaitable<HandlerResult> handle_status(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  // steady_clock is used, so changes to the wall clock do not affect the uptime.
  const auto elapsed = std::chrono::steady_clock::now() - state->started_at;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // The leftover below a whole second is kept so the uptime has a fraction: 90.25 s is 90 +
  // 250000000 / 1e9.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const double uptime =
      static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
  const std::size_t entities = state->graph.len();
  const std::size_t watches = state->watches.len();

  HDict row;
  row.set("uptime", Kind(Number(uptime, std::string("s"))));
  row.set("entityCount", Kind(Number(static_cast<double>(entities))));
  row.set("watchCount", Kind(Number(static_cast<double>(watches))));
  HGrid answer(HDict(), {HCol("uptime"), HCol("entityCount"), HCol("watchCount")},
               {std::move(row)});
  co_return respond_grid(answer, accept);
}

// The whole grid is built under the graph's read lock, then encoded outside it. Any output longer
// than limit bytes is an error instead of a backup.
std::expected<std::string, HaystackError> backup_body(const AppState& state, std::size_t limit) {
  auto grid = state.graph.read([](const quillet::graph::entity_graph::EntityGraph& g) {
    return g.to_grid("");
  });
  if (!grid) {
    return std::unexpected(
        HaystackError::internal(fmt::format("backup failed: {}", grid.error().to_string())));
  }
  auto text = quillet::codecs::JSON4.encode_grid(*grid);
  if (!text) {
    return std::unexpected(
        HaystackError::internal(fmt::format("JSON encoding error: {}", text.error().to_string())));
  }
  if (text->size() > limit) {
    return std::unexpected(HaystackError::internal(
        fmt::format("backup failed: the backup would be {} bytes, more than restore takes "
                    "({} bytes)",
                    text->size(), limit)));
  }
  return std::move(*text);
}

awaitable<HandlerResult> handle_backup(Request, AppStatePtr state) {
  auto body = backup_body(*state);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Response::ok(content::kJson, std::move(*body));
}

awaitable<HandlerResult> handle_restore(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto grid = quillet::codecs::JSON4.decode_grid(req.body);
  if (!grid) {
    co_return std::unexpected(HaystackError::bad_request(
        fmt::format("failed to decode JSON body: {}", grid.error().to_string())));
  }
  // Frees the raw body's memory before the rows are stored.
  req.body = std::string();  // the decoded grid is all that is needed now

  std::uint64_t count = 0;
  for (std::size_t i = 0; i < grid->rows.size(); ++i) {
    HDict& row = grid->rows[i];
    // Rows without an id are skipped and not counted.
    if (row.id() == nullptr) continue;
    // The first failure ends the restore. Rows stored before it stay stored, and no count is
    // returned.
    if (auto stored = data::store_row(*state, std::move(row), i); !stored) {
      co_return std::unexpected(std::move(stored.error()));
    }
    ++count;
  }

  co_return data::count_answer(count, accept);
}

}  // namespace zelvane::ops::system
