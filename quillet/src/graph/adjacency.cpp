#include "quillet/graph/adjacency.hpp"

#include <algorithm>

namespace quillet::graph::adjacency {

void RefAdjacency::add(EntityIndex source, std::string_view tag, std::string_view target) {
  forward[source].emplace_back(std::string(tag), std::string(target));
  auto it = reverse.find(target);
  if (it == reverse.end()) it = reverse.emplace(std::string(target), EdgeList<ReverseEdge>()).first;
  it->second.emplace_back(std::string(tag), source);
}

void RefAdjacency::remove(EntityIndex source) {
  auto f = forward.find(source);
  if (f == forward.end()) return;
  EdgeList<ForwardEdge> edges = std::move(f->second);
  forward.erase(f);
  for (const auto& [tag, target] : edges) {
    auto r = reverse.find(target);
    if (r == reverse.end()) continue;
    auto& list = r->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ReverseEdge& e) { return e.second == source && e.first == tag; }),
               list.end());
    if (list.empty()) reverse.erase(r);
  }
}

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

std::vector<EntityIndex> RefAdjacency::sources_for(std::string_view tag,
                                                   std::string_view target) const {
  return sources_to(target, tag);
}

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
