// The server's watch registry: every open watch of every user, whichever way
// in (HTTP watch ops or the WebSocket endpoint) made it, with the per-user
// limits, the poll against the shared graph, and a cache of entity JSON keyed
// by (entity id, graph version) for the WebSocket push.
//
// The registry knows nothing of transports or logins: callers pass the user
// name ("anonymous" without users) as the owner, and plain id texts without
// a leading "@".  A watch lives until it is unsubscribed; nothing ends it by
// itself.
//
// Locks: the watch table, the JSON cache and the cache's version each sit
// behind their own reader-writer lock.  `poll` reads the graph's version
// while it holds the table's write lock (table before graph) and asks the
// graph for changes and entities only after releasing it.  The cache's lock
// is taken inside the cache-version lock; encoding runs with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quillet/graph/shared.hpp"
#include "quillet/kinds/kind.hpp"
#include "quillet/util/json_writer.hpp"

namespace zelvane::ws {

using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::util::JsonValue;

// One watch.
struct Watch {
  std::unordered_set<std::string> ids;  // the watched entity ids
  std::string owner;                    // only this user may extend, shrink, poll or close it
  std::uint64_t last_version = 0;       // graph version last reported to a poll
};

// A watch touched by a set of changed ids: its id, its owner and those of
// its ids that are in the set.
struct AffectedWatch {
  std::string watch_id;
  std::string owner;
  std::vector<std::string> ids;

  friend bool operator==(const AffectedWatch&, const AffectedWatch&) = default;
};

// Why an extension of a watch was refused.
struct AddIdsRefusal {
  enum class Kind : std::uint8_t { NotFound, Limit };
  Kind kind = Kind::NotFound;
  std::string message;  // the limit's message; empty for NotFound
};

class WatchManager {
 public:
  static constexpr std::size_t kMaxWatches = 100;
  static constexpr std::size_t kMaxWatchesPerUser = 20;
  static constexpr std::size_t kMaxIdsPerRequest = 1000;
  static constexpr std::size_t kMaxIdsPerWatch = 1000;
  static constexpr std::size_t kMaxIdsPerUser = 5000;
  static constexpr std::size_t kMaxCacheEntries = 50000;

  // An empty registry: no watches, empty JSON cache, cache version 0.
  WatchManager();
  ~WatchManager();
  // A moved-from registry may only be destroyed or assigned to.
  WatchManager(WatchManager&&) noexcept;
  WatchManager& operator=(WatchManager&&) noexcept;
  WatchManager(const WatchManager&) = delete;
  WatchManager& operator=(const WatchManager&) = delete;

  // Opens a watch over `ids` (duplicates collapse, but count toward the
  // limits) whose last reported version is `version`; the new watch id, or
  // one of "maximum number of watches reached", "user '{}' has reached the
  // maximum of {} watches", "too many entity IDs (max {})", "user '{}' would
  // exceed the maximum of {} total watched IDs", tested in that order.
  std::expected<std::string, std::string> subscribe(std::string_view owner,
                                                    std::vector<std::string> ids,
                                                    std::uint64_t version) const;
  // Adds ids to the owner's watch.  Refused with `NotFound` for an unknown
  // or foreign watch, and with `Limit` and the limit's message ("too many
  // entity IDs (max 1000)", "user '{}' would exceed the maximum of 5000
  // total watched IDs") when the watch would pass 1000 ids or the owner 5000
  // (list lengths counted with duplicates and ids already watched).
  std::expected<void, AddIdsRefusal> add_ids(std::string_view watch_id, std::string_view owner,
                                             std::vector<std::string> ids) const;
  // Removes ids (unknown ones are passed over); false for an unknown or
  // foreign watch.  An emptied watch stays open.
  bool remove_ids(std::string_view watch_id, std::string_view owner,
                  const std::vector<std::string>& ids) const;
  // Closes the owner's watch; false for an unknown or foreign watch.
  bool unsubscribe(std::string_view watch_id, std::string_view owner) const;
  // None for an unknown or foreign watch.  Otherwise the watched entities
  // (copies, in no fixed order) that changed since the last poll and are
  // still in the graph, every watched entity still in the graph when the
  // change log no longer reaches back that far, or an empty list when the
  // graph's version has not moved.  Moves the watch's last reported version
  // to the graph's current one.
  std::optional<std::vector<HDict>> poll(std::string_view watch_id, std::string_view owner,
                                         const SharedGraph& graph) const;
  // Every watch holding at least one of `changed`, with those ids; watches
  // holding none are left out.  Order not fixed.
  std::vector<AffectedWatch> watches_affected_by(
      const std::unordered_set<std::string>& changed) const;
  // The entity's JSON object (`encode_entity`), from the cache when (id,
  // version) is there, else encoded and stored.  A version newer than any
  // asked for before empties the cache first; past 50000 entries a quarter
  // of them is dropped.
  JsonValue encode_cached(std::string_view id, std::uint64_t version,
                          const HDict& entity) const;

  // The number of open watches, all owners together.
  std::size_t len() const;
  // The number of entries in the JSON cache, and the newest version it was
  // asked for.
  std::size_t cache_len() const;
  std::uint64_t cache_version() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The JSON object of an entity: one member per tag in ascending byte order
// of the names, each value in the JSON version 3 form; a value that form
// cannot express is left out.
JsonValue encode_entity(const HDict& entity);

}  // namespace zelvane::ws
