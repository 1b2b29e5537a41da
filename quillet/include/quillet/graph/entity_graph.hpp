// The in-memory entity graph: Haystack entities stored under the id text of
// their `id` Ref, each given a small entity index, with a tag bitmap index,
// a value index over chosen fields, the Ref edges between entities (and,
// once built, a compact CSR copy of them with a patch), a version counter
// and a bounded change log; filter reads planned over the indexes, with a
// parse cache and a query-result cache.
//
// Concurrency: no lock around the entities or indexes.  Mutations need
// exclusive access and reads shared access (the shared handle provides both).
// The two caches have their own mutexes and a read never holds both.
//
// Entity-map order: entities are kept in slots by entity index, and every
// "in entity-map order" walk (all, for_each, to_grid, unplanned reads) runs
// in ascending entity index.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillet/graph/adjacency.hpp"
#include "quillet/graph/bitmap.hpp"
#include "quillet/graph/changelog.hpp"
#include "quillet/graph/csr.hpp"
#include "quillet/graph/value_index.hpp"
#include "quillet/kinds/kind.hpp"
#include "quillet/ontology/namespace.hpp"

namespace quillet::graph::entity_graph {

using data::HDict;
using data::HGrid;
using kinds::HRef;
using kinds::Kind;

// The error of the graph's operations.
struct GraphError {
  enum class Code : uint8_t {
    MissingId,
    InvalidId,
    AlreadyExists,
    NotFound,
    Filter,
    IdSpaceExhausted,
    WalkTooLarge,
  };
  static constexpr uint64_t kMaxIndex = 4294967295ull;

  Code code = Code::MissingId;
  // AlreadyExists / NotFound: the id text; Filter: the parse failure's text;
  // WalkTooLarge: the node limit that the walk ran into.
  std::string text;

  static GraphError missing_id() { return {Code::MissingId, {}}; }
  static GraphError invalid_id() { return {Code::InvalidId, {}}; }
  static GraphError already_exists(std::string id) { return {Code::AlreadyExists, std::move(id)}; }
  static GraphError not_found(std::string id) { return {Code::NotFound, std::move(id)}; }
  static GraphError filter(std::string msg) { return {Code::Filter, std::move(msg)}; }
  static GraphError id_space_exhausted() { return {Code::IdSpaceExhausted, {}}; }
  static GraphError walk_too_large(size_t limit) { return {Code::WalkTooLarge, std::to_string(limit)}; }

  // "entity missing 'id' tag", "entity id must be a Ref",
  // "entity already exists: {}", "entity not found: {}", "filter error: {}",
  // "entity ID space exhausted (max 4294967295)",
  // "hierarchy walk exceeds {} nodes".
  std::string to_string() const;
  friend bool operator==(const GraphError&, const GraphError&) = default;
};

// The cache of unlimited filter reads: (filter text, graph version) to the
// ids of the matches in result order; an ordered hash map running from the
// least recently used entry (front) to the most recent (back).
class QueryCache {
 public:
  // The ids of the matches, with the entity index each had when cached (a
  // hint that spares the id lookup while the slot still holds that id).
  struct Ids {
    std::vector<std::string> ids;
    std::vector<EntityIndex> indices;  // parallel to ids
  };

  static constexpr size_t kInitialCapacity = 256;
  static constexpr size_t kMaxCapacity = 1024;
  // The most memory the cached lists may hold together (estimated): many
  // large answers must not add up to gigabytes.
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  // The number of entries at which the cache makes room before an insert.
  size_t capacity = kInitialCapacity;
  // The byte budget; an answer larger than the whole budget is not kept.
  size_t max_bytes = kDefaultMaxBytes;

  // The ids under the key, moving the entry to the back; nullptr on a miss.
  const Ids* touch(std::string_view text, uint64_t version);
  bool contains(std::string_view text, uint64_t version) const;
  // Makes room (drops entries of versions below `version`, then the front
  // entry, while at capacity or over the byte budget) and inserts at the
  // back; a key already present has its list replaced in place.
  void insert(std::string_view text, uint64_t version, Ids ids);
  void clear();
  size_t len() const { return order_.size(); }
  // The estimated memory held by the entries.
  size_t bytes() const { return bytes_; }
  // The estimate for one entry.
  static size_t entry_bytes(std::string_view text, const Ids& ids);
  // The keys from front to back.
  std::vector<std::pair<std::string, uint64_t>> keys() const;

 private:
  struct Entry {
    std::string text;
    uint64_t version;
    Ids ids;
    size_t bytes = 0;
  };
  void drop_front();
  struct KeyView {
    std::string_view text;
    uint64_t version;
    friend bool operator==(const KeyView&, const KeyView&) = default;
  };
  struct KeyHash {
    size_t operator()(const KeyView& k) const noexcept;
  };
  std::list<Entry> order_;
  // Keys view the texts held by the list entries.
  std::unordered_map<KeyView, std::list<Entry>::iterator, KeyHash> index_;
  size_t bytes_ = 0;
};

class EntityGraph {
 public:
  // Value-index fields registered by every constructor, in this order.
  static constexpr std::array<std::string_view, 8> kIndexedFields = {
      "siteRef", "equipRef", "dis", "curVal", "area", "geoCity", "kind", "unit"};
  static constexpr size_t kDefaultChangelogCapacity = changelog::Changelog::kDefaultCapacity;
  // Indices 0 .. 4294967295 can be handed out.
  static constexpr uint64_t kIndexSpace = 4294967296ull;
  // The CSR copy is rebuilt when a change leaves more patch entries than this.
  static constexpr size_t kCsrPatchLimit = 1000;
  // Unlimited reads with at least this many candidates run on the work pool.
  static constexpr size_t kParallelThreshold = 500;

  // `new`: empty, change-log capacity 50000, no namespace.
  EntityGraph();
  // Change-log capacity `capacity` (1 when 0), no namespace.
  static EntityGraph with_changelog_capacity(size_t capacity);
  // Like `new`, with the namespace attached.
  static EntityGraph with_namespace(ontology::DefNamespace ns);
  // Adds every row whose `id` holds a Ref (others are skipped), then builds
  // the CSR copy; the first error ends the call.
  static std::expected<EntityGraph, GraphError> from_grid(
      const HGrid& grid, std::optional<ontology::DefNamespace> ns = std::nullopt);

  // A moved-from graph is left empty and usable.
  EntityGraph(EntityGraph&&);
  EntityGraph& operator=(EntityGraph&&);
  EntityGraph(const EntityGraph&) = delete;
  EntityGraph& operator=(const EntityGraph&) = delete;
  ~EntityGraph();

  // ---- mutations (exclusive access) ----

  // Stores the entity; gives its id text.  Moves the version, logs an Add.
  std::expected<std::string, GraphError> add(HDict entity);
  // Stores the entity without moving the version or logging (bulk loads,
  // whose caller rebuilds the CSR copy at the end).  Empties the query cache.
  std::expected<std::string, GraphError> add_bulk(HDict entity);
  // Merges the changes (a Remove value deletes a tag).  An `id` tag in the
  // changes that names another id (or is no Ref, or a Remove) is dropped
  // from the changes: an entity keeps the id it is stored under.
  std::expected<void, GraphError> update(std::string_view id, HDict changes);
  // Takes the entity out and gives it back.
  std::expected<HDict, GraphError> remove(std::string_view id);
  // Registers a value-index field and files every entity carrying the tag.
  void index_field(std::string_view name);
  // Rebuilds the CSR copy from the adjacency and empties the patch.
  void rebuild_csr();
  // Sets the version from outside (the snapshot load).  The query cache and
  // the change log are emptied and the log's floor becomes `v`: the loaded
  // entities have no records, so `changes_since` of an older version reports
  // a gap instead of an incomplete list, and versions keep rising along the
  // log.  When `v` is below a version already handed out, the versions
  // between `v` and the highest one handed out name states this graph no
  // longer has: `changes_since` of any of them reports a gap too, and the
  // next change skips past them, so that no version ever names two states.
  void set_version(uint64_t v);

  // ---- reads (shared access) ----

  const HDict* get(std::string_view id) const;
  bool contains(std::string_view id) const { return get(id) != nullptr; }
  // Every entity, in entity-map order.
  std::vector<const HDict*> all() const;
  // Calls f(id text, dict) for every entity, in entity-map order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.live) f(static_cast<const std::string&>(s.id), static_cast<const HDict&>(s.entity));
  }
  size_t len() const { return id_to_index_.size(); }
  bool is_empty() const { return id_to_index_.empty(); }
  uint64_t version() const { return version_; }
  std::expected<std::vector<GraphDiff>, ChangelogGap> changes_since(uint64_t since) const {
    if (since > retired_lo_ && since <= retired_hi_)
      return std::unexpected(ChangelogGap{since, changelog_.floor()});
    return changelog_.changes_since(since);
  }

  // The matches of a filter (limit 0 = no limit), references into the graph.
  std::expected<std::vector<const HDict*>, GraphError> read_all(std::string_view filter,
                                                                size_t limit) const;
  // The matches as a grid: columns the sorted union of their tags; no match
  // gives a grid without columns and rows.
  std::expected<HGrid, GraphError> read(std::string_view filter, size_t limit) const;
  // `read(filter, 0)`, or every entity when the text is empty.
  std::expected<HGrid, GraphError> to_grid(std::string_view filter) const;

  // The filter resolver over this graph: the entity a Ref names, or nullptr.
  const HDict* resolve(const HRef& ref) const { return get(ref.val); }

  // ---- indexes (for walks, snapshots and tests) ----

  // id_to_index
  std::optional<EntityIndex> index_of(std::string_view id) const;
  // index_to_id: the id text of a live index, or nullptr.
  const std::string* id_at(EntityIndex index) const;
  // The entity of a live index, or nullptr.
  const HDict* entity_at(EntityIndex index) const;
  // The smallest index never handed out.
  uint64_t next_index() const { return slots_.size(); }
  // Freed indices; the last is reused first.
  const std::vector<EntityIndex>& free_indices() const { return free_indices_; }
  const TagBitmapIndex& tag_index() const {
    settle_bulk();
    return tag_index_;
  }
  const ValueIndex& value_index() const { return value_index_; }
  const RefAdjacency& adjacency() const { return adjacency_; }
  // The CSR copy, or nullptr before the first rebuild.
  const CsrAdjacency* csr() const {
    settle_csr();
    return csr_ ? &*csr_ : nullptr;
  }
  const CsrPatch& csr_patch() const {
    settle_csr();
    return csr_patch_;
  }
  // The sources of the current edges into `target` (through `tag` when
  // given) and the targets of the current edges of `source`: from the CSR
  // copy plus its patch while the copy is current, otherwise from the
  // adjacency.  A copy waiting for its rebuild would be built from the
  // adjacency with an empty patch, so its answers are the adjacency's; they
  // are given without carrying out the rebuild.
  std::vector<EntityIndex> current_sources_to(std::string_view target,
                                              std::optional<std::string_view> tag) const;
  std::vector<std::string> current_targets_from(EntityIndex source,
                                                std::optional<std::string_view> tag) const;
  // The attached namespace, or nullptr.
  const ontology::DefNamespace* def_namespace() const { return namespace_.get(); }
  const changelog::Changelog& changelog() const { return changelog_; }
  size_t changelog_capacity() const { return changelog_.capacity(); }
  uint64_t changelog_floor() const { return changelog_.floor(); }

  // ---- caches (inspection) ----
  size_t query_cache_capacity() const;
  size_t query_cache_len() const;
  bool query_cache_contains(std::string_view filter, uint64_t version) const;
  std::vector<std::pair<std::string, uint64_t>> query_cache_keys() const;
  size_t parse_cache_len() const;

 private:
  struct Slot {
    std::string id;
    HDict entity;
    bool live = false;
  };
  struct Caches;

  explicit EntityGraph(size_t changelog_capacity);
  std::expected<std::pair<std::string, EntityIndex>, GraphError> insert_entity(HDict entity);
  // Files the entity in the tag and value indexes; the tag index entries
  // wait (filed before the index is next read or changed).
  void index_tags(EntityIndex index, const HDict& entity);
  void settle_bulk() const {
    if (bulk_pending_.load(std::memory_order_acquire)) settle_bulk_locked();
  }
  void settle_bulk_locked() const;
  void after_edge_change();
  // Whether changes are recorded in the patch: a copy exists and is not
  // waiting for its rebuild.
  bool recording_csr() const { return csr_ && !csr_stale_.load(std::memory_order_relaxed); }
  // Carries out a rebuild that a change left pending (first reader builds).
  void settle_csr() const {
    if (csr_stale_.load(std::memory_order_acquire)) build_pending_csr();
  }
  void build_pending_csr() const;
  // Moves the version on by one (past the retired versions, if any).
  void advance_version();

  std::vector<Slot> slots_;  // by entity index; size is next_index
  TextMap<EntityIndex> id_to_index_;
  std::vector<EntityIndex> free_indices_;
  // Tag names of the entity being filed (reused between adds).
  std::vector<std::string_view> scratch_names_;
  // Numbers of added entities may wait in the tag index (`add_deferred`);
  // the first reader files them, under the caches' CSR mutex.
  mutable TagBitmapIndex tag_index_;
  mutable std::atomic<bool> bulk_pending_{false};
  RefAdjacency adjacency_;
  std::unique_ptr<ontology::DefNamespace> namespace_;
  changelog::Changelog changelog_;
  uint64_t version_ = 0;
  // The highest version ever handed out, and the versions (retired_lo_,
  // retired_hi_] left behind by a load that lowered the version.
  uint64_t version_high_ = 0;
  uint64_t retired_lo_ = 0;
  uint64_t retired_hi_ = 0;
  std::unique_ptr<Caches> caches_;  // query cache and parse cache, each with its mutex
  ValueIndex value_index_;
  // The copy and its patch.  A change that overflows the patch only marks
  // the copy stale: the rebuild runs once, when the copy is next looked at,
  // so a run of changes costs nothing per change in copy rebuilds.  While
  // stale nothing is recorded in the patch (the rebuild reads the current
  // adjacency); every look settles first, so the copy is never seen stale.
  mutable std::optional<CsrAdjacency> csr_;
  mutable CsrPatch csr_patch_;
  mutable std::atomic<bool> csr_stale_{false};
};

}  // namespace quillet::graph::entity_graph

namespace quillet::graph {
using entity_graph::EntityGraph;
using entity_graph::GraphError;
using entity_graph::QueryCache;
}  // namespace quillet::graph
