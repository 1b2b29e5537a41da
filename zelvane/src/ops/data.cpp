/*
 * Exports and imports the entity graph as one grid. handle_export asks the graph for its full grid
 * inside a read callback and sends it in the Accept format. handle_import decodes the request grid
 * and sends each row that has an id to the first federation connector that owns that id; a row no
 * connector owns is stored locally with store_row. The import stops at the first failure, and rows
 * already forwarded or stored stay in place. On success the answer is a one-cell count grid.
 */
#include "zelvane/ops/data.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillet/graph/entity_graph.hpp"
#include "zelvane/content.hpp"

namespace zelvane::ops::data {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Number;

namespace {

// Connectors are checked in list order and null entries are skipped. The first one whose owns()
// accepts the id wins. nullptr means the row belongs in the local graph.
std::shared_ptr<connector::Connector> owner_of(const AppState& state, std::string_view id) {
  for (const auto& c : state.federation.connectors) {
    if (c && c->owns(id)) return c;
  }
  return nullptr;
}

// The grid of one forwarded row: empty meta, one column per tag in the
// row's own order.
HGrid single_row_grid(HDict row) {
  std::vector<HCol> cols;
  cols.reserve(row.size());
  for (const auto& [name, value] : row) cols.emplace_back(name);
  std::vector<HDict> rows;
  rows.push_back(std::move(row));
  return HGrid(HDict(), std::move(cols), std::move(rows));
}

}  // namespace

// Expects a row with a Ref id, which it reads without a check; handle_import skips id-less rows
// before calling it. row_index is used only in the error texts.
std::expected<void, HaystackError> store_row(const AppState& state, HDict row,
                                             std::size_t row_index) {
  const std::string id = row.id()->val;
  // An id already in the graph replaces that entity through update; a new id goes through add.
  if (state.graph.contains(id)) {
    if (auto r = state.graph.update(id, std::move(row)); !r) {
      return std::unexpected(HaystackError::internal(
          fmt::format("update failed for {} (row {}): {}", id, row_index, r.error().to_string())));
    }
    return {};
  }
  if (auto r = state.graph.add(std::move(row)); !r) {
    return std::unexpected(HaystackError::internal(
        fmt::format("add failed for {} (row {}): {}", id, row_index, r.error().to_string())));
  }
  return {};
}

HandlerResult count_answer(std::uint64_t count, std::string_view accept) {
  HDict answer_row;
  answer_row.set("count", Kind(Number(static_cast<double>(count))));
  HGrid answer(HDict(), {HCol("count")}, {std::move(answer_row)});
  return respond_grid(answer, accept);
}

awaitable<HandlerResult> handle_export(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto grid = state->graph.read([](const quillet::graph::entity_graph::EntityGraph& g) {
    return g.to_grid("");
  });
  if (!grid) {
    co_return std::unexpected(
        HaystackError::internal(fmt::format("export failed: {}", grid.error().to_string())));
  }
  co_return respond_grid(*grid, accept);
}

awaitable<HandlerResult> handle_import(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));
  req.body = std::string();  // the decoded grid is all that is needed now

  std::uint64_t count = 0;
  for (std::size_t i = 0; i < request->rows.size(); ++i) {
    HDict& row = request->rows[i];
    // Rows without an id are neither stored nor counted.
    if (row.id() == nullptr) continue;
    const std::string id = row.id()->val;
    if (auto owner = owner_of(*state, id)) {
      // single_row_grid takes its row by value, so the forwarded grid is a copy of the row.
      HGrid one = single_row_grid(row);
      auto sent = co_await owner->proxy_import(std::move(one));
      if (!sent) {
        co_return std::unexpected(HaystackError::internal(
            fmt::format("federation import failed for {} (row {}): {}", id, i, sent.error())));
      }
    } else if (auto stored = store_row(*state, std::move(row), i); !stored) {
      co_return std::unexpected(std::move(stored.error()));
    }
    // Forwarded and stored rows both count. For example, three rows of which one lacks an id
    // answer with count 2.
    ++count;
  }

  co_return count_answer(count, accept);
}

}  // namespace zelvane::ops::data
