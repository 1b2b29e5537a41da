// The Ref edges of an entity graph in two hash maps: from each source entity
// to its (ref tag, target id) pairs, and from each target id to its
// (ref tag, source entity) pairs.  Lists keep their recording order; a key
// exists only while its list is non-empty.  No lock of its own.
//
// Removing a source costs the length of its own list, not of the target
// lists it names: each forward edge keeps the position of its pair in the
// target's reverse list, removal leaves a hole there, and a reverse list is
// compacted (in order, forward positions fixed up) once holes outnumber the
// pairs still in it.  Iteration skips the holes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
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

// The edges of one source, in recording order, with the position of each
// edge's pair in its target's reverse list.
struct ForwardList {
  EdgeList<ForwardEdge> edges;
  EdgeList<uint32_t> pos;  // parallel to edges

  using const_iterator = EdgeList<ForwardEdge>::const_iterator;
  const_iterator begin() const { return edges.begin(); }
  const_iterator end() const { return edges.end(); }
  size_t size() const { return edges.size(); }
  bool empty() const { return edges.empty(); }
  const ForwardEdge& operator[](size_t i) const { return edges[i]; }
};

// The edges into one target, in recording order; removed pairs leave holes
// until the list is compacted.  Iterates over the pairs still present.
class ReverseList {
 public:
  struct Item {
    ReverseEdge edge;
    bool dead = false;
  };
  using Items = EdgeList<Item>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ReverseEdge;
    using difference_type = std::ptrdiff_t;
    using pointer = const ReverseEdge*;
    using reference = const ReverseEdge&;

    const_iterator() = default;
    const_iterator(Items::const_iterator it, Items::const_iterator end) : it_(it), end_(end) { skip(); }
    reference operator*() const { return it_->edge; }
    pointer operator->() const { return &it_->edge; }
    const_iterator& operator++() {
      ++it_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }

   private:
    void skip() {
      while (it_ != end_ && it_->dead) ++it_;
    }
    Items::const_iterator it_{}, end_{};
  };

  const_iterator begin() const { return {items_.begin(), items_.end()}; }
  const_iterator end() const { return {items_.end(), items_.end()}; }
  // The pairs present (holes not counted).
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Slots including holes (for tests of the compaction).
  size_t slots() const { return items_.size(); }

 private:
  friend class RefAdjacency;
  Items items_;
  size_t live_ = 0;
};

class RefAdjacency {
 public:
  std::unordered_map<EntityIndex, ForwardList> forward;
  TextMap<ReverseList> reverse;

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

  // Makes room for about `sources` forward lists (bulk loads).
  void reserve(size_t sources) { forward.reserve(sources); }

 private:
  // Squeezes the holes out of a reverse list, keeping the order, and points
  // the forward edges at their new positions.
  void compact(std::string_view target, ReverseList& list);
};

}  // namespace quillet::graph::adjacency

namespace quillet::graph {
using adjacency::RefAdjacency;
}  // namespace quillet::graph
