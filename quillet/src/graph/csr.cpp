/*
 * Builds a compressed sparse row copy of the ref adjacency. Forward edges are grouped by source
 * index through an offset array. Reverse edges are grouped by target id in byte order, with a
 * parallel key array searched by binary search. CsrPatch records edges added and sources removed
 * since the copy was built. The patched queries lay it over the copy, so lookups see current edges
 * without a rebuild.
 */
#include "quillet/graph/csr.hpp"

#include <algorithm>

namespace quillet::graph::csr {

void CsrPatch::add_edge(EntityIndex source, std::string_view tag, std::string_view target) {
  added.emplace_back(std::string(tag), source, std::string(target));
  // The per-source count lets remove_source skip scanning added when the source has no patch
  // edges.
  ++added_per_source_[source];
}

void CsrPatch::remove_source(EntityIndex source) {
  // A source stays in removed even when edges are added for it later. Its copy rows are then
  // ignored and its edges come only from added, which is how a re-recorded entity replaces its old
  // edge set.
  removed.insert(source);
  auto n = added_per_source_.find(source);
  if (n == added_per_source_.end()) return;
  added_per_source_.erase(n);
  std::erase_if(added, [&](const auto& e) { return std::get<1>(e) == source; });
}

CsrAdjacency CsrAdjacency::from_ref_adjacency(const adjacency::RefAdjacency& adj, size_t n) {
  CsrAdjacency c;
  // The rows by source index (a list of an index above n is left out).
  std::vector<const adjacency::ForwardList*> rows(n + 1, nullptr);
  // rows has n+1 entries, covering source indices 0 through n.
  for (const auto& [src, list] : adj.forward)
    if (src <= n) rows[src] = &list;
  // n+2 offsets make row i the span [fwd_offsets[i], fwd_offsets[i+1]). For example, n=2 with row
  // sizes 1, 0, 3 gives offsets 0, 1, 1, 4.
  c.fwd_offsets.assign(n + 2, 0);
  for (size_t i = 0; i <= n; ++i) c.fwd_offsets[i + 1] = c.fwd_offsets[i] + (rows[i] ? rows[i]->size() : 0);
  c.fwd_targets.reserve(c.fwd_offsets[n + 1]);
  c.fwd_tags.reserve(c.fwd_offsets[n + 1]);
  for (size_t i = 0; i <= n; ++i) {
    if (!rows[i]) continue;
    for (const auto& [tag, target] : *rows[i]) {
      c.fwd_targets.push_back(target);
      c.fwd_tags.push_back(tag);
    }
  }

  // Reverse lists by target id, ascending by bytes.
  std::vector<std::pair<const std::string*, const adjacency::ReverseList*>> keys;
  keys.reserve(adj.reverse.size());
  size_t total = 0;
  for (const auto& [target, list] : adj.reverse) {
    keys.emplace_back(&target, &list);
    total += list.size();
  }
  // Sorting by key bytes is what lets sources_to use lower_bound on rev_keys.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  c.rev_keys.reserve(keys.size());
  c.rev_offsets.reserve(keys.size() + 1);
  // rev_offsets starts at 0, and entry k+1 ends the edges of key k.
  c.rev_offsets.push_back(0);
  c.rev_tags.reserve(total);
  c.rev_sources.reserve(total);
  for (const auto& [key, list] : keys) {
    c.rev_keys.push_back(*key);
    c.rev_offsets.push_back(c.rev_offsets.back() + list->size());
    for (const auto& [tag, src] : *list) {
      c.rev_tags.push_back(tag);
      c.rev_sources.push_back(src);
    }
  }
  return c;
}

std::vector<EntityIndex> CsrAdjacency::sources_to(std::string_view target,
                                                  std::optional<std::string_view> tag) const {
  std::vector<EntityIndex> out;
  auto it = std::lower_bound(rev_keys.begin(), rev_keys.end(), target,
                             [](const std::string& a, std::string_view b) { return a < b; });
  // A target with no reverse list in the copy gives an empty result.
  if (it == rev_keys.end() || *it != target) return out;
  size_t k = static_cast<size_t>(it - rev_keys.begin());
  for (size_t p = rev_offsets[k]; p < rev_offsets[k + 1]; ++p)
    if (!tag || rev_tags[p] == *tag) out.push_back(rev_sources[p]);
  return out;
}

std::vector<std::string> CsrAdjacency::targets_from(EntityIndex source,
                                                    std::optional<std::string_view> tag) const {
  std::vector<std::string> out;
  // A source outside the rows built into the copy, such as one added later, gets nothing from the
  // copy; only the patch can supply its edges.
  if (static_cast<size_t>(source) + 1 >= fwd_offsets.size()) return out;
  for (size_t p = fwd_offsets[source]; p < fwd_offsets[source + 1]; ++p)
    if (!tag || fwd_tags[p] == *tag) out.push_back(fwd_targets[p]);
  return out;
}

std::vector<EntityIndex> CsrAdjacency::sources_to_patched(std::string_view target,
                                                          std::optional<std::string_view> tag,
                                                          const CsrPatch& patch) const {
  std::vector<EntityIndex> out = sources_to(target, tag);
  if (!patch.removed.empty())
    std::erase_if(out, [&](EntityIndex s) { return patch.removed.contains(s); });
  for (const auto& [etag, src, etarget] : patch.added) {
    if (etarget != target) continue;
    if (tag && etag != *tag) continue;
    // The linear check keeps each source once, even if the patch holds several matching edges from
    // it.
    if (std::find(out.begin(), out.end(), src) == out.end()) out.push_back(src);
  }
  return out;
}

std::vector<std::string> CsrAdjacency::targets_from_patched(EntityIndex source,
                                                            std::optional<std::string_view> tag,
                                                            const CsrPatch& patch) const {
  std::vector<std::string> out;
  // Unlike sources_to_patched, targets are not deduplicated.
  if (!patch.removed.contains(source)) out = targets_from(source, tag);
  for (const auto& [etag, src, etarget] : patch.added) {
    if (src != source) continue;
    if (tag && etag != *tag) continue;
    out.push_back(etarget);
  }
  return out;
}

}  // namespace quillet::graph::csr
