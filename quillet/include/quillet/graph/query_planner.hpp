// The query planner: turns a parsed filter into a candidate set of entity
// numbers before anything is evaluated.  A plan is either none (evaluate
// every entity) or a bitmap holding the number of every entity that can
// match (and possibly more, including numbers that belong to no entity).
// Pure functions over the indexes; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "quillet/filter/ast.hpp"
#include "quillet/graph/adjacency.hpp"
#include "quillet/graph/bitmap.hpp"
#include "quillet/graph/value_index.hpp"

namespace quillet::graph::query_planner {

using Plan = std::optional<Bitmap>;

// Plans with the tag index alone; `bound` exceeds every number in use.
Plan bitmap_candidates(const filter::FilterNode& node, const TagBitmapIndex& tags,
                       uint64_t bound);

// The entity number stored under an id text, or none.
using IdLookup = std::function<std::optional<EntityIndex>(std::string_view)>;

// Plans with the tag index, the value index and the Ref adjacency.  With an
// id lookup, an equality of `id` with a Ref plans to that one entity (or to
// the empty bitmap) instead of every carrier of `id`.
Plan bitmap_candidates_with_values(const filter::FilterNode& node, const TagBitmapIndex& tags,
                                   const ValueIndex& values, const RefAdjacency& adjacency,
                                   uint64_t bound, const IdLookup& ids = {});

}  // namespace quillet::graph::query_planner
