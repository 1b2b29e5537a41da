/*
 * Answers the nav operation. With no `navId`, it lists the graph's `site` entities; with a
 * `navId`, it lists the entities that refer to that entity. `build_nav_grid` reduces each entity
 * to its id, display name and a `navId` that a client can send back to go one level deeper.
 */
#include "zelvane/ops/nav.hpp"

#include <fmt/format.h>

#include "zelvane/content.hpp"

namespace zelvane::ops::nav {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;

// An empty list yields a grid with no columns at all. An entity without an id gets a row with no
// `id` or `navId`, so it cannot be navigated into.
HGrid build_nav_grid(std::vector<HDict> entities) {
  if (entities.empty()) return HGrid();
  HGrid g;
  g.cols = {HCol("id"), HCol("dis"), HCol("navId")};
  g.rows.reserve(entities.size());
  for (const auto& e : entities) {
    HDict row;
    if (const auto* id = e.id()) {
      row.set("id", Kind(*id));
      // `navId` is the plain id string, which `handle` accepts back as a Str.
      row.set("navId", Kind(id->val));
    }
    if (auto dis = e.dis()) row.set("dis", Kind(std::string(*dis)));
    g.rows.push_back(std::move(row));
  }
  return g;
}

awaitable<HandlerResult> handle(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");

  std::optional<std::string> nav_id;
  std::string_view body = req.body;
  // Only ASCII white space is trimmed here, so a body of spaces is treated as a request for the
  // top level.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!body.empty() && blank(body.front())) body.remove_prefix(1);
  while (!body.empty() && blank(body.back())) body.remove_suffix(1);
  if (!body.empty()) {
    auto request = content::decode_request(body, req.header_text("Content-Type"));
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!request->rows.empty()) {
      // `navId` may be a Ref or a non-empty Str. Any other kind, or an empty Str, falls back to
      // the site list.
      if (const Kind* v = request->rows.front().get("navId")) {
        if (const auto* r = v->ref()) {
          nav_id = r->val;
        } else if (const auto* s = v->str(); s != nullptr && !s->empty()) {
          nav_id = *s;
        }
      }
    }
  }

  std::vector<HDict> entities;
  if (nav_id) {
    if (!state->graph.contains(*nav_id)) {
      co_return std::unexpected(HaystackError::not_found(fmt::format("entity not found: {}", *nav_id)));
    }
    // Children are the ids that `refs_to` returns; one that `get` no longer finds is skipped
    // rather than failing the request.
    for (const auto& child : state->graph.refs_to(*nav_id)) {
      if (auto e = state->graph.get(child)) entities.push_back(std::move(*e));
    }
  } else {
    auto sites = state->graph.read_all("site", 0);
    if (!sites) {
      co_return std::unexpected(
          HaystackError::internal(fmt::format("graph error: {}", sites.error().to_string())));
    }
    entities = std::move(*sites);
  }
  co_return respond_grid(build_nav_grid(std::move(entities)), accept);
}

}  // namespace zelvane::ops::nav
