// The is-hierarchy of the defs ontology: direct supertypes and subtypes of
// every name, subtype tests and walks, and the mandatory tags of a type with
// a cache that read-only callers fill.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/ontology/hash.hpp"

namespace quillet::ontology::taxonomy {

// A set of tag names, iterated in byte order.
using TagSet = std::set<std::string, std::less<>>;

class TaxonomyTree {
 public:
  // Direct supertypes of each name, in the order first added, no duplicates.
  // Every name ever added or given as a parent has an entry.
  TextMap<std::vector<std::string>> parents;
  // Direct subtypes of each name that has a child, in the order first added.
  // (Change the two maps through `add`; a direct edit must be followed by
  // `clear_cache`.)
  TextMap<std::vector<std::string>> children;

  TaxonomyTree() = default;
  TaxonomyTree(const TaxonomyTree& o);
  TaxonomyTree(TaxonomyTree&& o) noexcept;
  TaxonomyTree& operator=(const TaxonomyTree& o);
  TaxonomyTree& operator=(TaxonomyTree&& o) noexcept;
  ~TaxonomyTree() = default;

  // Adds the edges name -> each supertype (new ones only) and clears the
  // mandatory-tag cache.  Needs exclusive access.
  void add(std::string_view name, const std::vector<std::string>& supertypes);

  // True when equal, or when `supertype` is met walking up breadth first.
  // Terminates on cycles.
  bool is_subtype(std::string_view name, std::string_view supertype) const;
  // Direct subtypes in stored order.
  std::vector<std::string> subtypes_of(std::string_view name) const;
  // All subtypes, breadth first, each once (the name itself only when a
  // cycle leads back to it).
  std::vector<std::string> all_subtypes(std::string_view name) const;
  // All supertypes, breadth first, each once.
  std::vector<std::string> supertypes_of(std::string_view name) const;

  // The name itself when in `mandatory`, plus each supertype in it.  Cached
  // per name (empty results too); safe to call from many readers at once.
  TagSet mandatory_tags(std::string_view name, const TextSet& mandatory) const;

  // The same set without a copy: a reference that stays valid until the
  // calling thread's next mandatory-tag query.  Hot path of fit checks: a
  // repeated name is answered from a small per-thread copy of the shared
  // cache, which is checked against the tree's cache generation, so warm
  // readers on many threads do not contend on the cache's lock.
  const TagSet& mandatory_ref(std::string_view name, const TextSet& mandatory) const;

  // Empties the mandatory-tag cache.
  void clear_cache() const;
  // Whether the cache holds an entry for the name (for diagnostics).
  bool is_cached(std::string_view name) const;

 private:
  std::shared_ptr<const TagSet> shared_lookup(std::string_view name,
                                              const TextSet& mandatory) const;
  static uint64_t next_id();

  // Identifies this tree in the per-thread copies; never reused.
  uint64_t id_ = next_id();
  // Moves on every clear of the cache; per-thread copies of an older
  // generation are dropped.
  mutable std::atomic<uint64_t> generation_{0};
  mutable std::shared_mutex cache_mutex_;
  // Entries are never changed once stored, only dropped by a clear.
  mutable TextMap<std::shared_ptr<const TagSet>> mandatory_cache_;
};

}  // namespace quillet::ontology::taxonomy

namespace quillet::ontology {
using taxonomy::TagSet;
using taxonomy::TaxonomyTree;
}  // namespace quillet::ontology
