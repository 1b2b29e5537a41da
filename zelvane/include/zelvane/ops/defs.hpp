// POST /api/defs and /api/libs: browsing the server's def namespace.
#pragma once

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::defs {

// The defs (`def`, `lib`, `doc`) in symbol order, optionally only those
// whose symbol contains the request's `filter` text.
awaitable<HandlerResult> handle_defs(Request req, AppStatePtr state);
// The libraries (`name`, `version`) in name order; the body is not read.
awaitable<HandlerResult> handle_libs(Request req, AppStatePtr state);

}  // namespace zelvane::ops::defs
