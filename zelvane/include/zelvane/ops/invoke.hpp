// POST /api/invokeAction: runs a named action on one entity. Entities of the
// shared graph go through the server's action registry; entities that a
// connector mirrors are forwarded to its remote server, whose answer grid is
// passed back.
#pragma once

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::invoke {

// Reads the first request row only: `id` (Ref) and `action` (Str); the
// whole row goes to the action as its args.
awaitable<HandlerResult> handle(Request req, AppStatePtr state);

}  // namespace zelvane::ops::invoke
