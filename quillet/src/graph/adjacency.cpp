/*
 * Keeps a two-way index of ref edges between entities. forward maps a source entity index to its
 * (tag, target) edges and, for each edge, that edge's slot in the target's reverse list. reverse
 * maps a target to its list of (tag, source) slots. Removing a source marks its reverse slots dead
 * instead of erasing them and lowers the live count. A list is compacted once dead slots outnumber
 * live ones, and compaction rewrites the forward slot numbers to match.
 */
#include "quillet/graph/adjacency.hpp"

#include <algorithm>

namespace quillet::graph::adjacency {

// Duplicates are kept: adding the same source, tag and target twice stores two edges. The new slot
// is the reverse list's old size.
void RefAdjacency::add(EntityIndex source, std::string_view tag, std::string_view target) {
  auto it = reverse.find(target);
  if (it == reverse.end()) it = reverse.emplace(std::string(target), ReverseList()).first;
  ReverseList& list = it->second;
  const auto pos = static_cast<uint32_t>(list.items_.size());
  list.items_.push_back(ReverseList::Item{ReverseEdge(std::string(tag), source), false});
  ++list.live_;
  ForwardList& f = forward[source];
  f.edges.emplace_back(std::string(tag), std::string(target));
  f.pos.push_back(pos);
}

// Live items slide down in order. For slots [A, dead, B], B moves to slot 1 and its forward
// entry's pos goes from 2 to 1. That entry is found by source, old slot, target and tag together.
void RefAdjacency::compact(std::string_view target, ReverseList& list) {
  auto& items = list.items_;
  size_t j = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].dead) continue;
    if (i != j) {
      // The forward edge that points at slot i now points at slot j.
      auto f = forward.find(items[i].edge.second);
      if (f != forward.end()) {
        ForwardList& fl = f->second;
        for (size_t k = 0; k < fl.edges.size(); ++k) {
          if (fl.pos[k] == i && fl.edges[k].second == target && fl.edges[k].first == items[i].edge.first) {
            fl.pos[k] = static_cast<uint32_t>(j);
            break;
          }
        }
      }
      items[j] = std::move(items[i]);
    }
    ++j;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(j), items.end());
}

void RefAdjacency::remove(EntityIndex source) {
  auto f = forward.find(source);
  if (f == forward.end()) return;
  ForwardList edges = std::move(f->second);
  forward.erase(f);
  // Holes first, so that a compaction below meets none of this source's
  // pairs still standing.
  for (size_t k = 0; k < edges.edges.size(); ++k) {
    auto r = reverse.find(edges.edges[k].second);
    if (r == reverse.end()) continue;
    ReverseList& list = r->second;
    const uint32_t p = edges.pos[k];
    // The slot is marked dead only if it is still live and still belongs to this source.
    if (p < list.items_.size() && !list.items_[p].dead && list.items_[p].edge.second == source) {
      list.items_[p].dead = true;
      // The dead slot's tag text is freed at once rather than at the next compaction.
      list.items_[p].edge.first.clear();
      list.items_[p].edge.first.shrink_to_fit();
      --list.live_;
    }
  }
  for (const auto& [tag, target] : edges.edges) {
    auto r = reverse.find(target);
    if (r == reverse.end()) continue;
    ReverseList& list = r->second;
    // A list with no live edges is dropped. Otherwise it is compacted when dead slots outnumber
    // live ones: three slots with one live gives 2 > 1 and compacts. A target whose list was
    // already dropped by an earlier edge is skipped by the find.
    if (list.live_ == 0) {
      reverse.erase(r);
    } else if (list.items_.size() - list.live_ > list.live_) {
      compact(target, list);
    }
  }
}

// With no tag given, every source in the target's reverse list is returned. An unknown target
// gives an empty vector.
std::vector<EntityIndex> RefAdjacency::sources_to(std::string_view target,
                                                  std::optional<std::string_view> tag) const {
  std::vector<EntityIndex> out;
  auto r = reverse.find(target);
  if (r == reverse.end()) return out;
  out.reserve(r->second.size());
  for (const auto& [t, src] : r->second)
    if (!tag || t == *tag) out.push_back(src);
  return out;
}

// Same lookup as sources_to with the tag required and the arguments in the other order.
std::vector<EntityIndex> RefAdjacency::sources_for(std::string_view tag,
                                                   std::string_view target) const {
  return sources_to(target, tag);
}

// Reads the forward list, so targets come back as stored strings. An unknown source or unmatched
// tag gives an empty vector.
std::vector<std::string> RefAdjacency::targets_from(EntityIndex source,
                                                    std::optional<std::string_view> tag) const {
  std::vector<std::string> out;
  auto f = forward.find(source);
  if (f == forward.end()) return out;
  out.reserve(f->second.size());
  for (const auto& [t, target] : f->second)
    if (!tag || t == *tag) out.push_back(target);
  return out;
}

}  // namespace quillet::graph::adjacency
