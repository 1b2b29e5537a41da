// The connector's connection to its remote, the forwarded ops, and the
// delta and full syncs with their background task.
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "connector/log.hpp"
#include "zelvane/connector.hpp"

namespace zelvane::connector {

namespace detail {
// The client library's dialer, or none when it is not linked in.
std::shared_ptr<const RemoteDialer> builtin_dialer();
}  // namespace detail

using quillet::data::HCol;
using quillet::kinds::HRef;
using quillet::kinds::Number;

namespace {

// Guards g_dialer, the process-wide override that set_default_dialer sets.
std::mutex g_dialer_mutex;
std::shared_ptr<const RemoteDialer> g_dialer;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The longest pause the task sleeps at once (about 31 years): a larger
// configured interval would overflow the timer's clock.
constexpr uint64_t kMaxPauseSecs = 1'000'000'000;

// Builds a request grid with one column named `col` and a single row holding `value`.
HGrid one_cell_grid(const char* col, Kind value) {
  HGrid g;
  g.cols.emplace_back(col);
  HDict row;
  row.set(col, std::move(value));
  g.rows.push_back(std::move(row));
  return g;
}

}  // namespace

// Passing null clears the override, so default_dialer falls back to the built-in dialer again.
void set_default_dialer(std::shared_ptr<const RemoteDialer> dialer) {
  std::lock_guard lock(g_dialer_mutex);
  g_dialer = std::move(dialer);
}

// The lock is released before the fallback. The caller gets a shared copy, so a later
// set_default_dialer doesn't affect a connection already dialing.
std::shared_ptr<const RemoteDialer> default_dialer() {
  {
    std::lock_guard lock(g_dialer_mutex);
    if (g_dialer) return g_dialer;
  }
  return detail::builtin_dialer();
}

// ---- ConnectorClient -------------------------------------------------------------

awaitable<OpResult> ConnectorClient::call(std::string op, HGrid request) const {
  // Each ConnectorClient op forwards its arguments unchanged to the held client.
  co_return co_await client->call(std::move(op), std::move(request));
}
awaitable<OpResult> ConnectorClient::his_read(std::string id, std::string range) const {
  co_return co_await client->his_read(std::move(id), std::move(range));
}
awaitable<OpResult> ConnectorClient::his_write(std::string id, std::vector<HDict> items) const {
  co_return co_await client->his_write(std::move(id), std::move(items));
}
awaitable<OpResult> ConnectorClient::point_write(std::string id, uint8_t level, Kind val) const {
  co_return co_await client->point_write(std::move(id), level, std::move(val));
}
awaitable<OpResult> ConnectorClient::invoke_action(std::string id, std::string action,
                                                   HDict args) const {
  co_return co_await client->invoke_action(std::move(id), std::move(action), std::move(args));
}

// Checks that `client` answers an `about` op within `limit`. Any successful answer counts,
// whatever its grid holds. A timeout, a channel error or a failed op each become an error message.
awaitable<std::expected<void, std::string>> probe_ops(std::shared_ptr<const RemoteClient> client,
                                                      std::chrono::milliseconds limit) {
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OpResult)>;
  auto ex = co_await boost::asio::this_coro::executor;
  // Whichever comes first, the answer or the time limit, fills the channel;
  // the other finds it full and is dropped.
  auto outcome = std::make_shared<Channel>(ex, 1);
  // The spawned task holds its own copies of `client` and `outcome`. A late answer after a timeout
  // therefore still finds a live channel, though it can no longer fill it. The copy also keeps the
  // client alive until the `about` op ends, which is why the dialer closes the client when the
  // probe fails.
  boost::asio::co_spawn(
      ex,
      [client, outcome]() -> awaitable<void> {
        OpResult r = co_await client->call("about", HGrid());
        outcome->try_send(boost::system::error_code(), std::move(r));
      },
      boost::asio::detached);
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, limit);
  // Only an expired wait sends. After cancel() below, the wait completes with an error and sends
  // nothing.
  timer->async_wait([outcome](const boost::system::error_code& ec) {
    if (!ec) outcome->try_send(boost::asio::error::timed_out, OpResult());
  });
  // Whichever of the answer or the timeout comes first fills the channel, which holds one value.
  // The other's try_send finds it full, and its value is discarded.
  auto [ec, r] = co_await outcome->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  timer->cancel();
  if (ec == boost::asio::error::timed_out)
    co_return std::unexpected(fmt::format("no answer to an op within {} ms", limit.count()));
  if (ec) co_return std::unexpected(fmt::format("op check failed: {}", ec.message()));
  if (!r) co_return std::unexpected(fmt::format("op check failed: {}", r.error()));
  co_return std::expected<void, std::string>();
}

HGrid build_changes_grid(uint64_t version) {
  // The version is sent as a floating-point Number.
  return one_cell_grid("version", Kind(Number(static_cast<double>(version))));
}

// The `*` filter requests every entity.
HGrid build_read_all_grid() { return one_cell_grid("filter", Kind(std::string("*"))); }

// Maps the remote's curVer to an integer. NaN, zero and negatives give 0; values at or above 2^64
// saturate to the maximum; others are truncated, so 12.7 gives 12.
uint64_t version_from_number(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return kU64Max;  // 2^64
  return static_cast<uint64_t>(v);
}

// ---- the client slot ---------------------------------------------------------------

std::optional<ConnectorClient> Connector::client() const {
  // Returns a copy taken under the lock, so callers use the client without holding client_mutex_.
  std::lock_guard lock(client_mutex_);
  return client_;
}

void Connector::drop_client() {
  std::optional<ConnectorClient> old;
  {
    std::lock_guard lock(client_mutex_);
    old.swap(client_);
  }
  // `old` goes here, outside the lock; calls still running keep their own
  // handle and end normally.
}

void Connector::store_client(ConnectorClient c) {
  // The new client goes in by swap. The old one leaves in `old` and is released after the lock, as
  // in drop_client.
  std::optional<ConnectorClient> old(std::move(c));
  {
    std::lock_guard lock(client_mutex_);
    old.swap(client_);
  }
}

// Dials over WebSocket first and falls back to HTTP on any WS failure. The winner is stored with
// its transport, and `connected` and `transport_is_ws` are updated. The connector's own dialer
// takes precedence over the process default.
awaitable<std::expected<void, std::string>> Connector::connect_persistent() {
  std::shared_ptr<const RemoteDialer> dialer = dialer_ ? dialer_ : default_dialer();
  if (!dialer) {
    connected.store(false);
    co_return std::unexpected(std::string("connection failed: no client transport available"));
  }
  auto ws = co_await dialer->connect_ws(config.url, config.effective_ws_url(), config.username,
                                        config.password);
  if (ws) {
    store_client(ConnectorClient{ConnectorClient::Transport::Ws, std::move(*ws)});
    transport_is_ws.store(true);
    connected.store(true);
    detail::log()->info("Connected to {} via WebSocket", config.name);
    co_return std::expected<void, std::string>();
  }
  detail::log()->warn("WS connection to {} failed: {}, trying HTTP", config.name, ws.error());
  auto http = co_await dialer->connect_http(config.url, config.username, config.password);
  if (http) {
    store_client(ConnectorClient{ConnectorClient::Transport::Http, std::move(*http)});
    transport_is_ws.store(false);
    connected.store(true);
    detail::log()->info("Connected to {} via HTTP", config.name);
    co_return std::expected<void, std::string>();
  }
  connected.store(false);
  co_return std::unexpected(fmt::format("connection failed: {}", http.error()));
}

awaitable<std::expected<void, std::string>> Connector::ensure_connected() {
  // Dials only when the slot is empty. A stored client is used until an op on it fails and
  // on_proxy_error empties the slot.
  if (client()) co_return std::expected<void, std::string>();
  co_return co_await connect_persistent();
}

// Empties the client slot, so the next forwarded op or sync dials afresh. Returns the error as
// `<op> failed: <error>`.
std::string Connector::on_proxy_error(std::string_view op, std::string error) {
  drop_client();
  connected.store(false);
  return fmt::format("{} failed: {}", op, error);
}

// ---- forwarded ops ---------------------------------------------------------------------

template <class F>
awaitable<OpResult> Connector::forward(const char* op, F f) {
  // Runs one op on a copy of the client: connect if needed, call `f`, and on failure drop the
  // client so the next call reconnects.
  auto ready = co_await ensure_connected();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  std::optional<ConnectorClient> c = client();
  // Another task emptied the slot since: that counts as not connected.
  if (!c) co_return std::unexpected(on_proxy_error(op, "not connected"));
  OpResult r = co_await f(*c);
  // This task's copy of the client is let go before the slot is emptied on failure.
  c.reset();
  if (!r) co_return std::unexpected(on_proxy_error(op, std::move(r.error())));
  co_return r;
}

awaitable<OpResult> Connector::proxy_his_read(std::string id, std::string range) {
  // Ids arrive in the connector's prefixed form and reach the remote without the prefix, so
  // `b1:abc` becomes `abc`.
  std::string remote = strip_id(id);
  co_return co_await forward("hisRead", [&](const ConnectorClient& c) {
    return c.his_read(remote, range);
  });
}

awaitable<OpResult> Connector::proxy_his_write(std::string id, std::vector<HDict> items) {
  std::string remote = strip_id(id);
  co_return co_await forward("hisWrite", [&](const ConnectorClient& c) {
    return c.his_write(remote, std::move(items));
  });
}

awaitable<OpResult> Connector::proxy_point_write(std::string id, uint8_t level, Kind val) {
  std::string remote = strip_id(id);
  co_return co_await forward("pointWrite", [&](const ConnectorClient& c) {
    return c.point_write(remote, level, std::move(val));
  });
}

awaitable<OpResult> Connector::proxy_invoke_action(std::string id, std::string action,
                                                   HDict args) {
  std::string remote = strip_id(id);
  co_return co_await forward("invokeAction", [&](const ConnectorClient& c) {
    return c.invoke_action(remote, std::move(action), std::move(args));
  });
}

awaitable<OpResult> Connector::proxy_import(HGrid request) {
  if (config.id_prefix) {
    // Each Ref tag in each row loses the prefix where it has it, so the rows point at the remote's
    // own ids.
    for (HDict& row : request.rows) strip_prefix_refs(row, *config.id_prefix);
  }
  co_return co_await forward("import", [&](const ConnectorClient& c) {
    return c.call("import", std::move(request));
  });
}

// ---- sync --------------------------------------------------------------------------------

awaitable<SyncResult> Connector::sync() {
  // Connects first when the slot is empty. A remote version known from an earlier sync enables a
  // delta; any delta error, including a truncated answer, falls back to a full read.
  if (!client()) {
    auto c = co_await connect_persistent();
    if (!c) co_return std::unexpected(std::move(c.error()));
  }
  if (std::optional<uint64_t> version = remote_version.read()) {
    SyncResult delta = co_await try_delta_sync(*version);
    if (delta) co_return delta;
    detail::log()->debug("Delta sync failed for {}, falling back to full: {}", config.name,
                         delta.error());
  }
  co_return co_await full_sync();
}

awaitable<SyncResult> Connector::try_delta_sync(uint64_t version) {
  HGrid request = build_changes_grid(version);
  std::optional<ConnectorClient> c = client();
  if (!c) co_return std::unexpected(std::string("not connected"));
  // The changes op is sent with the last known version. The answer's meta `curVer` gives the new
  // version, and each row describes one change with `op`, `ref` and, for adds and updates,
  // `entity`.
  OpResult answer = co_await c->call("changes", std::move(request));
  c.reset();
  if (!answer) co_return std::unexpected(fmt::format("changes op failed: {}", answer.error()));
  if (answer->is_err())
    co_return std::unexpected(std::string("remote returned error grid for changes op"));
  const Kind* cur = answer->meta.get("curVer");
  if (cur == nullptr || cur->number() == nullptr)
    co_return std::unexpected(std::string("changes response missing curVer in meta"));
  const uint64_t new_version = version_from_number(cur->number()->val);
  // A cut answer would move the version past changes that were never
  // applied; read everything instead.
  if (answer->meta.has("truncated"))
    co_return std::unexpected(std::string("changes response truncated"));

  // Nothing changed: only the version and sync time move, and cache_version stays as it was.
  if (answer->rows.empty()) {
    remote_version.write(new_version);
    last_sync.write(Clock::now());
    co_return entity_count();
  }

  const std::optional<std::string>& prefix = config.id_prefix;
  size_t count = 0;
  {
    // All changes are applied under one write lock, so readers see either none of them or all of
    // them.
    std::unique_lock lock(cache.mutex);
    CacheState& st = cache.value;
    for (const HDict& row : answer->rows) {
      const Kind* op_k = row.get("op");
      const Kind* ref_k = row.get("ref");
      const std::string* op = op_k ? op_k->str() : nullptr;
      const std::string* ref = ref_k ? ref_k->str() : nullptr;
      // Rows lacking a string `op` or `ref` are skipped, as are refs longer than kMaxIdBytes.
      if (op == nullptr || ref == nullptr) continue;
      if (ref->size() > kMaxIdBytes) {
        detail::log()->warn("skipping entity with oversized id: {} bytes", ref->size());
        continue;
      }
      if (*op == "add" || *op == "update") {
        const Kind* ent_k = row.get("entity");
        const HDict* ent = ent_k ? ent_k->dict() : nullptr;
        if (ent == nullptr) continue;
        if (ent->size() > kMaxEntityTags) {
          detail::log()->warn("skipping oversized entity with {} tags", ent->size());
          continue;
        }
        HDict copy = *ent;
        // The entity is copied and its Refs prefixed, and the key comes from the prefixed id, so
        // updates find the entries that full_sync stored.
        if (prefix) prefix_refs(copy, *prefix);
        const Kind* id_k = copy.get("id");
        const HRef* id = id_k ? id_k->ref() : nullptr;
        if (id == nullptr) continue;
        std::string key = id->val;
        auto handle = std::make_shared<const HDict>(std::move(copy));
        auto it = st.id_map.find(key);
        // An existing id is replaced in place; a new one is appended and its position recorded.
        // The `ids` set and the tag index are left for rebuild_index below.
        if (it != st.id_map.end() && it->second < st.entities.size()) {
          st.entities[it->second] = std::move(handle);
        } else {
          st.id_map.insert_or_assign(std::move(key), st.entities.size());
          st.entities.push_back(std::move(handle));
        }
      } else if (*op == "remove") {
        // The remote's `ref` has no prefix, so the prefix is added to match the cached key.
        std::string key = prefix ? *prefix + *ref : *ref;
        auto it = st.id_map.find(key);
        if (it == st.id_map.end()) continue;
        const size_t p = it->second;
        st.id_map.erase(it);
        if (p >= st.entities.size()) continue;
        // Removal moves the last entity into the gap instead of shifting the rest. With [A, B, C]
        // and A removed at 0, C moves to 0, its map entry becomes 0, and the vector ends as [C,
        // B].
        const size_t last = st.entities.size() - 1;
        if (p != last) {
          const Kind* moved_k = st.entities[last]->get("id");
          const HRef* moved = moved_k ? moved_k->ref() : nullptr;
          std::optional<std::string> moved_id;
          if (moved != nullptr) moved_id = moved->val;
          std::swap(st.entities[p], st.entities[last]);
          if (moved_id) st.id_map.insert_or_assign(std::move(*moved_id), p);
        }
        st.entities.pop_back();
      }
      // Any other op is not ours to apply.
    }
    // The loop kept only `entities` and `id_map` up to date; rebuild_index recomputes the id set,
    // the tag index and the map from the final order.
    st.rebuild_index();
    count = st.entities.size();
  }
  // Bumped after the lock is released, as in update_cache.
  cache_version.fetch_add(1);
  remote_version.write(new_version);
  last_sync.write(Clock::now());
  connected.store(true);
  co_return count;
}

awaitable<SyncResult> Connector::full_sync() {
  std::optional<ConnectorClient> c = client();
  if (!c) co_return std::unexpected(std::string("not connected"));
  OpResult answer = co_await c->call("read", build_read_all_grid());
  c.reset();
  if (!answer) {
    connected.store(false);
    co_return std::unexpected(fmt::format("read failed: {}", answer.error()));
  }
  std::vector<HDict> rows = std::move(answer->rows);
  // The count is the number of rows the remote sent. It can exceed the cached count when
  // update_cache skips oversized rows.
  const uint64_t count = rows.size();
  if (config.id_prefix) {
    for (HDict& row : rows) prefix_refs(row, *config.id_prefix);
  }
  update_cache(std::move(rows));
  last_sync.write(Clock::now());
  connected.store(true);
  // After a full read, the remote's current version is fetched so that the next sync can try a
  // delta.
  co_await probe_remote_version();
  co_return count;
}

awaitable<void> Connector::probe_remote_version() {
  std::optional<ConnectorClient> c = client();
  if (!c) co_return;
  // Asking for changes since the largest version is a way to read `curVer` from the answer's meta.
  // Any failure leaves remote_version as it was.
  OpResult answer = co_await c->call("changes", build_changes_grid(kU64Max));
  c.reset();
  if (!answer) co_return;
  const Kind* cur = answer->meta.get("curVer");
  if (cur == nullptr || cur->number() == nullptr) co_return;
  remote_version.write(version_from_number(cur->number()->val));
}

// ---- the background task -------------------------------------------------------------

std::pair<uint64_t, uint64_t> sync_intervals(const ConnectorConfig& config) {
  // A base of 60 gives a ceiling of 300; the product saturates instead of wrapping.
  uint64_t base = config.sync_interval_secs.value_or(kDefaultSyncIntervalSecs);
  if (base == 0) base = 1;  // a task without any pause would spin
  const uint64_t ceiling = base > kU64Max / 5 ? kU64Max : base * 5;
  return {base, ceiling};
}

uint64_t next_interval(uint64_t current, uint64_t previous, uint64_t n, uint64_t base,
                       uint64_t ceiling) {
  // Resets to base when the entity count changed or no earlier count exists; otherwise grows by
  // half, up to the ceiling. With base 60 and ceiling 300, unchanged counts give 60, 90, 135, 202,
  // then 300 (202 + 101, capped).
  if (n != previous || previous == 0) return base;
  const uint64_t half = current / 2;
  const uint64_t grown = current > kU64Max - half ? kU64Max : current + half;
  return std::min(ceiling, grown);
}

awaitable<uint64_t> Connector::background_pass(uint64_t base, uint64_t ceiling) {
  // Read before the sync, so the new count is compared with the previous pass.
  const uint64_t previous = last_sync_count.load();
  SyncResult r = co_await sync();
  if (r) {
    detail::log()->debug("Synced {} entities from {}", *r, config.name);
    current_interval_secs.store(
        next_interval(current_interval_secs.load(), previous, *r, base, ceiling));
    last_sync_count.store(*r);
  } else {
    detail::log()->error("Sync failed for {}: {}", config.name, r.error());
    // A failed pass empties the client slot, so the next pass redials, and resets the pause to
    // base.
    drop_client();
    connected.store(false);
    current_interval_secs.store(base);
  }
  co_return current_interval_secs.load();
}

namespace {

// The shared pointer keeps the connector alive while the loop runs. The loop has no exit, so it
// ends only by throwing, for example when a timer wait fails.
awaitable<void> sync_loop(std::shared_ptr<Connector> connector, uint64_t base,
                          uint64_t ceiling) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const uint64_t pause = co_await connector->background_pass(base, ceiling);
    // Pauses longer than kMaxPauseSecs are cut to that limit.
    timer.expires_after(std::chrono::seconds(std::min(pause, kMaxPauseSecs)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

std::future<void> spawn_sync_task(std::shared_ptr<Connector> connector,
                                  boost::asio::any_io_executor executor) {
  // The intervals are fixed from the config at spawn, so later config changes don't reach a
  // running task. The future becomes ready only when the loop ends, and then it carries the loop's
  // exception.
  auto [base, ceiling] = sync_intervals(connector->config);
  return boost::asio::co_spawn(executor, sync_loop(std::move(connector), base, ceiling),
                               boost::asio::use_future);
}

}  // namespace zelvane::connector
