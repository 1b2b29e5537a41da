// POST /api/hisRead and /api/hisWrite: the samples of one point over a range
// of days, and new samples for one point. Points of the shared graph keep
// their history in the server's history store; points that a connector
// mirrors are forwarded to their remote server.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quillet/kinds/kind.hpp"
#include "zelvane/ops/route.hpp"

namespace zelvane::ops::his {

awaitable<HandlerResult> handle_read(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_write(Request req, AppStatePtr state);

// A range text: "today", "yesterday" (the machine's local date), "a,b" (two
// dates, pieces after a second comma ignored) or one date, each "YYYY-MM-DD".
// The start is the first day at 00:00:00Z (inclusive), the end the midnight
// after the last day (exclusive). The failure is "invalid date '{}': {}" (the
// piece and why).
std::expected<std::pair<quillet::kinds::OffsetDateTime, quillet::kinds::OffsetDateTime>,
              std::string>
parse_range(std::string_view text);

}  // namespace zelvane::ops::his
