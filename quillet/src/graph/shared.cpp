// The shared graph handle and its version channel.

#include "quillet/graph/shared.hpp"

namespace quillet::graph::shared {

// ---------------------------------------------------------------------------
// Channel

VersionReceiver& VersionReceiver::operator=(VersionReceiver&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    // The position is copied along with the state, so the receiver resumes where the moved-from
    // one stood.
    next_ = o.next_;
  }
  return *this;
}

VersionReceiver::~VersionReceiver() { release(); }

void VersionReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Decremented under the channel mutex, so a send that runs after this no longer counts this
    // receiver.
    --state_->receivers;
  }
  state_.reset();
}

std::expected<std::uint64_t, RecvError> VersionReceiver::take_locked() {
  auto& s = *state_;
  // The buffer dropped values this receiver had not yet read. For example, with head_seq 10 and
  // next_ 7, the call reports Lagged with 3 skipped and moves next_ to 10, so the next call
  // returns the oldest value still buffered.
  if (next_ < s.head_seq) {
    const std::uint64_t skipped = s.head_seq - next_;
    next_ = s.head_seq;
    return std::unexpected(RecvError{RecvError::Type::Lagged, skipped});
  }
  if (next_ < s.next_seq) {
    // The buffer holds sequence numbers [head_seq, next_seq), so the offset of `next_` is next_ -
    // head_seq.
    const std::uint64_t v = s.buffer[static_cast<std::size_t>(next_ - s.head_seq)];
    ++next_;
    return v;
  }
  // Closed is reported only once every buffered value has been taken and no sender remains.
  if (s.senders == 0) return std::unexpected(RecvError{RecvError::Type::Closed, 0});
  return std::unexpected(RecvError{RecvError::Type::Empty, 0});
}

std::expected<std::uint64_t, RecvError> VersionReceiver::recv() {
  // A receiver without state, such as one from a moved-from sender, is closed at once.
  if (!state_) return std::unexpected(RecvError{RecvError::Type::Closed, 0});
  std::unique_lock lock(state_->mutex);
  for (;;) {
    auto r = take_locked();
    // Only Empty waits. The loop checks again after every wakeup, so a spurious wakeup or the last
    // sender leaving leads back to a value or to Closed.
    if (r || r.error().type != RecvError::Type::Empty) return r;
    state_->cv.wait(lock);
  }
}

std::expected<std::uint64_t, RecvError> VersionReceiver::try_recv() {
  if (!state_) return std::unexpected(RecvError{RecvError::Type::Closed, 0});
  // Never blocks; with nothing to read it returns Empty or Closed.
  std::lock_guard lock(state_->mutex);
  return take_locked();
}

VersionSender::VersionSender(std::size_t capacity)
    : state_(std::make_shared<detail::ChannelState>(capacity == 0 ? 1 : capacity)) {
  state_->senders = 1;
}

VersionSender::VersionSender(const VersionSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    // Every live sender copy is counted, so the channel closes only when the last copy is
    // released.
    ++state_->senders;
  }
}

VersionSender& VersionSender::operator=(const VersionSender& o) {
  if (this != &o) {
    // The copy registers itself as a sender, and the move then releases the old state of `*this`.
    // The copy is left empty and releases nothing when it is destroyed.
    VersionSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

VersionSender& VersionSender::operator=(VersionSender&& o) noexcept {
  if (this != &o) {
    release();
    // After the move `o` holds no state, so its destructor does not decrement the sender count.
    state_ = std::move(o.state_);
  }
  return *this;
}

VersionSender::~VersionSender() { release(); }

void VersionSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Waking every blocked recv when the last sender leaves lets each of them return Closed.
    if (--state_->senders == 0) state_->cv.notify_all();
  }
  state_.reset();
}

std::optional<std::size_t> VersionSender::send(std::uint64_t value) const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  // With no receivers the value is not buffered, and nullopt is returned.
  if (s.receivers == 0) return std::nullopt;
  s.buffer.push_back(value);
  ++s.next_seq;
  // Dropping the oldest values advances head_seq, which is how a slow receiver learns that it
  // lagged.
  while (s.buffer.size() > s.capacity) {
    s.buffer.pop_front();
    ++s.head_seq;
  }
  s.cv.notify_all();
  // The count is the number of receivers at the moment of this send.
  return s.receivers;
}

VersionReceiver VersionSender::subscribe() const {
  // A moved-from sender hands out a receiver that reports Closed.
  if (!state_) return VersionReceiver(nullptr, 0);  // a moved-from sender: closed at once
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  // A new receiver starts at next_seq, so it sees only values sent after it subscribed.
  return VersionReceiver(state_, state_->next_seq);
}

std::size_t VersionSender::receiver_count() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

// ---------------------------------------------------------------------------
// Handle

SharedGraph::SharedGraph(EntityGraph graph)
    : inner_(std::make_shared<Inner>(std::move(graph))), sender_(kChannelCapacity) {}

template <class Op>
auto SharedGraph::mutate(Op&& op) const {
  // Set inside the locked block and read after the lock is released.
  std::uint64_t after = 0;
  bool moved = false;
  auto result = [&] {
    std::unique_lock lock(inner_->lock);
    const std::uint64_t before = inner_->graph.version();
    auto r = std::forward<Op>(op)(inner_->graph);
    after = inner_->graph.version();
    // Only an operation that changed the version is announced, so a failed add or update that left
    // the version alone sends nothing.
    moved = after != before;
    return r;
  }();
  // Announced after the lock is released; no receiver is no error.
  if (moved) (void)sender_.send(after);
  // The operation's result, success or error, is returned unchanged.
  return result;
}

std::expected<std::string, GraphError> SharedGraph::add(HDict entity) const {
  return mutate([&](EntityGraph& g) { return g.add(std::move(entity)); });
}

std::expected<void, GraphError> SharedGraph::update(std::string_view id, HDict changes) const {
  return mutate([&](EntityGraph& g) { return g.update(id, std::move(changes)); });
}

std::expected<HDict, GraphError> SharedGraph::remove(std::string_view id) const {
  return mutate([&](EntityGraph& g) { return g.remove(id); });
}

namespace {
// The dicts are copied while the read is still running, so callers do not hold pointers into the
// graph afterward.
std::vector<HDict> copy_all(const std::vector<const HDict*>& refs) {
  std::vector<HDict> out;
  out.reserve(refs.size());
  for (const HDict* d : refs) out.push_back(*d);
  return out;
}
std::optional<HDict> copy_opt(const HDict* d) {
  // An absent entity becomes nullopt.
  if (d == nullptr) return std::nullopt;
  return *d;
}
}  // namespace

std::expected<HGrid, GraphError> SharedGraph::read_filter(std::string_view filter,
                                                          std::size_t limit) const {
  // EntityGraph::read already returns an owned grid, so nothing needs copying.
  return read([&](const EntityGraph& g) { return g.read(filter, limit); });
}

std::expected<std::vector<HDict>, GraphError> SharedGraph::read_all(std::string_view filter,
                                                                    std::size_t limit) const {
  // Errors pass through unchanged; on success each referenced dict is copied.
  return read([&](const EntityGraph& g) -> std::expected<std::vector<HDict>, GraphError> {
    auto r = g.read_all(filter, limit);
    if (!r) return std::unexpected(std::move(r.error()));
    return copy_all(*r);
  });
}

std::vector<HDict> SharedGraph::all_entities() const {
  return read([](const EntityGraph& g) { return copy_all(g.all()); });
}

std::optional<HDict> SharedGraph::get(std::string_view id) const {
  return read([&](const EntityGraph& g) { return copy_opt(g.get(id)); });
}

bool SharedGraph::contains(std::string_view id) const {
  return read([&](const EntityGraph& g) { return g.contains(id); });
}

std::size_t SharedGraph::len() const {
  return read([](const EntityGraph& g) { return g.len(); });
}

bool SharedGraph::is_empty() const {
  return read([](const EntityGraph& g) { return g.is_empty(); });
}

std::uint64_t SharedGraph::version() const {
  return read([](const EntityGraph& g) { return g.version(); });
}

std::expected<std::vector<changelog::GraphDiff>, changelog::ChangelogGap>
SharedGraph::changes_since(std::uint64_t since) const {
  return read([&](const EntityGraph& g) { return g.changes_since(since); });
}

std::vector<std::string> SharedGraph::refs_to(std::string_view id,
                                              std::optional<std::string_view> ref_tag) const {
  // The walk runs inside the read, and it returns id strings rather than pointers.
  return read([&](const EntityGraph& g) { return walks::refs_to(g, id, ref_tag); });
}

std::vector<std::string> SharedGraph::refs_from(std::string_view id,
                                                std::optional<std::string_view> ref_tag) const {
  return read([&](const EntityGraph& g) { return walks::refs_from(g, id, ref_tag); });
}

std::vector<HDict> SharedGraph::children(std::string_view id) const {
  return read([&](const EntityGraph& g) { return copy_all(walks::children(g, id)); });
}

std::expected<std::vector<std::pair<HDict, std::size_t>>, GraphError> SharedGraph::subtree(
    std::string_view root, std::size_t max_depth) const {
  return read([&](const EntityGraph& g)
                  -> std::expected<std::vector<std::pair<HDict, std::size_t>>, GraphError> {
    // Errors from the walk pass through unchanged.
    auto refs = walks::subtree(g, root, max_depth);
    if (!refs) return std::unexpected(std::move(refs.error()));
    std::vector<std::pair<HDict, std::size_t>> out;
    out.reserve(refs->size());
    // Each entity is copied together with its depth.
    for (const auto& [d, depth] : *refs) out.emplace_back(*d, depth);
    return out;
  });
}

std::expected<std::optional<walks::HierarchyNode>, GraphError> SharedGraph::hierarchy_tree(
    std::string_view root, std::size_t max_depth) const {
  return read([&](const EntityGraph& g) { return walks::hierarchy_tree(g, root, max_depth); });
}

std::vector<HDict> SharedGraph::equip_points(std::string_view equip_id,
                                             std::optional<std::string_view> filter) const {
  return read([&](const EntityGraph& g) { return copy_all(walks::equip_points(g, equip_id, filter)); });
}

std::optional<HDict> SharedGraph::site_for(std::string_view id) const {
  return read([&](const EntityGraph& g) { return copy_opt(walks::site_for(g, id)); });
}

std::optional<std::string> SharedGraph::classify(std::string_view id) const {
  return read([&](const EntityGraph& g) -> std::optional<std::string> {
    auto c = walks::classify(g, id);
    if (!c) return std::nullopt;
    // The classification is copied into an owned string before the read ends.
    return std::string(*c);
  });
}

std::vector<HDict> SharedGraph::entities_fitting(std::string_view type_name) const {
  return read(
      [&](const EntityGraph& g) { return copy_all(walks::entities_fitting(g, type_name)); });
}

std::vector<ontology::ValidationIssue> SharedGraph::validate() const {
  return read([](const EntityGraph& g) { return walks::validate(g); });
}

std::vector<neighbors::Edge> SharedGraph::all_edges() const {
  return read([](const EntityGraph& g) { return neighbors::all_edges(g); });
}

std::pair<std::vector<HDict>, std::vector<neighbors::Edge>> SharedGraph::neighbors(
    std::string_view id, std::size_t hops,
    const std::optional<std::vector<std::string>>& ref_tags) const {
  return read([&](const EntityGraph& g) {
    // The entities are copied out of the graph; the edges are moved as they are.
    auto [ents, edges] = neighbors::neighbors(g, id, hops, ref_tags);
    return std::pair<std::vector<HDict>, std::vector<neighbors::Edge>>(copy_all(ents),
                                                                       std::move(edges));
  });
}

std::vector<std::string> SharedGraph::shortest_path(std::string_view from,
                                                    std::string_view to) const {
  return read([&](const EntityGraph& g) { return neighbors::shortest_path(g, from, to); });
}

std::vector<HDict> SharedGraph::ref_chain(std::string_view id,
                                          const std::vector<std::string>& tags) const {
  return read([&](const EntityGraph& g) { return copy_all(neighbors::ref_chain(g, id, tags)); });
}

}  // namespace quillet::graph::shared
