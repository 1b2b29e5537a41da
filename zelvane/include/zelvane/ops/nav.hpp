// POST /api/nav: the sites without a `navId`, else the entities that refer
// to the `navId` entity through any Ref tag. Reads the local graph only.
#pragma once

#include <vector>

#include "zelvane/ops/route.hpp"

namespace zelvane::ops::nav {

awaitable<HandlerResult> handle(Request req, AppStatePtr state);

// Columns `id`, `dis`, `navId` (the id text as a Str), one row per entity;
// the empty grid for no entities.
quillet::data::HGrid build_nav_grid(std::vector<quillet::data::HDict> entities);

}  // namespace zelvane::ops::nav
