// GET /api/ops: the ops this server lists, with a one-line summary each.
#pragma once

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::ops_handler {

// Columns `name` and `summary`, 21 rows.
quillet::data::HGrid ops_grid();
awaitable<HandlerResult> handle(Request req, AppStatePtr state);

}  // namespace zelvane::ops::ops_handler
