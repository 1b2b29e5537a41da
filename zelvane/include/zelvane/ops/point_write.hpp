// POST /api/pointWrite: writes `curVal` and `writeLevel` of writable points,
// row by row, or forwards a row to the remote server of the connector that
// mirrors its point. No priority array is kept: the last write wins.
#pragma once

#include <cstdint>

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::point_write {

// The level of a row without a Number `level`.
inline constexpr std::uint32_t kDefaultLevel = 17;

awaitable<HandlerResult> handle(Request req, AppStatePtr state);

// A request Number as a level: the fraction cut toward zero, negative and
// NaN to 0, values above the 32-bit range to its largest value.
std::uint32_t level_from_f64(double v);

}  // namespace zelvane::ops::point_write
