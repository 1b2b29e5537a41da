// The watch registry and its entity-JSON cache.
#include "zelvane/ws_registry.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "quillet/codecs/json.hpp"

namespace zelvane::ws {

namespace {

// Transparent hash: together with std::equal_to<> it lets the watch table be searched with a
// std::string_view directly, so find and contains need no temporary std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using WatchTable = std::unordered_map<std::string, Watch, TextHash, std::equal_to<>>;

// One cache entry per (entity id, version) pair, so the same id encoded at two versions occupies
// two separate entries.
struct CacheKey {
  std::string id;
  std::uint64_t version = 0;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept {
    // Combines the id hash with the version hash, so keys that share an id but differ in version
    // spread across buckets.
    std::size_t h = std::hash<std::string_view>{}(k.id);
    return h ^ (std::hash<std::uint64_t>{}(k.version) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

using EncodeCache = std::unordered_map<CacheKey, JsonValue, CacheKeyHash>;

std::string new_watch_id() {
  // Drawn from the operating system's generator; one per thread, as a
  // generator object is not safe to share.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// The sum of the id-set sizes of the owner's watches, and their number.
std::pair<std::size_t, std::size_t> owner_totals(const WatchTable& watches,
                                                 std::string_view owner) {
  std::size_t count = 0;
  std::size_t ids = 0;
  // Linear scan over every watch, so the cost grows with the whole table and not only with this
  // owner's watches; callers hold watches_lock.
  for (const auto& [_, w] : watches) {
    if (w.owner == owner) {
      ++count;
      ids += w.ids.size();
    }
  }
  return {count, ids};
}

}  // namespace

// Three independent shared mutexes: one for the watch table, one for the encode cache, one for the
// cache's high-water version. Only encode_cached takes two at once, always cache_version_lock
// first and then cache_lock.
struct WatchManager::State {
  mutable std::shared_mutex watches_lock;
  WatchTable watches;
  mutable std::shared_mutex cache_lock;
  EncodeCache encode_cache;
  mutable std::shared_mutex cache_version_lock;
  std::uint64_t cache_version = 0;
};

// Every method is const yet mutates through state_, because constness does not reach through the
// unique_ptr.
WatchManager::WatchManager() : state_(std::make_unique<State>()) {}
WatchManager::~WatchManager() = default;
// A moved-from manager holds a null state_, so it may only be assigned to or destroyed.
WatchManager::WatchManager(WatchManager&&) noexcept = default;
WatchManager& WatchManager::operator=(WatchManager&&) noexcept = default;

std::expected<std::string, std::string> WatchManager::subscribe(std::string_view owner,
                                                                std::vector<std::string> ids,
                                                                std::uint64_t version) const {
  // Exclusive for the whole call, so the limit checks and the insert see the same table and two
  // concurrent subscribes cannot both squeeze under a cap.
  std::unique_lock lock(state_->watches_lock);
  auto& watches = state_->watches;
  // The checks run in a fixed order (global cap, per-owner watch count, request size, per-owner ID
  // total), and the first one that fails decides the message.
  if (watches.size() >= kMaxWatches) {
    return std::unexpected(std::string("maximum number of watches reached"));
  }
  auto [owned, owned_ids] = owner_totals(watches, owner);
  if (owned >= kMaxWatchesPerUser) {
    return std::unexpected(fmt::format("user '{}' has reached the maximum of {} watches", owner,
                                       kMaxWatchesPerUser));
  }
  if (ids.size() > kMaxIdsPerRequest) {
    return std::unexpected(fmt::format("too many entity IDs (max {})", kMaxIdsPerRequest));
  }
  // Counts ids as passed, before the set collapses duplicates. For example, an owner at 90 IDs who
  // sends 20 is compared as 110, even if some of the 20 repeat.
  if (owned_ids + ids.size() > kMaxIdsPerUser) {
    return std::unexpected(fmt::format(
        "user '{}' would exceed the maximum of {} total watched IDs", owner, kMaxIdsPerUser));
  }

  Watch w;
  w.ids.reserve(ids.size());
  for (auto& id : ids) w.ids.insert(std::move(id));
  w.owner = std::string(owner);
  // Seeds the watch at the caller's version, so the first poll reports only what changed after it.
  w.last_version = version;
  // A fresh draw colliding with a live id is practically impossible; draw
  // again rather than overwrite a watch.
  std::string watch_id = new_watch_id();
  while (watches.contains(watch_id)) watch_id = new_watch_id();
  watches.emplace(watch_id, std::move(w));
  return watch_id;
}

std::expected<void, AddIdsRefusal> WatchManager::add_ids(std::string_view watch_id,
                                                         std::string_view owner,
                                                         std::vector<std::string> ids) const {
  using Kind = AddIdsRefusal::Kind;
  std::unique_lock lock(state_->watches_lock);
  auto& watches = state_->watches;
  auto it = watches.find(watch_id);
  // An unknown id and another owner's watch give the same NotFound, so callers cannot tell the two
  // apart.
  if (it == watches.end() || it->second.owner != owner) {
    return std::unexpected(AddIdsRefusal{Kind::NotFound, {}});
  }
  Watch& w = it->second;
  // Compared before insertion, so ids already in the watch still count toward the per-watch and
  // per-owner limits.
  if (w.ids.size() + ids.size() > kMaxIdsPerWatch) {
    return std::unexpected(AddIdsRefusal{
        Kind::Limit, fmt::format("too many entity IDs (max {})", kMaxIdsPerWatch)});
  }
  if (owner_totals(watches, owner).second + ids.size() > kMaxIdsPerUser) {
    return std::unexpected(AddIdsRefusal{
        Kind::Limit, fmt::format("user '{}' would exceed the maximum of {} total watched IDs",
                                 owner, kMaxIdsPerUser)});
  }
  for (auto& id : ids) w.ids.insert(std::move(id));
  return {};
}

bool WatchManager::remove_ids(std::string_view watch_id, std::string_view owner,
                              const std::vector<std::string>& ids) const {
  std::unique_lock lock(state_->watches_lock);
  auto it = state_->watches.find(watch_id);
  // True whenever the watch exists and belongs to the owner, even if none of the ids were present;
  // absent ids are ignored.
  if (it == state_->watches.end() || it->second.owner != owner) return false;
  for (const auto& id : ids) it->second.ids.erase(id);
  return true;
}

bool WatchManager::unsubscribe(std::string_view watch_id, std::string_view owner) const {
  std::unique_lock lock(state_->watches_lock);
  auto it = state_->watches.find(watch_id);
  if (it == state_->watches.end() || it->second.owner != owner) return false;
  state_->watches.erase(it);
  return true;
}

std::optional<std::vector<HDict>> WatchManager::poll(std::string_view watch_id,
                                                     std::string_view owner,
                                                     const SharedGraph& graph) const {
  std::unordered_set<std::string> ids;
  std::uint64_t since = 0;
  {
    std::unique_lock lock(state_->watches_lock);
    auto it = state_->watches.find(watch_id);
    // nullopt means "no such watch for this owner". An empty vector means "nothing new", which
    // keeps the two cases apart for callers.
    if (it == state_->watches.end() || it->second.owner != owner) return std::nullopt;
    // Read under the table's lock: the table's lock comes before the graph's.
    std::uint64_t current = graph.version();
    if (current == it->second.last_version) return std::vector<HDict>{};
    ids = it->second.ids;
    since = it->second.last_version;
    // Advanced before the entities are fetched, so the next poll starts at current even if this
    // one returns early.
    it->second.last_version = current;
  }

  std::vector<HDict> out;
  // Runs outside the watch lock. ids is a copy, so concurrent add_ids or remove_ids cannot disturb
  // this loop.
  auto changes = graph.changes_since(since);
  if (!changes) {
    // The log no longer reaches back: report everything still there.
    for (const auto& id : ids) {
      if (auto e = graph.get(id)) out.push_back(std::move(*e));
    }
    return out;
  }
  std::unordered_set<std::string_view> changed;
  changed.reserve(changes->size());
  // The string_views point into *changes, which lives until the function returns.
  for (const auto& d : *changes) changed.insert(d.ref_val);
  for (const auto& id : ids) {
    // Ids that changed but have since been removed from the graph yield nothing, because get
    // returns empty.
    if (!changed.contains(id)) continue;
    if (auto e = graph.get(id)) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<AffectedWatch> WatchManager::watches_affected_by(
    const std::unordered_set<std::string>& changed) const {
  std::vector<AffectedWatch> out;
  // Shared lock only: this reads the table and can run alongside polls of other callers that only
  // read.
  std::shared_lock lock(state_->watches_lock);
  for (const auto& [watch_id, w] : state_->watches) {
    std::vector<std::string> hit;
    // Walk the smaller of the two sets.
    if (w.ids.size() <= changed.size()) {
      for (const auto& id : w.ids) {
        if (changed.contains(id)) hit.push_back(id);
      }
    } else {
      for (const auto& id : changed) {
        if (w.ids.contains(id)) hit.push_back(id);
      }
    }
    if (!hit.empty()) out.push_back(AffectedWatch{watch_id, w.owner, std::move(hit)});
  }
  return out;
}

JsonValue WatchManager::encode_cached(std::string_view id, std::uint64_t version,
                                      const HDict& entity) const {
  {
    std::unique_lock vlock(state_->cache_version_lock);
    // A newer version wipes the whole cache. Calls with an older or equal version leave it intact
    // and are cached under their own key.
    if (version > state_->cache_version) {
      std::unique_lock clock(state_->cache_lock);
      state_->encode_cache.clear();
      clock.unlock();
      state_->cache_version = version;
    }
  }

  CacheKey key{std::string(id), version};
  {
    std::shared_lock clock(state_->cache_lock);
    auto it = state_->encode_cache.find(key);
    // Returns a copy of the cached value.
    if (it != state_->encode_cache.end()) return it->second;
  }

  // Encoded with no lock held, so two threads may encode the same key; the later insert_or_assign
  // wins.
  JsonValue json = encode_entity(entity);

  std::unique_lock clock(state_->cache_lock);
  auto& cache = state_->encode_cache;
  cache.insert_or_assign(std::move(key), json);
  if (cache.size() > kMaxCacheEntries) {
    // Evicts a quarter of the entries in the map's iteration order, which is unrelated to age or
    // use. For example, 1,001 entries drop 250.
    std::size_t drop = cache.size() / 4;
    auto it = cache.begin();
    while (drop-- > 0 && it != cache.end()) it = cache.erase(it);
  }
  return json;
}

std::size_t WatchManager::len() const {
  // A snapshot: the count may change as soon as the lock is released.
  std::shared_lock lock(state_->watches_lock);
  return state_->watches.size();
}

std::size_t WatchManager::cache_len() const {
  std::shared_lock lock(state_->cache_lock);
  return state_->encode_cache.size();
}

std::uint64_t WatchManager::cache_version() const {
  std::shared_lock lock(state_->cache_version_lock);
  return state_->cache_version;
}

JsonValue encode_entity(const HDict& entity) {
  std::vector<JsonValue::Member> members;
  members.reserve(entity.size());
  for (const auto& [name, val] : entity.iter()) {
    auto v = quillet::codecs::json::v3::encode_kind(val);
    // Values that the codec cannot encode are left out of the object rather than failing the whole
    // entity.
    if (!v) continue;
    members.emplace_back(name, std::move(*v));
  }
  // The object keeps its members in ascending byte order of the names.
  return JsonValue::object(std::move(members));
}

}  // namespace zelvane::ws
