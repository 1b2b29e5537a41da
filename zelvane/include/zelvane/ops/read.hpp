// POST /api/read: entities by id or by filter, from the shared graph first
// and from the federation's connector caches for what it lacks.
#pragma once

#include <expected>
#include <vector>

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::read {

// Answers above this many rows are streamed.
inline constexpr std::size_t kStreamThreshold = 25000;

awaitable<HandlerResult> handle(Request req, AppStatePtr state);

// By the `id` column: local hits in request order, then entities from
// connector caches, then an id-only row per id found nowhere. Rows whose
// `id` is not a Ref are skipped. Never fails.
quillet::data::HGrid read_by_id(const quillet::data::HGrid& request, const AppState& state);
// By the first row's `filter` and optional `limit`.
std::expected<quillet::data::HGrid, HaystackError> read_by_filter(
    const quillet::data::HGrid& request, const AppState& state);

// The answer grid of a result list: empty meta, one column per distinct tag
// name in byte order, the rows in list order; the empty grid for no rows.
quillet::data::HGrid build_result_grid(std::vector<quillet::data::HDict> rows);

}  // namespace zelvane::ops::read
