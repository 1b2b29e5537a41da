// The federation: construction from the federation file, the queries that
// span every connector's cache, and the syncs of all or one connector.
#include "zelvane/federation.hpp"

#include <fmt/format.h>

#include "quillet/filter/parser.hpp"
#include "toml_read.hpp"

namespace zelvane::federation {

// Connectors are added in the order the parsed file yields them. The first config that fails
// validation aborts the whole load with its message.
std::expected<Federation, std::string> Federation::from_toml_str(std::string_view text) {
  auto file = connector::parse_federation_toml(text);
  if (!file) return std::unexpected(fmt::format("invalid federation TOML: {}", file.error()));
  Federation fed;
  for (auto& [key, config] : file->connectors) {
    auto added = fed.add(std::move(config));
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return fed;
}

std::expected<Federation, std::string> Federation::from_toml_file(std::string_view path) {
  auto text = toml_read::read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_toml_str(*text);
}

// Validation runs before anything is stored, so a rejected config leaves the connector list
// unchanged.
std::expected<void, std::string> Federation::add(ConnectorConfig config) {
  if (auto ok = config.validate(); !ok) return std::unexpected(std::move(ok.error()));
  connectors.push_back(std::make_shared<Connector>(std::move(config)));
  return {};
}

// Concatenates each connector's cache in connector order; ids are not deduplicated across
// connectors.
std::vector<EntityHandle> Federation::all_cached_entities() const {
  std::vector<EntityHandle> out;
  for (const auto& c : connectors) {
    auto part = c->cached_entities();
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

// The filter is parsed once and its tree is shared by every connector. A limit of 0 means no
// bound.
std::expected<std::vector<EntityHandle>, std::string> Federation::filter_cached_entities(
    std::string_view filter, uint64_t limit) const {
  auto node = quillet::filter::parse_filter(filter);
  if (!node) return std::unexpected(fmt::format("filter error: {}", node.error().to_string()));
  const uint64_t bound = limit == 0 ? UINT64_MAX : limit;
  std::vector<EntityHandle> out;
  for (const auto& c : connectors) {
    if (out.size() >= bound) break;
    // Each connector is asked only for the slots still left, so with a limit of 10 and 7 found so
    // far, the next gets 3.
    auto part = c->filter_cached_with_ast(*node, bound - out.size());
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

// Returns the found entities and the ids not found. Each id goes to the first connector that owns
// it, and ids with no owner are reported missing before any lookup.
std::pair<std::vector<EntityHandle>, std::vector<std::string>> Federation::batch_read_by_id(
    std::vector<std::string> ids) const {
  std::pair<std::vector<EntityHandle>, std::vector<std::string>> out;
  // One group per owning connector, by position; visited in connector order.
  std::vector<std::vector<std::string>> groups(connectors.size());
  for (std::string& id : ids) {
    bool owned = false;
    for (size_t i = 0; i < connectors.size(); ++i) {
      if (connectors[i]->owns(id)) {
        // Moves the id out of the argument, which is why ids is taken by value.
        groups[i].push_back(std::move(id));
        owned = true;
        break;
      }
    }
    if (!owned) out.second.push_back(std::move(id));
  }
  // Each connector with work gets one batch lookup. Results are appended in connector order, not
  // in the order the ids were given.
  for (size_t i = 0; i < connectors.size(); ++i) {
    if (groups[i].empty()) continue;
    auto [found, missing] = connectors[i]->batch_get_cached(groups[i]);
    out.first.insert(out.first.end(), std::make_move_iterator(found.begin()),
                     std::make_move_iterator(found.end()));
    out.second.insert(out.second.end(), std::make_move_iterator(missing.begin()),
                      std::make_move_iterator(missing.end()));
  }
  return out;
}

// One name and entity count pair per connector, in connector order.
std::vector<std::pair<std::string, size_t>> Federation::status() const {
  std::vector<std::pair<std::string, size_t>> out;
  out.reserve(connectors.size());
  for (const auto& c : connectors) out.emplace_back(c->config.name, c->entity_count());
  return out;
}

// Syncs run one after another, each awaited before the next starts, so a slow connector delays the
// rest.
awaitable<std::vector<std::pair<std::string, SyncResult>>> Federation::sync_all() const {
  std::vector<std::pair<std::string, SyncResult>> out;
  // Copies of the handles: the connectors stay alive across the awaits.
  const std::vector<std::shared_ptr<Connector>> list = connectors;
  for (const auto& c : list) {
    std::string name = c->config.name;
    SyncResult r = co_await c->sync();
    out.emplace_back(std::move(name), std::move(r));
  }
  co_return out;
}

awaitable<SyncResult> Federation::sync_one(std::string name) const {
  for (const auto& c : connectors) {
    if (c->config.name == name) {
      // Holds a reference so the connector outlives the await even if the list changes meanwhile.
      std::shared_ptr<Connector> held = c;
      co_return co_await held->sync();
    }
  }
  // The name is matched exactly; an unknown name is reported as a sync error, not thrown.
  co_return std::unexpected(fmt::format("connector not found: {}", name));
}

// Starts one sync task per connector on the executor and returns their futures in connector order.
std::vector<std::future<void>> Federation::start_background_sync(
    boost::asio::any_io_executor executor) const {
  std::vector<std::future<void>> out;
  out.reserve(connectors.size());
  for (const auto& c : connectors) out.push_back(connector::spawn_sync_task(c, executor));
  return out;
}

}  // namespace zelvane::federation
