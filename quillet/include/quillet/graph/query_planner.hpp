// The query planner: turns a parsed filter into a candidate set of entity
// numbers before anything is evaluated.  A plan is either none (evaluate
// every entity) or a bitmap holding the number of every entity that can
// match (and possibly more, including numbers that belong to no entity).
// Pure functions over the indexes; no locks.
#pragma once

#include <cstdint>
#include <optional>

#include "quillet/filter/ast.hpp"
#include "quillet/graph/adjacency.hpp"
#include "quillet/graph/bitmap.hpp"
#include "quillet/graph/value_index.hpp"

namespace quillet::graph::query_planner {

using Plan = std::optional<Bitmap>;

// Plans with the tag index alone; `bound` exceeds every number in use.
Plan bitmap_candidates(const filter::FilterNode& node, const TagBitmapIndex& tags,
                       uint64_t bound);

// Plans with the tag index, the value index and the Ref adjacency.
Plan bitmap_candidates_with_values(const filter::FilterNode& node, const TagBitmapIndex& tags,
                                   const ValueIndex& values, const RefAdjacency& adjacency,
                                   uint64_t bound);

}  // namespace quillet::graph::query_planner
