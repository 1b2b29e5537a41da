// Filter reads of the entity graph, and its query-result cache.
#include <algorithm>
#include <unordered_set>

#include <tbb/parallel_for.h>

#include "graph/caches.hpp"
#include "quillet/filter/eval.hpp"
#include "quillet/filter/parser.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "quillet/graph/query_planner.hpp"

namespace quillet::graph::entity_graph {

// ---- QueryCache ----

size_t QueryCache::KeyHash::operator()(const KeyView& k) const noexcept {
  size_t h = std::hash<std::string_view>{}(k.text);
  // Mixes the hash of the version with shifted copies of the text hash, so the same text gets
  // different keys at different versions.
  return h ^ (std::hash<uint64_t>{}(k.version) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

const QueryCache::Ids* QueryCache::touch(std::string_view text, uint64_t version) {
  auto it = index_.find(KeyView{text, version});
  if (it == index_.end()) return nullptr;
  // splice relinks the node without copying it. The back of `order_` is the most recently used
  // entry and the front is the next one evicted.
  order_.splice(order_.end(), order_, it->second);
  // The pointer refers into the list node and stays valid until that entry is replaced or evicted,
  // so callers use it under the cache mutex.
  return &it->second->ids;
}

bool QueryCache::contains(std::string_view text, uint64_t version) const {
  return index_.find(KeyView{text, version}) != index_.end();
}

size_t QueryCache::entry_bytes(std::string_view text, const Ids& ids) {
  // Node, hash slot and key, then per id its string, its index and the text.
  size_t n = sizeof(Entry) + 64 + text.size();
  // Each id costs one string object and one index slot, whatever its length.
  n += ids.ids.size() * (sizeof(std::string) + sizeof(EntityIndex));
  for (const std::string& id : ids.ids)
    if (id.size() >= sizeof(std::string)) n += id.size() + 1;  // beyond the inline buffer
  return n;
}

void QueryCache::drop_front() {
  // The index key is built from the front entry's own text, so it is erased before pop_front
  // destroys that text.
  bytes_ -= order_.front().bytes;
  index_.erase(KeyView{order_.front().text, order_.front().version});
  order_.pop_front();
}

void QueryCache::insert(std::string_view text, uint64_t version, Ids ids) {
  const size_t cost = entry_bytes(text, ids);
  // An existing key is replaced where it stands in the order and is not moved to the back.
  if (auto it = index_.find(KeyView{text, version}); it != index_.end()) {
    // Replaced in place; an answer too large for the budget is dropped.
    bytes_ -= it->second->bytes;
    // `bytes_` has already lost the old entry's cost, so removing the entry from both structures
    // leaves the total consistent.
    if (cost > max_bytes) {
      order_.erase(it->second);
      index_.erase(it);
      return;
    }
    it->second->ids = std::move(ids);
    it->second->bytes = cost;
    bytes_ += cost;
    while (bytes_ > max_bytes && order_.size() > 1) drop_front();
    return;
  }
  // A new answer that is larger than the whole budget is never stored.
  if (cost > max_bytes) return;
  // When the count or the byte budget would be exceeded, every entry keyed by a version older than
  // the one being inserted goes first, wherever it sits in the order.
  if (order_.size() >= capacity || bytes_ + cost > max_bytes) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->version < version) {
        bytes_ -= it->bytes;
        index_.erase(KeyView{it->text, it->version});
        // erase returns the next node, so the loop neither skips an entry nor touches a freed one.
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // If the count is still at capacity, the least recently used entry makes room.
  if (order_.size() >= capacity && !order_.empty()) drop_front();
  while (!order_.empty() && bytes_ + cost > max_bytes) drop_front();
  // The entry owns its text. Nodes of std::list never move, so the KeyView stored in the index and
  // the iterator to the node stay valid until that entry is erased.
  order_.push_back(Entry{std::string(text), version, std::move(ids), cost});
  bytes_ += cost;
  auto last = std::prev(order_.end());
  index_.emplace(KeyView{last->text, last->version}, last);
}

void QueryCache::clear() {
  index_.clear();
  order_.clear();
  bytes_ = 0;
}

std::vector<std::pair<std::string, uint64_t>> QueryCache::keys() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(order_.size());
  // Listed from least to most recently used.
  for (const Entry& e : order_) out.emplace_back(e.text, e.version);
  return out;
}

// ---- reads ----

namespace {

// Whether the plan of a filter holds exactly its matches among the live
// entities, so that evaluating the candidates would change nothing: every
// leaf is a one-tag `Has` of a tag in the index (its bitmap is exactly the
// carriers), a one-tag `Missing` (the complement of that), or an equality of
// a Ref tag other than `id` with a Ref (exactly the sources of that edge),
// combined by And and Or.
bool plan_is_exact(const filter::FilterNode& root, const TagBitmapIndex& tags) {
  namespace ast = filter::ast;
  std::vector<const filter::FilterNode*> stack{&root};
  while (!stack.empty()) {
    const filter::FilterNode* n = stack.back();
    stack.pop_back();
    // A missing child is treated as not exact.
    if (!n) return false;
    if (const auto* a = n->get_if<ast::And>()) {
      stack.push_back(a->left.get());
      stack.push_back(a->right.get());
    } else if (const auto* o = n->get_if<ast::Or>()) {
      stack.push_back(o->left.get());
      stack.push_back(o->right.get());
    } else if (const auto* h = n->get_if<ast::Has>()) {
      // A tag missing from the index gives this leaf no bitmap, so the result is not exact.
      if (h->path.size() != 1 || !tags.get(h->path.segments.front())) return false;
    } else if (const auto* m = n->get_if<ast::Missing>()) {
      if (m->path.size() != 1) return false;
    } else if (const auto* c = n->get_if<ast::Cmp>()) {
      // Only equality with a Ref on a single non-`id` tag is answered exactly by the adjacency;
      // value-index answers and tag-bitmap fallbacks still need evaluation.
      if (c->op != filter::CmpOp::Eq || c->path.size() != 1 || !c->val.ref() ||
          c->path.segments.front() == "id")
        return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<std::vector<const HDict*>, GraphError> EntityGraph::read_all(std::string_view text,
                                                                           size_t limit) const {
  // A limit of 0 means unlimited.
  const size_t bound = limit == 0 ? SIZE_MAX : limit;
  std::vector<const HDict*> results;

  {
    std::lock_guard lk(caches_->query_mu);
    // Hits are keyed by the filter text and the graph's current version, so any version change
    // misses.
    if (const auto* hit = caches_->query.touch(text, version_)) {
      const size_t n = hit->ids.size();
      results.reserve(std::min(n, bound));
      for (size_t k = 0; k < n && results.size() < bound; ++k) {
        const std::string& id = hit->ids[k];
        const EntityIndex i = hit->indices[k];
        // The cached index is used only while its slot is still live and still holds the same id.
        // Otherwise the id is looked up again, and an id that is gone is skipped.
        if (i < slots_.size() && slots_[i].live && slots_[i].id == id)
          results.push_back(&slots_[i].entity);
        else if (const HDict* d = get(id))
          results.push_back(d);
      }
      return results;
    }
  }

  std::shared_ptr<const filter::FilterNode> node;
  {
    std::lock_guard lk(caches_->parse_mu);
    auto& parse = caches_->parse;
    // Parsed trees are shared through shared_ptr, so a tree evicted from the cache stays alive
    // while this read uses it.
    if (auto it = parse.find(text); it != parse.end()) {
      node = it->second;
    } else {
      auto parsed = filter::parse_filter(text);
      if (!parsed) return std::unexpected(GraphError::filter(parsed.error().to_string()));
      node = std::make_shared<const filter::FilterNode>(std::move(*parsed));
      // Only texts up to the size limit are cached. When the cache is full, whichever entry the
      // map yields first is erased to make room.
      if (text.size() <= Caches::kParseCacheMaxText) {
        if (parse.size() >= Caches::kParseCacheLimit) parse.erase(parse.begin());
        parse.emplace(std::string(text), node);
      }
    }
  }

  const query_planner::IdLookup by_id = [this](std::string_view id) { return index_of(id); };
  settle_bulk();
  // Passing the slot count as the bound makes a Missing complement cover every slot index.
  auto plan = query_planner::bitmap_candidates_with_values(*node, tag_index_, value_index_,
                                                           adjacency_, slots_.size(), by_id);

  // The candidates in order: ascending index with a plan, entity-map order
  // (also ascending index) without one.
  std::vector<EntityIndex> candidates;
  if (plan) {
    candidates.reserve(static_cast<size_t>(plan->cardinality()));
    for (auto it = plan->begin(); it != plan->end(); ++it) {
      // The bitmap iterates in ascending order, so the first index past the slots ends the scan.
      if (*it >= slots_.size()) break;
      candidates.push_back(*it);
    }
  } else {
    candidates.reserve(len());
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].live) candidates.push_back(static_cast<EntityIndex>(i));
  }

  auto resolver_fn = [this](const HRef& r) -> const HDict* { return get(r.val); };
  const filter::FilterResolver resolver(resolver_fn);
  const ontology::DefNamespace* ns = namespace_.get();
  // Exactness applies only when a plan exists; without one every live entity is evaluated.
  const bool exact = plan && plan_is_exact(*node, tag_index_);
  auto test = [&](EntityIndex i) {
    // This check runs even for exact plans, because a Missing complement also covers slots that
    // are not live.
    if (i >= slots_.size() || !slots_[i].live) return false;
    return exact || filter::matches_with_ns(*node, slots_[i].entity, resolver, ns);
  };

  // The indices of the matches, in candidate order.
  std::vector<EntityIndex> matched;
  // Only unlimited reads run in parallel, since a limit has to stop at the first matches in order.
  // Each task writes only its own bytes of `hit`, and the serial pass afterward keeps candidate
  // order. Tasks take ranges of at least 64 candidates.
  if (limit == 0 && candidates.size() >= kParallelThreshold && !exact) {
    std::vector<uint8_t> hit(candidates.size(), 0);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, candidates.size(), 64),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t k = r.begin(); k != r.end(); ++k) hit[k] = test(candidates[k]);
                      });
    for (size_t k = 0; k < candidates.size(); ++k)
      if (hit[k]) matched.push_back(candidates[k]);
  } else {
    for (EntityIndex i : candidates) {
      // With a limit, the scan stops as soon as `bound` matches are found.
      if (matched.size() >= bound) break;
      if (test(i)) matched.push_back(i);
    }
  }
  results.reserve(matched.size());
  for (EntityIndex i : matched) results.push_back(&slots_[i].entity);

  // Only unlimited answers are cached; a hit is cut to the caller's limit when it is read back.
  if (limit == 0) {
    QueryCache::Ids ids;
    ids.ids.reserve(matched.size());
    ids.indices.reserve(matched.size());
    // A stored entity's `id` Ref always holds the id it is stored under
    // (`update` never changes it), so the slot's id is that text.
    for (EntityIndex i : matched) {
      // The id is stored with the index so that a later hit can tell whether the slot still holds
      // the same entity.
      ids.ids.push_back(slots_[i].id);
      ids.indices.push_back(i);
    }
    // The cache mutex is taken again only to store the answer. If another read stored the same key
    // meanwhile, insert replaces that entry in place.
    std::lock_guard lk(caches_->query_mu);
    caches_->query.insert(text, version_, std::move(ids));
  }
  return results;
}

namespace {

HGrid grid_of(const std::vector<const HDict*>& dicts) {
  HGrid g;
  if (dicts.empty()) return g;
  // The columns are the sorted union of every row's tag names. No rows means no columns.
  std::unordered_set<std::string_view> names;
  for (const HDict* d : dicts)
    for (const auto& [name, value] : *d) names.insert(name);
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  g.cols.reserve(sorted.size());
  for (std::string_view n : sorted) g.cols.emplace_back(std::string(n));
  g.rows.reserve(dicts.size());
  for (const HDict* d : dicts) g.rows.push_back(*d);
  return g;
}

}  // namespace

std::expected<HGrid, GraphError> EntityGraph::read(std::string_view text, size_t limit) const {
  auto r = read_all(text, limit);
  if (!r) return std::unexpected(std::move(r.error()));
  return grid_of(*r);
}

std::expected<HGrid, GraphError> EntityGraph::to_grid(std::string_view text) const {
  // An empty text returns every entity instead of parsing an empty filter.
  if (!text.empty()) return read(text, 0);
  return grid_of(all());
}

// ---- cache inspection ----

size_t EntityGraph::query_cache_capacity() const {
  // Each cache query takes the same mutex that read_all uses for that cache.
  std::lock_guard lk(caches_->query_mu);
  return caches_->query.capacity;
}

size_t EntityGraph::query_cache_len() const {
  std::lock_guard lk(caches_->query_mu);
  return caches_->query.len();
}

bool EntityGraph::query_cache_contains(std::string_view text, uint64_t version) const {
  std::lock_guard lk(caches_->query_mu);
  return caches_->query.contains(text, version);
}

std::vector<std::pair<std::string, uint64_t>> EntityGraph::query_cache_keys() const {
  std::lock_guard lk(caches_->query_mu);
  return caches_->query.keys();
}

size_t EntityGraph::parse_cache_len() const {
  std::lock_guard lk(caches_->parse_mu);
  return caches_->parse.size();
}

}  // namespace quillet::graph::entity_graph
