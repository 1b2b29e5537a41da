// GET /api/about: the about grid, and the server's end of the login
// exchange (HELLO, then SCRAM, then BEARER on this same route);
// POST /api/close: ends a login by revoking its bearer token.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::about {

inline constexpr std::string_view kProductUri = "https://tarnwick.dev/";

// The one-row about grid.
quillet::data::HGrid about_grid();

awaitable<HandlerResult> handle(Request req, AppStatePtr state);
awaitable<HandlerResult> handle_close(Request req, AppStatePtr state);

// 200 with the about grid encoded for Accept; 500 "encoding error" (plain
// text) when it cannot be encoded.
Response respond_about_grid(std::optional<std::string_view> accept);
// The error grid encoded for Accept (not always Zinc) with the given status;
// the plain text "error" when it cannot be encoded.
Response respond_error_grid(const quillet::data::HGrid& grid, std::string_view accept,
                            std::uint16_t status);

}  // namespace zelvane::ops::about
