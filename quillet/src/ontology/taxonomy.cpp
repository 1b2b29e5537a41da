#include "quillet/ontology/taxonomy.hpp"

#include <algorithm>
#include <unordered_set>

namespace quillet::ontology::taxonomy {

namespace {

// Names already expanded by a walk: a short list scanned linearly (walks of
// the standard hierarchy reach a handful of names), switching to a hash set
// when the walk grows.
class Visited {
 public:
  // True when the name was not there yet.
  bool insert(std::string_view s) {
    if (!big_mode_) {
      for (auto v : small_)
        if (v == s) return false;
      if (small_.size() < kSmall) {
        small_.push_back(s);
        return true;
      }
      big_.insert(small_.begin(), small_.end());
      big_mode_ = true;
    }
    return big_.insert(s).second;
  }
  void clear() {
    small_.clear();
    if (big_mode_) big_.clear();
    big_mode_ = false;
  }

 private:
  static constexpr size_t kSmall = 32;
  std::vector<std::string_view> small_;
  std::unordered_set<std::string_view> big_;
  bool big_mode_ = false;
};

// Reused buffers of subtype tests on this thread (they call out to nothing,
// so one set per thread suffices).
struct SubtypeScratch {
  std::vector<std::string_view> queue;
  Visited seen;
};
thread_local SubtypeScratch t_subtype_scratch;

void push_unique(std::vector<std::string>& v, std::string_view s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.emplace_back(s);
}

// Breadth-first walk over `edges` from the entries of `name` (the start is
// not marked beforehand, so a cycle back to it lists it).
std::vector<std::string> walk(const TextMap<std::vector<std::string>>& edges,
                              std::string_view name) {
  std::vector<std::string> out;
  auto first = edges.find(name);
  if (first == edges.end() || first->second.empty()) return out;
  std::vector<std::string_view> queue(first->second.begin(), first->second.end());
  Visited seen;
  for (size_t head = 0; head < queue.size(); ++head) {
    std::string_view cur = queue[head];
    if (!seen.insert(cur)) continue;
    out.emplace_back(cur);
    auto it = edges.find(cur);
    if (it == edges.end()) continue;
    for (const auto& next : it->second) queue.emplace_back(next);
  }
  return out;
}

}  // namespace

uint64_t TaxonomyTree::next_id() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// Copies and moves carry the edges and the cached sets (shared, immutable);
// a tree whose content changes moves to a new cache generation.
TaxonomyTree::TaxonomyTree(const TaxonomyTree& o) : parents(o.parents), children(o.children) {
  std::shared_lock lock(o.cache_mutex_);
  mandatory_cache_ = o.mandatory_cache_;
}

TaxonomyTree::TaxonomyTree(TaxonomyTree&& o) noexcept
    : parents(std::move(o.parents)), children(std::move(o.children)) {
  {
    std::unique_lock lock(o.cache_mutex_);
    mandatory_cache_ = std::move(o.mandatory_cache_);
  }
  o.parents.clear();
  o.children.clear();
  o.clear_cache();
}

TaxonomyTree& TaxonomyTree::operator=(const TaxonomyTree& o) {
  if (this == &o) return *this;
  parents = o.parents;
  children = o.children;
  TextMap<std::shared_ptr<const TagSet>> cache;
  {
    std::shared_lock lock(o.cache_mutex_);
    cache = o.mandatory_cache_;
  }
  std::unique_lock lock(cache_mutex_);
  mandatory_cache_ = std::move(cache);
  generation_.fetch_add(1, std::memory_order_release);
  return *this;
}

TaxonomyTree& TaxonomyTree::operator=(TaxonomyTree&& o) noexcept {
  if (this == &o) return *this;
  parents = std::move(o.parents);
  children = std::move(o.children);
  o.parents.clear();
  o.children.clear();
  TextMap<std::shared_ptr<const TagSet>> cache;
  {
    std::unique_lock lock(o.cache_mutex_);
    cache = std::move(o.mandatory_cache_);
  }
  o.clear_cache();
  std::unique_lock lock(cache_mutex_);
  mandatory_cache_ = std::move(cache);
  generation_.fetch_add(1, std::memory_order_release);
  return *this;
}

void TaxonomyTree::add(std::string_view name, const std::vector<std::string>& supertypes) {
  // References into an unordered_map survive rehashing, so `mine` stays good.
  auto& mine = parents.try_emplace(std::string(name)).first->second;
  for (const auto& p : supertypes) {
    push_unique(mine, p);
    push_unique(children.try_emplace(p).first->second, name);
    parents.try_emplace(p);
  }
  clear_cache();
}

bool TaxonomyTree::is_subtype(std::string_view name, std::string_view supertype) const {
  if (name == supertype) return true;
  SubtypeScratch& scratch = t_subtype_scratch;
  auto& queue = scratch.queue;
  queue.clear();
  scratch.seen.clear();
  queue.push_back(name);
  for (size_t head = 0; head < queue.size(); ++head) {
    std::string_view cur = queue[head];
    if (!scratch.seen.insert(cur)) continue;
    auto it = parents.find(cur);
    if (it == parents.end()) continue;
    for (const auto& p : it->second) {
      if (p == supertype) return true;
      queue.emplace_back(p);
    }
  }
  return false;
}

std::vector<std::string> TaxonomyTree::subtypes_of(std::string_view name) const {
  auto it = children.find(name);
  return it == children.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> TaxonomyTree::all_subtypes(std::string_view name) const {
  return walk(children, name);
}

std::vector<std::string> TaxonomyTree::supertypes_of(std::string_view name) const {
  return walk(parents, name);
}

TagSet TaxonomyTree::mandatory_tags(std::string_view name, const TextSet& mandatory) const {
  return *shared_lookup(name, mandatory);
}

std::shared_ptr<const TagSet> TaxonomyTree::shared_lookup(std::string_view name,
                                                          const TextSet& mandatory) const {
  {
    std::shared_lock lock(cache_mutex_);
    auto it = mandatory_cache_.find(name);
    if (it != mandatory_cache_.end()) return it->second;
  }
  // Computed without the lock; two readers missing on one name both compute
  // it, and the first store stands (the results are equal).
  auto result = std::make_shared<TagSet>();
  if (mandatory.find(name) != mandatory.end()) result->emplace(name);
  if (!mandatory.empty()) {
    for (auto& s : supertypes_of(name))
      if (mandatory.find(s) != mandatory.end()) result->insert(std::move(s));
  }
  std::unique_lock lock(cache_mutex_);
  return mandatory_cache_.try_emplace(std::string(name), std::move(result)).first->second;
}

namespace {

// One thread's copy of the cache entries it used last, for one tree and one
// cache generation.  It shares the sets with the tree's cache, so a set it
// holds outlives a clear of that cache.
struct LocalMandatoryCache {
  static constexpr size_t kMaxEntries = 4096;
  uint64_t tree_id = 0;
  uint64_t generation = 0;
  TextMap<std::shared_ptr<const TagSet>> entries;
};

thread_local LocalMandatoryCache t_local_mandatory;

}  // namespace

const TagSet& TaxonomyTree::mandatory_ref(std::string_view name, const TextSet& mandatory) const {
  LocalMandatoryCache& local = t_local_mandatory;
  uint64_t gen = generation_.load(std::memory_order_acquire);
  if (local.tree_id != id_ || local.generation != gen) {
    local.entries.clear();
    local.tree_id = id_;
    local.generation = gen;
  } else if (auto it = local.entries.find(name); it != local.entries.end()) {
    return *it->second;
  }
  auto set = shared_lookup(name, mandatory);
  if (local.entries.size() >= LocalMandatoryCache::kMaxEntries) local.entries.clear();
  return *local.entries.try_emplace(std::string(name), std::move(set)).first->second;
}

void TaxonomyTree::clear_cache() const {
  std::unique_lock lock(cache_mutex_);
  mandatory_cache_.clear();
  // Under the lock, so a reader that stores after this clear is of the new
  // generation too.
  generation_.fetch_add(1, std::memory_order_release);
}

bool TaxonomyTree::is_cached(std::string_view name) const {
  std::shared_lock lock(cache_mutex_);
  return mandatory_cache_.find(name) != mandatory_cache_.end();
}

}  // namespace quillet::ontology::taxonomy
