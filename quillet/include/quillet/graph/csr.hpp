// A compact, read-only copy of an entity graph's Ref edges in compressed
// sparse row form, plus the patch of edge changes made since it was built.
// Lookups "patched" answer for the current edges: the copy with the rows of
// changed sources dropped, then the patch's added edges.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillet/graph/adjacency.hpp"

namespace quillet::graph::csr {

// The edge changes since the copy was built.
struct CsrPatch {
  // (ref tag, source index, target id), in the order recorded.
  std::vector<std::tuple<std::string, EntityIndex, std::string>> added;
  // Sources whose rows in the copy are out of date.
  std::unordered_set<EntityIndex> removed;

  // `added` changes only through these three, which keep a count of the
  // entries of each source so that a source without entries costs no scan.
  void add_edge(EntityIndex source, std::string_view tag, std::string_view target);
  // Marks the source out of date and drops its entries from `added`.
  void remove_source(EntityIndex source);
  // Entries in `added` plus entries in `removed`.
  size_t size() const { return added.size() + removed.size(); }
  bool empty() const { return added.empty() && removed.empty(); }
  void clear() {
    added.clear();
    removed.clear();
    added_per_source_.clear();
  }

 private:
  std::unordered_map<EntityIndex, uint32_t> added_per_source_;
};

struct CsrAdjacency {
  std::vector<size_t> fwd_offsets;  // n + 2 entries
  std::vector<std::string> fwd_targets;
  std::vector<std::string> fwd_tags;
  std::vector<std::string> rev_keys;  // ascending by bytes
  std::vector<size_t> rev_offsets;    // rev_keys.size() + 1 entries
  std::vector<EntityIndex> rev_sources;
  std::vector<std::string> rev_tags;

  // Builds the copy for source rows 0..n.
  static CsrAdjacency from_ref_adjacency(const adjacency::RefAdjacency& adj, size_t n);

  std::vector<EntityIndex> sources_to(std::string_view target,
                                      std::optional<std::string_view> tag = std::nullopt) const;
  std::vector<std::string> targets_from(EntityIndex source,
                                        std::optional<std::string_view> tag = std::nullopt) const;
  // Sources of the current edges into `target` (no source listed twice by
  // the patch).
  std::vector<EntityIndex> sources_to_patched(std::string_view target,
                                              std::optional<std::string_view> tag,
                                              const CsrPatch& patch) const;
  // Targets of the current edges of `source`.
  std::vector<std::string> targets_from_patched(EntityIndex source,
                                                std::optional<std::string_view> tag,
                                                const CsrPatch& patch) const;
};

}  // namespace quillet::graph::csr

namespace quillet::graph {
using csr::CsrAdjacency;
using csr::CsrPatch;
}  // namespace quillet::graph
