// The Ref edges of an entity graph in two hash maps: from each source entity
// to its (ref tag, target id) pairs, and from each target id to its
// (ref tag, source entity) pairs.  Lists keep their recording order; a key
// exists only while its list is non-empty.  No lock of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "quillet/graph/bitmap.hpp"

namespace quillet::graph::adjacency {

// Up to four pairs live inside the map entry.
template <class T>
using EdgeList = boost::container::small_vector<T, 4>;

// (ref tag, target id)
using ForwardEdge = std::pair<std::string, std::string>;
// (ref tag, source entity index)
using ReverseEdge = std::pair<std::string, EntityIndex>;

class RefAdjacency {
 public:
  std::unordered_map<EntityIndex, EdgeList<ForwardEdge>> forward;
  TextMap<EdgeList<ReverseEdge>> reverse;

  RefAdjacency() = default;

  void add(EntityIndex source, std::string_view tag, std::string_view target);
  // Removes every edge of the source (edges into its id stay).
  void remove(EntityIndex source);

  // Sources of the target's edges, only through `tag` when given; a source
  // naming the target through two tags is listed twice without a tag.
  std::vector<EntityIndex> sources_to(std::string_view target,
                                      std::optional<std::string_view> tag = std::nullopt) const;
  // Sources whose `tag` names the target.
  std::vector<EntityIndex> sources_for(std::string_view tag, std::string_view target) const;
  // Copies of the source's targets, only through `tag` when given.
  std::vector<std::string> targets_from(EntityIndex source,
                                        std::optional<std::string_view> tag = std::nullopt) const;
};

}  // namespace quillet::graph::adjacency

namespace quillet::graph {
using adjacency::RefAdjacency;
}  // namespace quillet::graph
