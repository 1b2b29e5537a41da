// The federation routes: GET /api/federation/status (what each connector
// holds, never contacting a remote), POST /api/federation/sync (every
// connector, one after another) and POST /api/federation/sync/{name} (the
// first connector of that exact name). A sync's failure is reported in its
// row (`ok` false), never as an HTTP failure. No request body is read.
#pragma once

#include <vector>

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::federation {

awaitable<HandlerResult> handle_status(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_sync(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_sync_one(Request req, AppStatePtr state);

// `name`, `entityCount`, `transport`, `connected`, `lastSync`,
// `cacheVersion`, `stalenessSecs`, each with an empty meta.
std::vector<quillet::data::HCol> status_columns();

}  // namespace zelvane::ops::federation
