// The thread-safe handle on one entity graph.
//
// `SharedGraph` keeps an `EntityGraph` behind a reader-writer lock; the lock
// and the graph live in one reference-counted allocation, so every copy of a
// handle reaches the same graph.  Reads take the lock shared and copy their
// results before they release it; `add`, `update` and `remove` take it alone
// and, once it is released, announce the new version on a broadcast channel
// of capacity 256 when the version moved.  A new handle has no receiver on
// the channel; a send without receivers is dropped.
//
// The lock is not re-entrant: a function passed to `read` or `write` must
// not call back into any copy of the same handle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/graph/entity_graph.hpp"
#include "quillet/graph/neighbors.hpp"
#include "quillet/graph/walks.hpp"
#include "quillet/kinds/kind.hpp"
#include "quillet/ontology/validation.hpp"

namespace quillet::graph::shared {

using data::HDict;
using data::HGrid;
using entity_graph::EntityGraph;
using entity_graph::GraphError;

// ---------------------------------------------------------------------------
// Broadcast channel of version numbers

// Why a receive gave no value.
struct RecvError {
  enum class Type {
    Empty,   // nothing new yet (try_recv only)
    Lagged,  // the receiver fell more than the capacity behind; `skipped` values were lost
    Closed,  // every sender is gone and nothing is left to read
  };
  Type type = Type::Empty;
  std::uint64_t skipped = 0;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t capacity;
  std::deque<std::uint64_t> buffer;  // the newest `capacity` values at most
  std::uint64_t head_seq = 0;        // sequence number of buffer.front()
  std::uint64_t next_seq = 0;        // sequence number of the next value sent
  std::size_t receivers = 0;
  std::size_t senders = 0;
};
}  // namespace detail

// One subscriber: sees every value sent after it subscribed, or learns how
// many it missed when it fell more than the capacity behind (the missed
// values are dropped and it goes on from the oldest value still held).
class VersionReceiver {
 public:
  VersionReceiver(VersionReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  VersionReceiver& operator=(VersionReceiver&& o) noexcept;
  VersionReceiver(const VersionReceiver&) = delete;
  VersionReceiver& operator=(const VersionReceiver&) = delete;
  ~VersionReceiver();

  // The next value, waiting for one; Lagged or Closed otherwise.
  std::expected<std::uint64_t, RecvError> recv();
  // The next value if one is there; Empty, Lagged or Closed otherwise.
  std::expected<std::uint64_t, RecvError> try_recv();

 private:
  friend class VersionSender;
  VersionReceiver(std::shared_ptr<detail::ChannelState> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {}
  std::expected<std::uint64_t, RecvError> take_locked();
  void release();

  std::shared_ptr<detail::ChannelState> state_;
  std::uint64_t next_ = 0;
};

// The sending side.  Copies share the channel and count as senders; the
// channel closes when the last sender goes.
class VersionSender {
 public:
  explicit VersionSender(std::size_t capacity);
  VersionSender(const VersionSender& o);
  VersionSender& operator=(const VersionSender& o);
  VersionSender(VersionSender&& o) noexcept : state_(std::move(o.state_)) {}
  VersionSender& operator=(VersionSender&& o) noexcept;
  ~VersionSender();

  // Sends to every receiver; the number of receivers, or none when there
  // is no receiver (the value is then dropped).
  std::optional<std::size_t> send(std::uint64_t value) const;
  VersionReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  void release();
  std::shared_ptr<detail::ChannelState> state_;
};

// ---------------------------------------------------------------------------
// The handle

class SharedGraph {
 public:
  static constexpr std::size_t kChannelCapacity = 256;

  // Takes over the graph; the channel starts without receivers.
  explicit SharedGraph(EntityGraph graph);

  // Runs `f` with the graph under the shared lock and returns its result
  // (by value: nothing handed out refers into the graph once unlocked).
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(inner_->lock);
    return std::forward<F>(f)(static_cast<const EntityGraph&>(inner_->graph));
  }
  // Runs `f` with the graph under the exclusive lock and returns its
  // result (by value).  Nothing is announced, whatever `f` does to the
  // version.
  template <class F>
  auto write(F&& f) const {
    std::unique_lock lock(inner_->lock);
    return std::forward<F>(f)(inner_->graph);
  }

  // Mutations, announced when they move the version.
  std::expected<std::string, GraphError> add(HDict entity) const;
  std::expected<void, GraphError> update(std::string_view id, HDict changes) const;
  std::expected<HDict, GraphError> remove(std::string_view id) const;

  // Reads; every result is a copy owned by the caller.
  std::expected<HGrid, GraphError> read_filter(std::string_view filter, std::size_t limit) const;
  std::expected<std::vector<HDict>, GraphError> read_all(std::string_view filter,
                                                         std::size_t limit) const;
  std::vector<HDict> all_entities() const;
  std::optional<HDict> get(std::string_view id) const;
  bool contains(std::string_view id) const;
  std::size_t len() const;
  bool is_empty() const;
  std::uint64_t version() const;
  std::expected<std::vector<changelog::GraphDiff>, changelog::ChangelogGap> changes_since(
      std::uint64_t since) const;

  std::vector<std::string> refs_to(std::string_view id,
                                   std::optional<std::string_view> ref_tag = std::nullopt) const;
  std::vector<std::string> refs_from(std::string_view id,
                                     std::optional<std::string_view> ref_tag = std::nullopt) const;
  std::vector<HDict> children(std::string_view id) const;
  // Both stop with WalkTooLarge beyond walks::kMaxWalkNodes nodes.
  std::expected<std::vector<std::pair<HDict, std::size_t>>, GraphError> subtree(
      std::string_view root, std::size_t max_depth) const;
  std::expected<std::optional<walks::HierarchyNode>, GraphError> hierarchy_tree(
      std::string_view root, std::size_t max_depth) const;
  std::vector<HDict> equip_points(std::string_view equip_id,
                                  std::optional<std::string_view> filter = std::nullopt) const;
  std::optional<HDict> site_for(std::string_view id) const;
  std::optional<std::string> classify(std::string_view id) const;
  std::vector<HDict> entities_fitting(std::string_view type_name) const;
  std::vector<ontology::ValidationIssue> validate() const;

  std::vector<neighbors::Edge> all_edges() const;
  std::pair<std::vector<HDict>, std::vector<neighbors::Edge>> neighbors(
      std::string_view id, std::size_t hops,
      const std::optional<std::vector<std::string>>& ref_tags = std::nullopt) const;
  std::vector<std::string> shortest_path(std::string_view from, std::string_view to) const;
  std::vector<HDict> ref_chain(std::string_view id, const std::vector<std::string>& tags) const;

  // Receivers attached to the version channel.  Takes only the channel's
  // own lock.
  std::size_t subscriber_count() const { return sender_.receiver_count(); }
  // Attaches a receiver of the versions announced from now on.
  VersionReceiver subscribe() const { return sender_.subscribe(); }

 private:
  struct Inner {
    explicit Inner(EntityGraph g) : graph(std::move(g)) {}
    mutable std::shared_mutex lock;
    EntityGraph graph;
  };
  template <class Op>
  auto mutate(Op&& op) const;

  std::shared_ptr<Inner> inner_;
  VersionSender sender_;
};

}  // namespace quillet::graph::shared
