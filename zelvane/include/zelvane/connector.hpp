// Connectors: each mirrors one remote Haystack server in a local cache whose
// ids and refs carry the connector's prefix, keeps that cache current by
// delta and full syncs through a client of the remote, and forwards history
// reads and writes, point writes, actions and imports to it.
//
// The connector reaches its remote through a `RemoteDialer`, which logs in
// and yields a `RemoteClient` over WebSocket or HTTP. Keeping that seam small
// lets the sync logic run against any client (the real one, or a fake).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillet/data/grid.hpp"
#include "quillet/filter/ast.hpp"
#include "quillet/graph/bitmap.hpp"
#include "quillet/kinds/kind.hpp"

namespace zelvane::connector {

using boost::asio::awaitable;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;

// ---- configuration -----------------------------------------------------------

// The settings of one remote server. Nothing is checked when a config is
// built; `validate` looks at `domain` only.
struct ConnectorConfig {
  std::string name;
  std::string url;
  std::string username;
  std::string password;
  std::optional<std::string> id_prefix;
  std::optional<std::string> ws_url;
  std::optional<uint64_t> sync_interval_secs;
  std::optional<std::string> client_cert;  // kept, not used for connecting
  std::optional<std::string> client_key;   // kept, not used for connecting
  std::optional<std::string> ca_cert;      // kept, not used for connecting
  std::optional<std::string> domain;       // checked by `validate` only

  // Nothing when acceptable; otherwise "domain too long: {} chars (max 256)"
  // or "domain contains invalid characters: {}".
  std::expected<void, std::string> validate() const;
  // `ws_url` when set; otherwise `url` with "https://" at its start turned
  // into "wss://" (or its first "http://" into "ws://"), then "/ws".
  std::string effective_ws_url() const;
};

inline constexpr size_t kMaxDomainBytes = 256;
inline constexpr uint64_t kDefaultSyncIntervalSecs = 60;

// The federation file: the `connectors` table, by entry key. The keys serve
// no purpose once the file is read.
struct FederationToml {
  std::map<std::string, ConnectorConfig> connectors;
};

// Reads the federation file's text into its record. The error is the
// reader's text (syntax errors with their line and column, or the record
// messages "missing field `connectors`", "invalid type: ..., expected ...").
std::expected<FederationToml, std::string> parse_federation_toml(std::string_view text);

// ---- ids and refs ------------------------------------------------------------

// Whether a tag of that name holds an entity reference that carries the
// prefix: "id", or a name longer than two bytes ending in "Ref".
bool is_ref_tag_name(std::string_view name);
// Puts `prefix` before the value of every top-level Ref tag (display kept).
void prefix_refs(HDict& entity, std::string_view prefix);
// Removes `prefix` from every top-level Ref tag that starts with it.
void strip_prefix_refs(HDict& entity, std::string_view prefix);

// ---- the remote client -------------------------------------------------------

// An op answer, or the client error's display text.
using OpResult = std::expected<HGrid, std::string>;

// A logged-in client of one remote server. Calls may run concurrently.
class RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  virtual awaitable<OpResult> call(std::string op, HGrid request) const = 0;
  virtual awaitable<OpResult> his_read(std::string id, std::string range) const = 0;
  virtual awaitable<OpResult> his_write(std::string id, std::vector<HDict> items) const = 0;
  virtual awaitable<OpResult> point_write(std::string id, uint8_t level, Kind val) const = 0;
  virtual awaitable<OpResult> invoke_action(std::string id, std::string action,
                                            HDict args) const = 0;
};

// Logs in to a remote server. The error is the client error's display text.
class RemoteDialer {
 public:
  using Dialed = std::expected<std::shared_ptr<const RemoteClient>, std::string>;
  virtual ~RemoteDialer() = default;
  // Login over HTTP at `url`, then a WebSocket connection to `ws_url`.
  virtual awaitable<Dialed> connect_ws(std::string url, std::string ws_url,
                                       std::string username, std::string password) const = 0;
  // Login over HTTP at `url`; one request per op afterwards.
  virtual awaitable<Dialed> connect_http(std::string url, std::string username,
                                         std::string password) const = 0;
};

// The dialer of connectors made without one of their own: the one set here,
// else the client library's (WebSocket and HTTP transports) when it is linked
// in. With neither, connecting fails with
// "connection failed: no client transport available".
void set_default_dialer(std::shared_ptr<const RemoteDialer> dialer);
std::shared_ptr<const RemoteDialer> default_dialer();

// How long a new WebSocket client has to answer its first op.
inline constexpr std::chrono::seconds kWsProbeLimit{5};

// Checks that a freshly connected client answers ops: one `about` call,
// bounded by `limit`. A WebSocket endpoint that speaks another protocol (on
// a server of this library's own kind it serves watches only) accepts the
// connection and then leaves every op unanswered; this finds that out at
// connect time rather than after every op's own timeout. The error is
// "no answer to an op within {limit} ms" or "op check failed: {error}". The
// call left running after a timeout keeps the client alive until it ends.
awaitable<std::expected<void, std::string>> probe_ops(std::shared_ptr<const RemoteClient> client,
                                                      std::chrono::milliseconds limit);

// A connector's stored client: over WebSocket or over HTTP.
struct ConnectorClient {
  enum class Transport : uint8_t { Http, Ws };
  Transport transport = Transport::Http;
  std::shared_ptr<const RemoteClient> client;

  awaitable<OpResult> call(std::string op, HGrid request) const;
  awaitable<OpResult> his_read(std::string id, std::string range) const;
  awaitable<OpResult> his_write(std::string id, std::vector<HDict> items) const;
  awaitable<OpResult> point_write(std::string id, uint8_t level, Kind val) const;
  awaitable<OpResult> invoke_action(std::string id, std::string action, HDict args) const;
};

// The request of the remote `changes` op: one column `version`, one row.
HGrid build_changes_grid(uint64_t version);
// The request reading every remote entity: one column `filter`, the Str "*".
HGrid build_read_all_grid();

// `curVer` as a version: fraction cut, negative and NaN to 0, saturating.
uint64_t version_from_number(double v);

// ---- the cache ---------------------------------------------------------------

using EntityHandle = std::shared_ptr<const HDict>;

inline constexpr size_t kMaxIdBytes = 256;
inline constexpr size_t kMaxEntityTags = 1000;

struct CacheState {
  std::vector<EntityHandle> entities;
  std::unordered_set<std::string> ids;
  quillet::graph::TagBitmapIndex bitmap_index;
  std::unordered_map<std::string, size_t> id_map;

  // Rebuilds `ids`, `id_map` and `bitmap_index` from `entities`; skips
  // nothing. The caller holds the state exclusively.
  void rebuild_index();
};

// A value behind its own reader-writer lock.
template <class T>
struct Guarded {
  mutable std::shared_mutex mutex;
  T value{};

  T read() const {
    std::shared_lock lock(mutex);
    return value;
  }
  void write(T v) {
    std::unique_lock lock(mutex);
    value = std::move(v);
  }
};

struct ConnectorState {
  std::string name;
  std::optional<int64_t> last_sync;        // Unix seconds
  std::optional<double> staleness_secs;    // whole milliseconds / 1000
  uint64_t cache_version = 0;
  size_t entity_count = 0;
  bool connected = false;
};

using SyncResult = std::expected<uint64_t, std::string>;
using Clock = std::chrono::system_clock;

class Connector : public std::enable_shared_from_this<Connector> {
 public:
  // Builds the state only: no connection, no task. Uses the default dialer.
  explicit Connector(ConnectorConfig config);
  Connector(ConnectorConfig config, std::shared_ptr<const RemoteDialer> dialer);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  const ConnectorConfig config;
  Guarded<CacheState> cache;
  Guarded<std::unordered_set<std::string>> remote_watch_ids;
  Guarded<std::optional<Clock::time_point>> last_sync;
  Guarded<std::optional<uint64_t>> remote_version;
  std::atomic<uint64_t> current_interval_secs;
  std::atomic<uint64_t> last_sync_count{0};
  std::atomic<uint64_t> cache_version{0};
  std::atomic<bool> transport_is_ws{false};
  std::atomic<bool> connected{false};

  // ---- cache reads and edits ----
  bool owns(std::string_view id) const;
  std::string strip_id(std::string_view id) const;
  std::vector<EntityHandle> cached_entities() const;
  EntityHandle get_cached_entity(std::string_view id) const;
  std::pair<std::vector<EntityHandle>, std::vector<std::string>> batch_get_cached(
      std::span<const std::string> ids) const;
  std::vector<EntityHandle> filter_cached_with_ast(const quillet::filter::FilterNode& filter,
                                                   uint64_t limit) const;
  void add_remote_watch(std::string_view id);
  void remove_remote_watch(std::string_view id);
  // Replaces the whole cache (entities over the id-length or tag-count limits
  // are skipped with a warning) and raises `cache_version`.
  void update_cache(std::vector<HDict> entities);
  ConnectorState state() const;
  ConnectorState state_at(Clock::time_point now) const;
  size_t entity_count() const;

  // ---- connection ----
  // The stored client, if any (a shared handle: the client lives until the
  // calls running over it have ended, even when the slot is emptied).
  std::optional<ConnectorClient> client() const;
  void drop_client();
  awaitable<std::expected<void, std::string>> connect_persistent();
  awaitable<std::expected<void, std::string>> ensure_connected();
  // Empties the slot, clears `connected`; "{op} failed: {error}".
  std::string on_proxy_error(std::string_view op, std::string error);

  // ---- forwarded ops (ids as the server knows them; the prefix is removed) ----
  awaitable<OpResult> proxy_his_read(std::string id, std::string range);
  awaitable<OpResult> proxy_his_write(std::string id, std::vector<HDict> items);
  awaitable<OpResult> proxy_point_write(std::string id, uint8_t level, Kind val);
  awaitable<OpResult> proxy_invoke_action(std::string id, std::string action, HDict args);
  awaitable<OpResult> proxy_import(HGrid request);

  // ---- sync ----
  // One pass: a delta when the remote version is known, else (or when the
  // delta fails) a full read followed by a probe of the remote version.
  awaitable<SyncResult> sync();

  // One pass of the background task (sync, then the next pause, logging as
  // the task does); returns the pause in seconds.
  awaitable<uint64_t> background_pass(uint64_t base, uint64_t ceiling);

 private:
  awaitable<SyncResult> try_delta_sync(uint64_t version);
  awaitable<SyncResult> full_sync();
  awaitable<void> probe_remote_version();
  void store_client(ConnectorClient c);
  template <class F>
  awaitable<OpResult> forward(const char* op, F f);

  std::shared_ptr<const RemoteDialer> dialer_;
  mutable std::mutex client_mutex_;
  std::optional<ConnectorClient> client_;
};

// Base and ceiling of a background task's pause: `sync_interval_secs` (60
// when absent; at least 1, so the task never spins) and five times that.
std::pair<uint64_t, uint64_t> sync_intervals(const ConnectorConfig& config);
// The pause after a pass that returned `n`: grows by half (up to `ceiling`)
// when `n` equals a non-zero `previous`, else back to `base`.
uint64_t next_interval(uint64_t current, uint64_t previous, uint64_t n, uint64_t base,
                       uint64_t ceiling);

// Starts the background sync task of the connector on `executor`: a pass at
// once, then passes separated by the adaptive pause. It never stops; the
// handle only reports (and is not needed to keep the task alive).
std::future<void> spawn_sync_task(std::shared_ptr<Connector> connector,
                                  boost::asio::any_io_executor executor);

}  // namespace zelvane::connector
