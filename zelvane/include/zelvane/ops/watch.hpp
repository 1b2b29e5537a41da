// POST /api/watchSub, /api/watchPoll and /api/watchUnsub: watches over
// entity ids, kept in the server's one watch registry and owned by the
// caller's user name ("anonymous" without users), so that the same user
// can reach them over the WebSocket endpoint too.
#pragma once

#include <string_view>

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::watch {

awaitable<HandlerResult> handle_sub(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_poll(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_unsub(Request req, AppStatePtr state);

}  // namespace zelvane::ops::watch
