/*
 * Handles watch subscribe, poll and unsubscribe. Each handler decodes the request and acts for the
 * requesting user on a watch named by the meta's watchId. sub creates a watch, or adds ids to an
 * existing one, and answers with the current entities: from the graph, or else from the cache of
 * the first connector that owns the id, which is also told to watch it remotely. poll answers with
 * what the watch table reports as changed. unsub removes ids, releasing their connectors' remote
 * watches, or removes the whole watch.
 */
#include "zelvane/ops/watch.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelvane/content.hpp"
#include "zelvane/ops/read.hpp"

namespace zelvane::ops::watch {

using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;

namespace {

// The id texts of the rows' Ref `id` cells, in row order, duplicates kept.
std::vector<std::string> id_list(const HGrid& request) {
  std::vector<std::string> ids;
  for (const auto& row : request.rows) {
    const Kind* id = row.get("id");
    if (id != nullptr && id->ref() != nullptr) ids.push_back(id->ref()->val);
  }
  return ids;
}

// The meta's `watchId` when it is a Str.
const std::string* watch_id_of(const HGrid& request) {
  const Kind* w = request.meta.get("watchId");
  return w != nullptr ? w->str() : nullptr;
}

HaystackError watch_not_found(std::string_view id) {
  return HaystackError::not_found(fmt::format("watch not found: {}", id));
}

}  // namespace

awaitable<HandlerResult> handle_sub(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));
  const std::string user(req.username());

  std::vector<std::string> ids = id_list(*request);
  // At least one Ref id is required, for both a new and an existing watch.
  if (ids.empty()) {
    co_return std::unexpected(
        HaystackError::bad_request("request must have 'id' column with Ref values"));
  }

  std::string watch_id;
  if (const std::string* given = watch_id_of(*request)) {
    auto added = state->watches.add_ids(*given, user, ids);
    if (!added) {
      // A limit refuses a watch that exists: say which limit, not "not found".
      if (added.error().kind == ws::AddIdsRefusal::Kind::Limit) {
        co_return std::unexpected(HaystackError::bad_request(std::move(added.error().message)));
      }
      co_return std::unexpected(watch_not_found(*given));
    }
    watch_id = *given;
  } else {
    // A new watch is created with the graph's current version; its id comes back from the table.
    auto made = state->watches.subscribe(user, ids, state->graph.version());
    if (!made) co_return std::unexpected(HaystackError::bad_request(made.error()));
    watch_id = std::move(*made);
  }

  std::vector<HDict> rows;
  for (const auto& id : ids) {
    if (auto entity = state->graph.get(id)) {
      rows.push_back(std::move(*entity));
      continue;
    }
    // Only the first connector that owns the id is used. Its remote watch is added even when it
    // has no cached copy, and an id no connector owns gets no row.
    for (const auto& conn : state->federation.connectors) {
      if (!conn || !conn->owns(id)) continue;
      if (auto cached = conn->get_cached_entity(id)) rows.push_back(*cached);
      conn->add_remote_watch(id);
      break;
    }
  }

  // Rows follow the request's id order, and a duplicated id gives a duplicated row.
  HGrid answer = read::build_result_grid(std::move(rows));
  answer.meta.set("watchId", Kind(watch_id));
  co_return respond_grid(answer, accept);
}

awaitable<HandlerResult> handle_poll(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));
  const std::string user(req.username());

  const std::string* watch_id = watch_id_of(*request);
  if (watch_id == nullptr) {
    co_return std::unexpected(HaystackError::bad_request("request meta must have 'watchId'"));
  }
  // A failure means no watch of that id exists for this user.
  auto changed = state->watches.poll(*watch_id, user, state->graph);
  if (!changed) co_return std::unexpected(watch_not_found(*watch_id));
  co_return respond_grid(read::build_result_grid(std::move(*changed)), accept);
}

awaitable<HandlerResult> handle_unsub(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));
  const std::string user(req.username());

  const std::string* watch_id = watch_id_of(*request);
  if (watch_id == nullptr) {
    co_return std::unexpected(HaystackError::bad_request("request meta must have 'watchId'"));
  }
  std::vector<std::string> ids = id_list(*request);
  // With ids, only those are removed; without ids, the whole watch goes.
  if (!ids.empty()) {
    if (!state->watches.remove_ids(*watch_id, user, ids)) {
      co_return std::unexpected(watch_not_found(*watch_id));
    }
    for (const auto& id : ids) {
      for (const auto& conn : state->federation.connectors) {
        if (conn && conn->owns(id)) {
          conn->remove_remote_watch(id);
          break;
        }
      }
    }
  } else if (!state->watches.unsubscribe(*watch_id, user)) {
    co_return std::unexpected(watch_not_found(*watch_id));
  }
  // Success is answered with an empty grid.
  co_return respond_grid(HGrid(), accept);
}

}  // namespace zelvane::ops::watch
