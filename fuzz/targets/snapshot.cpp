#include "common.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "quillet/graph/shared.hpp"
#include "quillet/graph/snapshot.hpp"

using namespace quillet::graph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SharedGraph graph{EntityGraph{}};
  (void)snapshot::SnapshotReader::load_from_bytes(std::span<const uint8_t>(data, size),
                                                  "fuzz.hlss", graph);
  return 0;
}
