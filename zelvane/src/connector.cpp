// The connector's cache: full replacement, index rebuild, id and ref
// prefixes, lookups, filters over the cache and the status snapshot.
#include "zelvane/connector.hpp"

#include <fmt/format.h>

#include "connector/log.hpp"
#include "quillet/filter/eval.hpp"
#include "quillet/graph/query_planner.hpp"

namespace zelvane::connector {

using quillet::kinds::HRef;

namespace {

// Enters `pos` in the tag index under every tag name of the entity.
void index_tags(quillet::graph::TagBitmapIndex& index, size_t pos, const HDict& entity) {
  // Only tag names go in: the index records which positions carry each tag, not the values.
  std::vector<std::string_view> names;
  names.reserve(entity.size());
  for (const auto& [name, _] : entity.iter()) names.emplace_back(name);
  // Positions are narrowed to 32 bits for the index.
  index.add(static_cast<uint32_t>(pos), std::span<const std::string_view>(names));
}

// Returns the Ref held in the `id` tag, or null when the tag is missing or holds another kind.
const HRef* id_ref(const HDict& entity) {
  const Kind* k = entity.get("id");
  return k ? k->ref() : nullptr;
}

// Rewrites every top-level Ref tag's value with `f` (which returns none to
// leave a value as it is).
template <class F>
void rewrite_refs(HDict& entity, F f) {
  // Names are gathered first and values replaced in a second pass, so the dict is not modified
  // while it is being iterated.
  std::vector<std::string> names;
  for (const auto& [name, value] : entity.iter())
    if (is_ref_tag_name(name) && value.ref() != nullptr) names.push_back(name);
  for (const std::string& name : names) {
    Kind* k = entity.get(name);
    const HRef* r = k->ref();
    // The replacement Ref keeps the old display text and changes only its value, and only when `f`
    // returns one.
    std::optional<std::string> val = f(r->val);
    if (!val) continue;
    *k = Kind(HRef(std::move(*val), r->dis));
  }
}

}  // namespace

// Matches `id`, and any case-sensitive name of three or more characters ending in `Ref`, such as
// `siteRef`; `ref` and `siteref` do not match.
bool is_ref_tag_name(std::string_view name) {
  return name == "id" || (name.size() > 2 && name.ends_with("Ref"));
}

// Prefixes every Ref tag unconditionally. With prefix `b1:`, `@abc` becomes `@b1:abc`; calling it
// twice doubles the prefix.
void prefix_refs(HDict& entity, std::string_view prefix) {
  rewrite_refs(entity, [&](const std::string& v) -> std::optional<std::string> {
    std::string out;
    out.reserve(prefix.size() + v.size());
    out.append(prefix);
    out.append(v);
    return out;
  });
}

// Undoes prefix_refs for values that carry the prefix; Refs without it are left unchanged rather
// than dropped.
void strip_prefix_refs(HDict& entity, std::string_view prefix) {
  rewrite_refs(entity, [&](const std::string& v) -> std::optional<std::string> {
    if (!std::string_view(v).starts_with(prefix)) return std::nullopt;
    return v.substr(prefix.size());
  });
}

// Recomputes the id set, tag index and id-to-position map from `entities` in order, so callers may
// edit `entities` and call this afterwards. Entities without an id Ref are still tag-indexed. When
// two entities share an id, the later position wins in `id_map`.
void CacheState::rebuild_index() {
  ids.clear();
  bitmap_index = quillet::graph::TagBitmapIndex();
  id_map.clear();
  for (size_t pos = 0; pos < entities.size(); ++pos) {
    const HDict& e = *entities[pos];
    if (const HRef* r = id_ref(e)) {
      ids.insert(r->val);
      id_map.insert_or_assign(r->val, pos);
    }
    index_tags(bitmap_index, pos, e);
  }
}

Connector::Connector(ConnectorConfig cfg) : Connector(std::move(cfg), default_dialer()) {}

Connector::Connector(ConnectorConfig cfg, std::shared_ptr<const RemoteDialer> dialer)
    : config(std::move(cfg)),
      current_interval_secs(config.sync_interval_secs.value_or(kDefaultSyncIntervalSecs)),
      dialer_(std::move(dialer)) {}

bool Connector::owns(std::string_view id) const {
  std::shared_lock lock(cache.mutex);
  // The set is keyed by std::string; a transparent lookup is not available
  // for unordered_set in this standard library, so build the key once.
  return cache.value.ids.contains(std::string(id));
}

// Removes the configured prefix only when the id starts with it. With prefix `b1:`, `b1:abc` maps
// to `abc`; other ids come back unchanged.
std::string Connector::strip_id(std::string_view id) const {
  if (config.id_prefix && id.starts_with(*config.id_prefix))
    return std::string(id.substr(config.id_prefix->size()));
  return std::string(id);
}

// Returns a copy of the handle vector taken under the read lock. Later cache replacements or delta
// edits don't alter this snapshot.
std::vector<EntityHandle> Connector::cached_entities() const {
  std::shared_lock lock(cache.mutex);
  return cache.value.entities;
}

namespace {
EntityHandle lookup(const CacheState& st, const std::string& id) {
  auto it = st.id_map.find(id);
  // The bounds check turns a map entry that points past the vector into a miss instead of an
  // out-of-range read.
  if (it == st.id_map.end() || it->second >= st.entities.size()) return nullptr;
  return st.entities[it->second];
}
}  // namespace

EntityHandle Connector::get_cached_entity(std::string_view id) const {
  // The key is built before the lock is taken, so the allocation stays outside the locked section.
  const std::string key(id);
  std::shared_lock lock(cache.mutex);
  return lookup(cache.value, key);
}

// All ids are looked up under one read lock, so hits and misses come from the same cache state.
// Hits and missing ids each keep the input order.
std::pair<std::vector<EntityHandle>, std::vector<std::string>> Connector::batch_get_cached(
    std::span<const std::string> ids) const {
  std::pair<std::vector<EntityHandle>, std::vector<std::string>> out;
  std::shared_lock lock(cache.mutex);
  for (const std::string& id : ids) {
    if (auto e = lookup(cache.value, id)) {
      out.first.push_back(std::move(e));
    } else {
      out.second.push_back(id);
    }
  }
  return out;
}

std::vector<EntityHandle> Connector::filter_cached_with_ast(
    const quillet::filter::FilterNode& filter, uint64_t limit) const {
  // A limit of 0 means no limit.
  const uint64_t bound = limit == 0 ? UINT64_MAX : limit;
  std::vector<EntityHandle> out;
  std::shared_lock lock(cache.mutex);
  const CacheState& st = cache.value;
  // The planner may narrow the scan to positions whose tags can satisfy the filter. When it can't,
  // it returns none and every entity is scanned. Either way, each candidate is still checked
  // against the full filter.
  auto plan = quillet::graph::query_planner::bitmap_candidates(filter, st.bitmap_index,
                                                               st.entities.size());
  auto test = [&](size_t pos) {
    if (quillet::filter::matches(filter, *st.entities[pos])) out.push_back(st.entities[pos]);
  };
  if (!plan) {
    for (size_t pos = 0; pos < st.entities.size() && out.size() < bound; ++pos) test(pos);
  } else {
    for (auto it = plan->begin(); it != plan->end() && out.size() < bound; ++it) {
      const size_t pos = *it;
      if (pos >= st.entities.size()) break;  // ascending: nothing further is in range
      test(pos);
    }
  }
  return out;
}

void Connector::add_remote_watch(std::string_view id) {
  std::unique_lock lock(remote_watch_ids.mutex);
  remote_watch_ids.value.emplace(id);
}

void Connector::remove_remote_watch(std::string_view id) {
  std::unique_lock lock(remote_watch_ids.mutex);
  remote_watch_ids.value.erase(std::string(id));
}

void Connector::update_cache(std::vector<HDict> entities) {
  // The new state is built without holding any lock, so readers keep using the old cache until the
  // single swap below.
  CacheState next;
  next.entities.reserve(entities.size());
  next.ids.reserve(entities.size());
  next.id_map.reserve(entities.size());
  for (HDict& e : entities) {
    const HRef* r = id_ref(e);
    // Entities with oversized ids or too many tags are skipped. Because `pos` comes from the
    // entities kept so far, skipped rows leave no gaps in positions.
    if (r != nullptr && r->val.size() > kMaxIdBytes) {
      detail::log()->warn("skipping entity with oversized ID ({} bytes)", r->val.size());
      continue;
    }
    if (e.size() > kMaxEntityTags) {
      detail::log()->warn("skipping entity with too many tags ({})", e.size());
      continue;
    }
    const size_t pos = next.entities.size();
    if (r != nullptr) {
      next.ids.insert(r->val);
      next.id_map.insert_or_assign(r->val, pos);
    }
    index_tags(next.bitmap_index, pos, e);
    next.entities.push_back(std::make_shared<const HDict>(std::move(e)));
  }
  {
    std::unique_lock lock(cache.mutex);
    cache.value = std::move(next);
  }
  // The version is bumped after the swap, so a reader that sees the new version also finds the new
  // cache.
  cache_version.fetch_add(1);
}

size_t Connector::entity_count() const {
  std::shared_lock lock(cache.mutex);
  return cache.value.entities.size();
}

ConnectorState Connector::state() const { return state_at(Clock::now()); }

// Staleness keeps millisecond precision: a last sync 2,500 ms before `now` gives 2.5. `last_sync`
// is whole seconds since the clock's epoch. Both fields stay unset until a first sync succeeds.
ConnectorState Connector::state_at(Clock::time_point now) const {
  std::optional<Clock::time_point> last = last_sync.read();
  ConnectorState s;
  s.name = config.name;
  s.connected = connected.load();
  s.cache_version = cache_version.load();
  // entity_count takes the cache lock on its own, and the other fields are read without it, so the
  // fields are not read together at one instant.
  s.entity_count = entity_count();
  if (last) {
    s.last_sync = std::chrono::floor<std::chrono::seconds>(last->time_since_epoch()).count();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count();
    s.staleness_secs = static_cast<double>(ms) / 1000.0;
  }
  return s;
}

}  // namespace zelvane::connector
