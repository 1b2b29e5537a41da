// The administrative routes under /api/system: the server's status, a
// backup of every entity as JSON (version 4) and the restore of such a body.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "zelvane/app.hpp"
#include "zelvane/ops/route.hpp"

namespace zelvane::ops::system {

// GET: one row of `uptime` (seconds, unit "s"), `entityCount`, `watchCount`.
awaitable<HandlerResult> handle_status(Request req, AppStatePtr state);
// POST: the backup body, always "application/json"; the request is not read.
awaitable<HandlerResult> handle_backup(Request req, AppStatePtr state);
// POST: reads the body as a JSON version 4 grid whatever its Content-Type
// and stores each row with a Ref `id` (merged into an existing entity or
// added); answers one column `count`. Rows are applied in order; the first
// failing row ends the request and names its id and row.
awaitable<HandlerResult> handle_restore(Request req, AppStatePtr state);

// The backup body of the whole graph. A body longer than `limit` (the body
// limit of restore) is refused with the 500 "backup failed: ..." so that
// every backup handed out can be restored.
std::expected<std::string, HaystackError> backup_body(const AppState& state,
                                                      std::size_t limit = app::kLargeBodyLimit);

}  // namespace zelvane::ops::system
