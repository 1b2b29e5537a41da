/*
 * Loads arbitrary bytes as a snapshot file named fuzz.hlss, discarding the result, so only crashes
 * count.
 */
#include "common.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "quillet/graph/shared.hpp"
#include "quillet/graph/snapshot.hpp"

namespace graph = quillet::graph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh empty graph for each input, so earlier inputs cannot affect the load.
  graph::shared::SharedGraph shared{graph::entity_graph::EntityGraph{}};
  (void)graph::snapshot::SnapshotReader::load_from_bytes(std::span<const uint8_t>(data, size),
                                                  "fuzz.hlss", shared);
  return 0;
}
