/*
 * Handles invokeAction: the first request row must name an entity by an `id` Ref and an action by
 * an `action` Str. Entities in the local graph are passed to the action registry with the whole
 * row as arguments. Other ids go to the first federation connector that owns them, or get a 404 if
 * none does.
 */
#include "zelvane/ops/invoke.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "server_log.hpp"
#include "zelvane/content.hpp"

namespace zelvane::ops::invoke {

using quillet::data::HDict;
using quillet::kinds::Kind;

namespace {

auto log() { return detail::server_logger("zelvane::ops::invoke"); }

HaystackError not_found(std::string_view id) {
  return HaystackError::not_found(fmt::format("entity not found: {}", id));
}

}  // namespace

awaitable<HandlerResult> handle(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (request->rows.empty()) {
    co_return std::unexpected(HaystackError::bad_request("request grid has no rows"));
  }
  const HDict& row = request->rows.front();
  const Kind* id_val = row.get("id");
  if (id_val == nullptr || id_val->ref() == nullptr) {
    co_return std::unexpected(
        HaystackError::bad_request("request row must have an 'id' column with a Ref value"));
  }
  const Kind* action_val = row.get("action");
  if (action_val == nullptr || action_val->str() == nullptr) {
    co_return std::unexpected(
        HaystackError::bad_request("request row must have an 'action' column with a Str value"));
  }
  const std::string id = id_val->ref()->val;
  const std::string action = *action_val->str();

  if (state->graph.contains(id)) {
    auto entity = state->graph.get(id);
    // The id can pass `contains` but still fail `get`; that case is treated as not found.
    if (!entity) co_return std::unexpected(not_found(id));
    // The arguments are the full first row, including its `id` and `action` cells.
    HDict args = row;
    log()->info("invokeAction: id={} action={}", id, action);
    auto answer = state->actions.invoke(std::move(*entity), action, args);
    // An action failure is reported as a client error (400), not as a server error.
    if (!answer) co_return std::unexpected(HaystackError::bad_request(answer.error()));
    co_return respond_grid(*answer, accept);
  }

  std::shared_ptr<connector::Connector> owner;
  // Connectors are searched in federation order, skipping null entries, and the first owner wins.
  for (const auto& c : state->federation.connectors) {
    if (c && c->owns(id)) {
      owner = c;
      break;
    }
  }
  if (!owner) co_return std::unexpected(not_found(id));
  HDict args = row;
  auto remote = co_await owner->proxy_invoke_action(id, action, std::move(args));
  // Remote failures become 500s, unlike local action failures.
  if (!remote) {
    co_return std::unexpected(
        HaystackError::internal(fmt::format("federation proxy error: {}", remote.error())));
  }
  co_return respond_grid(*remote, accept);
}

}  // namespace zelvane::ops::invoke
