/*
 * Stores entities in index-numbered slots, with an id-to-index map and a free list for reusing
 * indices. Every add, update and remove keeps several derived structures in step: tag bitmaps, a
 * value index for chosen fields, the ref adjacency, and a CSR copy of the adjacency with a patch
 * of edges changed since it was built. add, update and remove advance the version and push a diff
 * to the changelog; add_bulk does neither. Loads end with rebuild_csr, which files deferred tag
 * numbers and rebuilds the CSR copy. settle_bulk_locked and build_pending_csr do the same work
 * lazily from const methods under csr_mu.
 */
#include "quillet/graph/entity_graph.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "graph/caches.hpp"

namespace quillet::graph::entity_graph {

namespace {

// The Ref edges of an entity: tags other than `id` holding a Ref, in dict
// order, as (tag, target id).
template <class F>
void for_each_edge(const HDict& entity, F&& f) {
  // The entity's own id is skipped so it never counts as an edge to itself.
  for (const auto& [name, value] : entity) {
    if (name == "id") continue;
    if (const HRef* r = value.ref()) f(name, r->val);
  }
}

}  // namespace

std::string GraphError::to_string() const {
  switch (code) {
    case Code::MissingId: return "entity missing 'id' tag";
    case Code::InvalidId: return "entity id must be a Ref";
    case Code::AlreadyExists: return fmt::format("entity already exists: {}", text);
    case Code::NotFound: return fmt::format("entity not found: {}", text);
    case Code::Filter: return fmt::format("filter error: {}", text);
    case Code::IdSpaceExhausted: return fmt::format("entity ID space exhausted (max {})", kMaxIndex);
    case Code::WalkTooLarge: return fmt::format("hierarchy walk exceeds {} nodes", text);
  }
  return {};
}

// ---- construction ----

EntityGraph::EntityGraph(size_t changelog_capacity)
    : changelog_(changelog_capacity), caches_(std::make_unique<Caches>()) {
  // Every graph starts with the kIndexedFields registered in its value index.
  for (std::string_view f : kIndexedFields) value_index_.index_field(f);
}

EntityGraph::EntityGraph() : EntityGraph(kDefaultChangelogCapacity) {}

EntityGraph EntityGraph::with_changelog_capacity(size_t capacity) {
  // A capacity of 0 becomes 1, so the changelog holds at least the latest record.
  return EntityGraph(capacity == 0 ? 1 : capacity);
}

EntityGraph EntityGraph::with_namespace(ontology::DefNamespace ns) {
  EntityGraph g;
  g.namespace_ = std::make_unique<ontology::DefNamespace>(std::move(ns));
  return g;
}

std::expected<EntityGraph, GraphError> EntityGraph::from_grid(
    const HGrid& grid, std::optional<ontology::DefNamespace> ns) {
  EntityGraph g;
  if (ns) g.namespace_ = std::make_unique<ontology::DefNamespace>(std::move(*ns));
  for (const HDict& row : grid.rows) {
    const Kind* id = row.get("id");
    // Rows without a Ref id are skipped quietly, but any other add error, such as a duplicate id,
    // fails the whole load.
    if (!id || !id->ref()) continue;
    auto r = g.add(row);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // Files the deferred tag numbers and builds the CSR copy once, after all the adds.
  g.rebuild_csr();
  return g;
}

EntityGraph::EntityGraph(EntityGraph&& o)
    : slots_(std::move(o.slots_)),
      id_to_index_(std::move(o.id_to_index_)),
      free_indices_(std::move(o.free_indices_)),
      tag_index_(std::move(o.tag_index_)),
      adjacency_(std::move(o.adjacency_)),
      namespace_(std::move(o.namespace_)),
      changelog_(std::move(o.changelog_)),
      version_(o.version_),
      version_high_(o.version_high_),
      retired_lo_(o.retired_lo_),
      retired_hi_(o.retired_hi_),
      caches_(std::move(o.caches_)),
      value_index_(std::move(o.value_index_)),
      csr_(std::move(o.csr_)),
      csr_patch_(std::move(o.csr_patch_)),
      csr_stale_(o.csr_stale_.load()) {
  // Atomics cannot be move-initialised, so the flag is copied by load and store.
  bulk_pending_.store(o.bulk_pending_.load());
  // The source is reset to a fresh graph with the same changelog capacity, so it stays usable.
  o = EntityGraph(changelog_.capacity());
}

EntityGraph& EntityGraph::operator=(EntityGraph&& o) {
  if (this == &o) return *this;
  slots_ = std::move(o.slots_);
  id_to_index_ = std::move(o.id_to_index_);
  free_indices_ = std::move(o.free_indices_);
  tag_index_ = std::move(o.tag_index_);
  adjacency_ = std::move(o.adjacency_);
  namespace_ = std::move(o.namespace_);
  changelog_ = std::move(o.changelog_);
  version_ = o.version_;
  version_high_ = o.version_high_;
  retired_lo_ = o.retired_lo_;
  retired_hi_ = o.retired_hi_;
  caches_ = std::move(o.caches_);
  value_index_ = std::move(o.value_index_);
  csr_ = std::move(o.csr_);
  csr_patch_ = std::move(o.csr_patch_);
  csr_stale_.store(o.csr_stale_.load());
  bulk_pending_.store(o.bulk_pending_.load());
  // Leave the source an empty, usable graph.
  o.slots_.clear();
  o.id_to_index_.clear();
  o.free_indices_.clear();
  o.tag_index_ = TagBitmapIndex();
  o.adjacency_ = RefAdjacency();
  o.changelog_ = changelog::Changelog(changelog_.capacity());
  o.version_ = 0;
  o.version_high_ = o.retired_lo_ = o.retired_hi_ = 0;
  o.caches_ = std::make_unique<Caches>();
  o.value_index_ = ValueIndex();
  // A fresh ValueIndex needs the default fields registered again, as the constructor does.
  for (std::string_view f : kIndexedFields) o.value_index_.index_field(f);
  o.csr_.reset();
  o.csr_patch_.clear();
  o.csr_stale_.store(false);
  o.bulk_pending_.store(false);
  return *this;
}

EntityGraph::~EntityGraph() = default;

// ---- mutations ----

void EntityGraph::index_tags(EntityIndex index, const HDict& entity) {
  // The reused scratch vector avoids an allocation per entity on loads.
  std::vector<std::string_view>& names = scratch_names_;
  names.clear();
  for (const auto& [name, value] : entity) names.push_back(name);
  // Tag numbers wait and are filed in one batch per tag before the index is
  // next read or changed: runs of adds (loads, from_grid) pay one bitmap
  // call per tag, not one per entity and tag.
  tag_index_.add_deferred(index, names);
  // A relaxed store is enough here; settle_bulk_locked checks the flag again under csr_mu.
  bulk_pending_.store(true, std::memory_order_relaxed);
  // Only number and string values of indexed fields go into the value index.
  for (const auto& [name, value] : entity)
    if ((value.number() || value.str()) && value_index_.has_field(name))
      value_index_.add(index, name, value);
}

void EntityGraph::settle_bulk_locked() const {
  std::lock_guard lk(caches_->csr_mu);
  if (!bulk_pending_.load(std::memory_order_relaxed)) return;  // another reader filed them
  tag_index_.flush();
  // The release store pairs with readers' loads of the flag, so a reader that sees false also sees
  // the flushed bitmaps.
  bulk_pending_.store(false, std::memory_order_release);
}

std::expected<std::pair<std::string, EntityIndex>, GraphError> EntityGraph::insert_entity(
    HDict entity) {
  const Kind* idv = std::as_const(entity).get("id");
  if (!idv) return std::unexpected(GraphError::missing_id());
  const HRef* ref = idv->ref();
  if (!ref) return std::unexpected(GraphError::invalid_id());
  std::string id = ref->val;
  // One probe: the entry goes in now and comes out again if no index is left.
  auto [at, fresh] = id_to_index_.try_emplace(id, EntityIndex{0});
  if (!fresh) return std::unexpected(GraphError::already_exists(std::move(id)));

  EntityIndex index;
  // Freed indices are reused last-freed first.
  if (!free_indices_.empty()) {
    index = free_indices_.back();
    free_indices_.pop_back();
  } else {
    // The placeholder entry is erased so that a failed insert leaves the id free.
    if (slots_.size() >= kIndexSpace) {
      id_to_index_.erase(at);
      return std::unexpected(GraphError::id_space_exhausted());
    }
    index = static_cast<EntityIndex>(slots_.size());
    slots_.emplace_back();
  }
  at->second = index;
  // The tags are indexed from the local dict before it is moved into the slot below.
  index_tags(index, entity);
  for_each_edge(entity, [&](const std::string& tag, const std::string& target) {
    adjacency_.add(index, tag, target);
  });
  // The slot reference is taken only after the emplace_back above, which may reallocate slots_.
  Slot& slot = slots_[index];
  slot.id = id;
  slot.entity = std::move(entity);
  slot.live = true;
  return std::pair{std::move(id), index};
}

void EntityGraph::after_edge_change() {
  // A patch past kCsrPatchLimit is dropped and the copy marked stale. Reads then use the adjacency
  // until build_pending_csr rebuilds the copy.
  if (recording_csr() && csr_patch_.size() > kCsrPatchLimit) {
    // Rebuilt from the adjacency when next looked at.
    csr_patch_.clear();
    csr_stale_.store(true, std::memory_order_release);
  }
}

void EntityGraph::build_pending_csr() const {
  std::lock_guard lk(caches_->csr_mu);
  if (!csr_stale_.load(std::memory_order_relaxed)) return;  // another reader built it
  // The copy is rebuilt from the whole adjacency, with row count slots_.size().
  csr_ = CsrAdjacency::from_ref_adjacency(adjacency_, slots_.size());
  csr_patch_.clear();
  csr_stale_.store(false, std::memory_order_release);
}

std::expected<std::string, GraphError> EntityGraph::add(HDict entity) {
  auto ins = insert_entity(std::move(entity));
  if (!ins) return std::unexpected(std::move(ins.error()));
  auto& [id, index] = *ins;
  // The entity is read back from its slot because the argument was moved into insert_entity.
  const HDict& stored = slots_[index].entity;
  advance_version();
  if (recording_csr()) {
    for_each_edge(stored, [&](const std::string& tag, const std::string& target) {
      csr_patch_.add_edge(index, tag, target);
    });
    after_edge_change();
  }
  changelog::GraphDiff d;
  d.version = version_;
  d.op = DiffOp::Add;
  d.ref_val = id;
  d.new_ = stored;
  changelog_.push(std::move(d));

  // The query cache capacity follows the entity count and is only raised here, never lowered. For
  // example, 250000 entities ask for 2500 unless the clamp limits it.
  const size_t target =
      std::clamp<size_t>(len() / 100, QueryCache::kInitialCapacity, QueryCache::kMaxCapacity);
  if (target > QueryCache::kInitialCapacity) {
    std::lock_guard lk(caches_->query_mu);
    if (caches_->query.capacity < target) caches_->query.capacity = target;
  }
  return std::move(id);
}

std::expected<std::string, GraphError> EntityGraph::add_bulk(HDict entity) {
  // No version step, changelog record or CSR patch entry; the load's closing rebuild_csr covers
  // the edges.
  auto ins = insert_entity(std::move(entity));
  if (!ins) return std::unexpected(std::move(ins.error()));
  // The entities changed without the version moving: results cached under
  // this version no longer hold.
  {
    std::lock_guard lk(caches_->query_mu);
    if (caches_->query.len() != 0) caches_->query.clear();
  }
  return std::move(ins->first);
}

std::expected<void, GraphError> EntityGraph::update(std::string_view id, HDict changes) {
  auto it = id_to_index_.find(id);
  if (it == id_to_index_.end()) return std::unexpected(GraphError::not_found(std::string(id)));
  const EntityIndex index = it->second;
  if (index >= slots_.size() || !slots_[index].live)
    return std::unexpected(GraphError::not_found(std::string(id)));
  HDict& entity = slots_[index].entity;

  // An entity stays stored under its id and its `id` tag keeps naming it: an
  // `id` change to another id, to another kind or a Remove is not applied
  // (the same id, possibly with another display text, is).
  if (const Kind* cid = std::as_const(changes).get("id")) {
    const HRef* r = cid->ref();
    // An id change that names another id, is not a Ref, or is a Remove is dropped from the changes
    // before anything is applied.
    if (!r || r->val != id) changes.remove_tag("id");
  }

  // Everything below works from the change dict and the previous values of
  // its tags: tags it does not name keep their values, so an update costs
  // the size of the change, not of the entity.
  HDict previous;
  // previous is taken before the merge, so it holds the old values of only those changed tags the
  // entity already had.
  for (const auto& [name, value] : changes)
    if (const Kind* old = std::as_const(entity).get(name)) previous.set(name, *old);

  // Tag index: names that disappeared, then names that appeared; value
  // index: old values out, new values in, where they differ; Ref edges:
  // re-recorded only when some tag's edge changed.
  std::vector<std::string_view> gone, came;
  bool edges_changed = false;
  for (const auto& [name, value] : changes) {
    const Kind* before = previous.get(name);
    const bool removing = value.is<kinds::Remove>();
    if (removing) {
      if (before) gone.push_back(name);
    } else if (!before) {
      came.push_back(name);
    }
    if (name != "id") {
      const HRef* old_ref = before ? before->ref() : nullptr;
      const HRef* new_ref = removing ? nullptr : value.ref();
      // An edge changes when either side is a Ref and they are not both Refs to the same target.
      // siteRef @a to @a is no change; a string to a Ref is one.
      if ((old_ref || new_ref) && !(old_ref && new_ref && old_ref->val == new_ref->val))
        edges_changed = true;
    }
  }
  // Removals go before additions; tag_index_.remove also flushes any deferred numbers first.
  if (!gone.empty()) tag_index_.remove(index, gone);
  if (!came.empty()) tag_index_.add(index, came);

  for (const auto& [name, value] : changes) {
    if (!value_index_.has_field(name)) continue;
    const Kind* before = previous.get(name);
    if (value.is<kinds::Remove>()) {
      if (before) value_index_.remove(index, name, *before);
      continue;
    }
    if (before) {
      // An unchanged value leaves the value index untouched.
      if (*before == value) continue;
      value_index_.remove(index, name, *before);
    }
    value_index_.add(index, name, value);
  }

  entity.merge(changes);

  if (edges_changed) {
    // All edges of this source are dropped and recorded again from the merged entity, rather than
    // diffed.
    adjacency_.remove(index);
    for_each_edge(entity, [&](const std::string& tag, const std::string& target) {
      adjacency_.add(index, tag, target);
    });
    if (recording_csr()) {
      // remove_source then add_edge for every current edge makes the patched queries see exactly
      // the new edge set.
      csr_patch_.remove_source(index);
      for_each_edge(entity, [&](const std::string& tag, const std::string& target) {
        csr_patch_.add_edge(index, tag, target);
      });
      after_edge_change();
    }
  }

  advance_version();
  changelog::GraphDiff d;
  d.version = version_;
  d.op = DiffOp::Update;
  d.ref_val = std::string(id);
  // The diff holds the change dict and the previous values of the tags it touched, not whole
  // entities.
  d.changed_tags = std::move(changes);
  d.previous_tags = std::move(previous);
  changelog_.push(std::move(d));

  {
    std::lock_guard lk(caches_->query_mu);
    caches_->query.clear();
  }
  return {};
}

std::expected<HDict, GraphError> EntityGraph::remove(std::string_view id) {
  auto it = id_to_index_.find(id);
  if (it == id_to_index_.end()) return std::unexpected(GraphError::not_found(std::string(id)));
  const EntityIndex index = it->second;
  // The id is copied before the erase because it is the map's own key.
  std::string id_text = it->first;
  id_to_index_.erase(it);
  Slot& slot = slots_[index];
  HDict entity = std::move(slot.entity);
  // The moved-from dict is reset so the dead slot holds an empty entity.
  slot.entity = HDict();
  slot.id.clear();
  slot.live = false;

  std::vector<std::string_view> names;
  names.reserve(entity.size());
  for (const auto& [name, value] : entity) names.push_back(name);
  tag_index_.remove(index, names);
  adjacency_.remove(index);
  for (const auto& [name, value] : entity)
    if (value_index_.has_field(name)) value_index_.remove(index, name, value);
  // The index becomes reusable only after every index has dropped it.
  free_indices_.push_back(index);

  advance_version();
  if (recording_csr()) {
    csr_patch_.remove_source(index);
    after_edge_change();
  }
  changelog::GraphDiff d;
  d.version = version_;
  d.op = DiffOp::Remove;
  d.ref_val = std::move(id_text);
  // The diff gets a copy; the caller gets the removed entity itself.
  d.old = entity;
  changelog_.push(std::move(d));
  return entity;
}

void EntityGraph::index_field(std::string_view name) {
  // A new field is back-filled from all live entities. Unlike index_tags, this back-fill takes
  // values of any kind.
  if (value_index_.has_field(name)) return;
  value_index_.index_field(name);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].live) continue;
    if (const Kind* v = std::as_const(slots_[i].entity).get(name)) value_index_.add(i, name, *v);
  }
}

void EntityGraph::rebuild_csr() {
  // The end of a load: file what the adds left waiting.
  tag_index_.flush();
  bulk_pending_.store(false, std::memory_order_release);
  // The patch is cleared because the new copy already contains its edges.
  csr_ = CsrAdjacency::from_ref_adjacency(adjacency_, slots_.size());
  csr_patch_.clear();
  csr_stale_.store(false, std::memory_order_release);
}

std::vector<EntityIndex> EntityGraph::current_sources_to(std::string_view target,
                                                         std::optional<std::string_view> tag) const {
  // The acquire load pairs with the release stores that mark the copy stale or fresh. A stale or
  // unbuilt copy falls back to the adjacency.
  if (!csr_stale_.load(std::memory_order_acquire) && csr_)
    return csr_->sources_to_patched(target, tag, csr_patch_);
  return adjacency_.sources_to(target, tag);
}

std::vector<std::string> EntityGraph::current_targets_from(EntityIndex source,
                                                           std::optional<std::string_view> tag) const {
  if (!csr_stale_.load(std::memory_order_acquire) && csr_)
    return csr_->targets_from_patched(source, tag, csr_patch_);
  return adjacency_.targets_from(source, tag);
}

void EntityGraph::advance_version() {
  // version_high_ keeps the highest version handed out, so numbers are never reused after
  // set_version lowers the version. Reaching 10, then set_version(4), the next advance gives 11.
  version_ = std::max(version_, version_high_) + 1;
  version_high_ = version_;
}

void EntityGraph::set_version(uint64_t v) {
  version_high_ = std::max(version_high_, version_);
  if (v < version_high_) {
    // A watcher may hold any version up to the highest handed out; none of
    // them describes the loaded state.
    retired_lo_ = v;
    retired_hi_ = version_high_;
  } else {
    retired_lo_ = retired_hi_ = 0;
    version_high_ = v;
  }
  version_ = v;
  // The changelog restarts with floor v, so asking for changes before v gives a gap error.
  changelog_.reset(v);
  std::lock_guard lk(caches_->query_mu);
  caches_->query.clear();
}

// ---- plain reads ----

const HDict* EntityGraph::get(std::string_view id) const {
  auto it = id_to_index_.find(id);
  if (it == id_to_index_.end()) return nullptr;
  return &slots_[it->second].entity;
}

std::vector<const HDict*> EntityGraph::all() const {
  std::vector<const HDict*> out;
  out.reserve(len());
  for (const Slot& s : slots_)
    if (s.live) out.push_back(&s.entity);
  return out;
}

std::optional<EntityIndex> EntityGraph::index_of(std::string_view id) const {
  auto it = id_to_index_.find(id);
  if (it == id_to_index_.end()) return std::nullopt;
  return it->second;
}

const std::string* EntityGraph::id_at(EntityIndex index) const {
  if (index >= slots_.size() || !slots_[index].live) return nullptr;
  return &slots_[index].id;
}

const HDict* EntityGraph::entity_at(EntityIndex index) const {
  if (index >= slots_.size() || !slots_[index].live) return nullptr;
  return &slots_[index].entity;
}

}  // namespace quillet::graph::entity_graph
