// POST /api/export and /api/import: every entity of the shared graph as one
// grid, and a grid of entities stored back. Import rows whose id a
// connector mirrors go to that connector's remote server; the others update
// an existing entity or add a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <expected>

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::data {

// The whole graph (columns sorted by name), encoded whole for Accept; the
// request body is not read.
awaitable<HandlerResult> handle_export(Request req, AppStatePtr state);
// One column `count`: the rows stored or forwarded. Rows without a Ref `id`
// are skipped; the first failing row ends the request, the rows before it
// stay applied.
awaitable<HandlerResult> handle_import(Request req, AppStatePtr state);

// Stores one row in the shared graph: merged into the entity of its id when
// there is one, added otherwise. `row_index` (0-based, the request grid's
// row) is named in the 500 "update failed for {} (row {}): {}" or
// "add failed for {} (row {}): {}". The row must have a Ref `id`.
std::expected<void, HaystackError> store_row(const AppState& state, quillet::data::HDict row,
                                             std::size_t row_index);

// The answer of import and restore: one row, one column `count`.
HandlerResult count_answer(std::uint64_t count, std::string_view accept);

}  // namespace zelvane::ops::data
