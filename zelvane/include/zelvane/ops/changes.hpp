// POST /api/changes: the shared graph's change log after a version, so that
// another server can mirror this one by deltas.
#pragma once

#include "quillet/graph/changelog.hpp"
#include "zelvane/ops/route.hpp"

namespace zelvane::ops::changes {

// At most this many change rows per answer (the oldest are kept).
inline constexpr std::size_t kMaxRows = 10000;

awaitable<HandlerResult> handle(Request req, AppStatePtr state);

// One answer row: version, op, ref, ts and, for adds and updates, entity.
quillet::data::HDict change_row(const quillet::graph::GraphDiff& diff);

}  // namespace zelvane::ops::changes
