// Neighbourhoods, shortest paths, ref chains and the list of all edges.

#include "quillet/graph/neighbors.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace quillet::graph::neighbors {

namespace {

// The ref tags a walk may follow: all, or those of a set (a long list of
// names costs one hash look-up per edge, not a scan).
class TagFilter {
 public:
  // With no tag list every tag is allowed; an empty list allows none.
  explicit TagFilter(const std::optional<std::vector<std::string>>& tags) : all_(!tags) {
    if (tags) names_.insert(tags->begin(), tags->end());
  }
  bool allows(std::string_view tag) const { return all_ || names_.contains(tag); }

 private:
  bool all_;
  // The views point into the caller's strings, so a filter must not outlive the vector it was
  // built from.
  std::unordered_set<std::string_view> names_;
};

std::string_view id_text(const HDict* d) {
  const kinds::HRef* r = d->id();
  // An entity without a Ref id sorts as the empty string.
  return r ? std::string_view(r->val) : std::string_view();
}

}  // namespace

std::pair<std::vector<const HDict*>, std::vector<Edge>> neighbors(
    const EntityGraph& g, std::string_view id, std::size_t hops,
    const std::optional<std::vector<std::string>>& ref_tags) {
  std::vector<const HDict*> entities;
  std::vector<Edge> edges;
  const auto start = g.index_of(id);
  if (!start) return {std::move(entities), std::move(edges)};

  const TagFilter allowed(ref_tags);
  const RefAdjacency& adj = g.adjacency();
  // Breadth-first walk, marking each index visited when it is queued so no entity is added twice.
  std::unordered_set<EntityIndex> visited{*start};
  std::deque<std::pair<EntityIndex, std::size_t>> queue{{*start, 0}};
  if (const HDict* d = g.entity_at(*start)) entities.push_back(d);

  while (!queue.empty()) {
    const auto [i, d] = queue.front();
    queue.pop_front();
    // Nodes at depth hops are not expanded. hops 0 returns the start alone with no edges; hops 1
    // adds its direct neighbours and their edges.
    if (d >= hops) continue;
    const std::string* cur = g.id_at(i);
    if (cur == nullptr) continue;

    if (auto f = adj.forward.find(i); f != adj.forward.end()) {
      for (const auto& [tag, target] : f->second) {
        if (!allowed.allows(tag)) continue;
        // The edge is kept even if its target id is not in the graph; only known targets are
        // queued.
        edges.push_back(Edge{*cur, tag, target});
        const auto t = g.index_of(target);
        if (t && visited.insert(*t).second) {
          if (const HDict* td = g.entity_at(*t)) entities.push_back(td);
          queue.emplace_back(*t, d + 1);
        }
      }
    }
    // Incoming edges are followed too, so the walk ignores edge direction.
    if (auto r = adj.reverse.find(*cur); r != adj.reverse.end()) {
      for (const auto& [tag, source] : r->second) {
        if (!allowed.allows(tag)) continue;
        const std::string* sid = g.id_at(source);
        if (sid == nullptr) continue;
        edges.push_back(Edge{*sid, tag, *cur});
        if (visited.insert(source).second) {
          if (const HDict* sd = g.entity_at(source)) entities.push_back(sd);
          queue.emplace_back(source, d + 1);
        }
      }
    }
  }

  std::stable_sort(entities.begin(), entities.end(),
                   [](const HDict* a, const HDict* b) { return id_text(a) < id_text(b); });
  // An edge between two visited nodes is seen from both ends, so edges are sorted and duplicates
  // dropped.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return {std::move(entities), std::move(edges)};
}

std::vector<std::string> shortest_path(const EntityGraph& g, std::string_view from,
                                       std::string_view to) {
  // Equal ends return a one-element path even when the id is unknown.
  if (from == to) return {std::string(from)};
  const auto from_i = g.index_of(from);
  const auto to_i = g.index_of(to);
  if (!from_i || !to_i) return {};

  const RefAdjacency& adj = g.adjacency();
  // Parent of each discovered index; the start is its own parent.
  std::unordered_map<EntityIndex, EntityIndex> parent{{*from_i, *from_i}};
  std::deque<EntityIndex> queue{*from_i};
  bool found = false;

  // Records the discovery of `t` from `i`; true when `t` is the goal.
  auto discover = [&](EntityIndex i, EntityIndex t) {
    // The first discovery of a node wins. In this breadth-first order that gives a path with the
    // fewest hops, following edges in either direction.
    if (!parent.emplace(t, i).second) return false;
    if (t == *to_i) return true;
    queue.push_back(t);
    return false;
  };

  while (!queue.empty() && !found) {
    const EntityIndex i = queue.front();
    queue.pop_front();
    if (auto f = adj.forward.find(i); f != adj.forward.end()) {
      for (const auto& [tag, target] : f->second) {
        const auto t = g.index_of(target);
        if (t && discover(i, *t)) {
          found = true;
          break;
        }
      }
    }
    if (found) break;
    const std::string* cur = g.id_at(i);
    if (cur == nullptr) continue;
    if (auto r = adj.reverse.find(*cur); r != adj.reverse.end()) {
      for (const auto& [tag, source] : r->second) {
        if (discover(i, source)) {
          found = true;
          break;
        }
      }
    }
  }
  if (!found) return {};

  // Follows parents back from the goal to the start; the path is then reversed into start-to-goal
  // order.
  std::vector<EntityIndex> chain{*to_i};
  while (chain.back() != *from_i) chain.push_back(parent.at(chain.back()));
  std::vector<std::string> out;
  out.reserve(chain.size());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string* s = g.id_at(*it);
    // A missing id becomes an empty string.
    out.push_back(s ? *s : std::string());
  }
  return out;
}

std::vector<const HDict*> ref_chain(const EntityGraph& g, std::string_view id,
                                    const std::vector<std::string>& tags) {
  std::vector<const HDict*> out;
  const HDict* cur = g.get(id);
  // Each tag is followed from the entity reached so far. The chain stops at the first missing tag,
  // non-Ref value or unknown target, and never includes the start.
  for (const std::string& tag : tags) {
    if (cur == nullptr) break;
    const kinds::Kind* v = cur->get(tag);
    if (v == nullptr || v->ref() == nullptr) break;
    const HDict* next = g.get(v->ref()->val);
    if (next == nullptr) break;
    out.push_back(next);
    cur = next;
  }
  return out;
}

std::vector<Edge> all_edges(const EntityGraph& g) {
  std::vector<Edge> out;
  const RefAdjacency& adj = g.adjacency();
  // Only forward lists are read, so each edge appears once, dangling targets included.
  g.for_each([&](const std::string& id, const HDict&) {
    const auto i = g.index_of(id);
    if (!i) return;
    if (auto f = adj.forward.find(*i); f != adj.forward.end()) {
      for (const auto& [tag, target] : f->second) out.push_back(Edge{id, tag, target});
    }
  });
  return out;
}

}  // namespace quillet::graph::neighbors
