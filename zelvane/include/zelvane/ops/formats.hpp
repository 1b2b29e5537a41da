// GET /api/formats: the grid formats this server reads and writes.
#pragma once

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::formats {

// Columns `mime`, `receive` and `send`, 4 rows.
quillet::data::HGrid formats_grid();
awaitable<HandlerResult> handle(Request req, AppStatePtr state);

}  // namespace zelvane::ops::formats
