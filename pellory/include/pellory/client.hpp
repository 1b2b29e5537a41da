// HaystackClient: the client of one remote Haystack server over a transport
// chosen when it is built (HTTP or WebSocket). The client holds nothing but
// its transport; token, URL and connection live there. Every op method
// builds its request grid and ends in `call`.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pellory/error.hpp"
#include "quillet/kinds/kind.hpp"

namespace pellory::transport {

using boost::asio::awaitable;
using quillet::data::HGrid;

// What a transport offers: one op call (op name and request grid to the
// answer grid) and a close. Both are awaited on a shared reference.
template <class T>
concept Transport = requires(const T& t, std::string_view op, const HGrid& grid) {
  { t.call(op, grid) } -> std::same_as<awaitable<ClientResult<HGrid>>>;
  { t.close() } -> std::same_as<awaitable<ClientResult<void>>>;
};

}  // namespace pellory::transport

namespace pellory::client {

using boost::asio::awaitable;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;

// Installs the process-wide TLS provider once; later calls change nothing.
void ensure_crypto_provider();

// The request grids of the op methods, one builder per method. Ids become
// Refs without display text, texts Strs, numbers Numbers without unit; every
// column is declared with an empty meta.
namespace requests {
HGrid empty();
HGrid read(std::string_view filter, std::optional<uint64_t> limit);
HGrid read_by_ids(std::span<const std::string> ids);
HGrid nav(std::optional<std::string_view> nav_id);
HGrid defs(std::optional<std::string_view> filter);
HGrid watch_sub(std::span<const std::string> ids, std::optional<std::string_view> lease);
HGrid watch_poll(std::string_view watch_id);
HGrid watch_unsub(std::string_view watch_id, std::span<const std::string> ids);
HGrid point_write(std::string_view id, uint8_t level, Kind val);
HGrid his_read(std::string_view id, std::string_view range);
HGrid his_write(std::string_view id, std::vector<HDict> items);
HGrid invoke_action(std::string_view id, std::string_view action, HDict args);
HGrid specs(std::optional<std::string_view> lib);
HGrid spec(std::string_view qname);
HGrid load_lib(std::string_view name, std::string_view source);
HGrid unload_lib(std::string_view name);
HGrid export_lib(std::string_view name);
HGrid validate(std::vector<HDict> entities);
}  // namespace requests

template <transport::Transport T>
class HaystackClient {
 public:
  // Clients come from connect, connect_with_tls and connect_ws; this wraps a
  // transport that one of them has logged in.
  explicit HaystackClient(T t) : transport(std::move(t)) {}

  T transport;

  // Sends a grid of the caller's own making as the named op.
  awaitable<ClientResult<HGrid>> call(std::string_view op, const HGrid& grid) const {
    co_return co_await transport.call(op, grid);
  }
  awaitable<ClientResult<void>> close() const { co_return co_await transport.close(); }

  // ---- ops -------------------------------------------------------------------
  awaitable<ClientResult<HGrid>> about() const { return send("about", requests::empty()); }
  awaitable<ClientResult<HGrid>> ops() const { return send("ops", requests::empty()); }
  awaitable<ClientResult<HGrid>> formats() const { return send("formats", requests::empty()); }
  awaitable<ClientResult<HGrid>> libs() const { return send("libs", requests::empty()); }
  awaitable<ClientResult<HGrid>> read(std::string_view filter,
                                      std::optional<uint64_t> limit = std::nullopt) const {
    return send("read", requests::read(filter, limit));
  }
  awaitable<ClientResult<HGrid>> read_by_ids(std::span<const std::string> ids) const {
    return send("read", requests::read_by_ids(ids));
  }
  awaitable<ClientResult<HGrid>> nav(std::optional<std::string_view> nav_id) const {
    return send("nav", requests::nav(nav_id));
  }
  awaitable<ClientResult<HGrid>> defs(std::optional<std::string_view> filter) const {
    return send("defs", requests::defs(filter));
  }
  awaitable<ClientResult<HGrid>> watch_sub(std::span<const std::string> ids,
                                           std::optional<std::string_view> lease) const {
    return send("watchSub", requests::watch_sub(ids, lease));
  }
  awaitable<ClientResult<HGrid>> watch_poll(std::string_view watch_id) const {
    return send("watchPoll", requests::watch_poll(watch_id));
  }
  awaitable<ClientResult<HGrid>> watch_unsub(std::string_view watch_id,
                                             std::span<const std::string> ids) const {
    return send("watchUnsub", requests::watch_unsub(watch_id, ids));
  }
  awaitable<ClientResult<HGrid>> point_write(std::string_view id, uint8_t level,
                                             Kind val) const {
    return send("pointWrite", requests::point_write(id, level, std::move(val)));
  }
  awaitable<ClientResult<HGrid>> his_read(std::string_view id, std::string_view range) const {
    return send("hisRead", requests::his_read(id, range));
  }
  awaitable<ClientResult<HGrid>> his_write(std::string_view id,
                                           std::vector<HDict> items) const {
    return send("hisWrite", requests::his_write(id, std::move(items)));
  }
  awaitable<ClientResult<HGrid>> invoke_action(std::string_view id, std::string_view action,
                                               HDict args) const {
    return send("invokeAction", requests::invoke_action(id, action, std::move(args)));
  }
  awaitable<ClientResult<HGrid>> specs(std::optional<std::string_view> lib) const {
    return send("specs", requests::specs(lib));
  }
  awaitable<ClientResult<HGrid>> spec(std::string_view qname) const {
    return send("spec", requests::spec(qname));
  }
  awaitable<ClientResult<HGrid>> load_lib(std::string_view name,
                                          std::string_view source) const {
    return send("loadLib", requests::load_lib(name, source));
  }
  awaitable<ClientResult<HGrid>> unload_lib(std::string_view name) const {
    return send("unloadLib", requests::unload_lib(name));
  }
  awaitable<ClientResult<HGrid>> export_lib(std::string_view name) const {
    return send("exportLib", requests::export_lib(name));
  }
  awaitable<ClientResult<HGrid>> validate(std::vector<HDict> entities) const {
    return send("validate", requests::validate(std::move(entities)));
  }

 private:
  // The grid is built before the coroutine starts and lives in its frame
  // until the call has finished; the op name is a literal.
  awaitable<ClientResult<HGrid>> send(const char* op, HGrid grid) const {
    co_return co_await transport.call(op, grid);
  }
};

}  // namespace pellory::client

namespace pellory {
using client::HaystackClient;
}  // namespace pellory
