// The graph's two caches, each behind its own mutex.  Private to the graph.
#pragma once

#include <memory>
#include <mutex>

#include "quillet/filter/ast.hpp"
#include "quillet/graph/entity_graph.hpp"

namespace quillet::graph::entity_graph {

struct EntityGraph::Caches {
  // Parsed texts kept at most; when full, an entry is dropped before an
  // insert, so texts from outside cannot grow the cache without end.
  static constexpr size_t kParseCacheLimit = 4096;
  // Texts longer than this are parsed on every read and never kept.
  static constexpr size_t kParseCacheMaxText = 16384;

  std::mutex query_mu;
  QueryCache query;
  std::mutex parse_mu;
  // Serialises the pending rebuild of the CSR copy among readers.
  std::mutex csr_mu;
  TextMap<std::shared_ptr<const filter::FilterNode>> parse;
};

}  // namespace quillet::graph::entity_graph
