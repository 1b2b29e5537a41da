// The federation: the server's connectors to remote Haystack servers, in a
// fixed order that every query, the status list and the sync of all follow.
// The owner of an id is the first connector in that order whose cache holds
// it. The federation keeps no lock, cache or log of its own: the list changes
// only before the federation is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvane/connector.hpp"

namespace zelvane::federation {

using boost::asio::awaitable;
using connector::Connector;
using connector::ConnectorConfig;
using connector::EntityHandle;
using connector::SyncResult;

class Federation {
 public:
  std::vector<std::shared_ptr<Connector>> connectors;

  Federation() = default;

  // "invalid federation TOML: {}" for text that is not TOML or does not hold
  // the `connectors` table; otherwise the first message of `add`.
  static std::expected<Federation, std::string> from_toml_str(std::string_view text);
  // "failed to read {path}: {reason}", or as `from_toml_str`.
  static std::expected<Federation, std::string> from_toml_file(std::string_view path);

  // Validates the config and appends a connector built from it.
  std::expected<void, std::string> add(ConnectorConfig config);

  std::vector<EntityHandle> all_cached_entities() const;
  // "filter error: {}" when the filter does not parse; limit 0 = no limit.
  std::expected<std::vector<EntityHandle>, std::string> filter_cached_entities(
      std::string_view filter, uint64_t limit) const;
  // (found, missing): ids no connector owns come first among the missing.
  std::pair<std::vector<EntityHandle>, std::vector<std::string>> batch_read_by_id(
      std::vector<std::string> ids) const;
  std::vector<std::pair<std::string, size_t>> status() const;

  awaitable<std::vector<std::pair<std::string, SyncResult>>> sync_all() const;
  // "connector not found: {}" when no connector has exactly that name.
  awaitable<SyncResult> sync_one(std::string name) const;
  // One background sync task per connector, on `executor`.
  std::vector<std::future<void>> start_background_sync(
      boost::asio::any_io_executor executor) const;
};

}  // namespace zelvane::federation
