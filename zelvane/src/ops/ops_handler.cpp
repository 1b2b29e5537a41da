/*
 * Publishes the fixed list of operations the server supports, as a two-column name/summary grid
 * encoded in the format the Accept header asks for. The table order is the row order.
 */
#include "zelvane/ops/ops_handler.hpp"

#include "server_log.hpp"
#include "zelvane/content.hpp"

namespace zelvane::ops::ops_handler {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;

namespace {

// Names and summaries are string literals, so the table has static storage and needs no setup.
constexpr std::pair<const char*, const char*> kOps[] = {
    {"about", "Summary information for server"},
    {"ops", "Operations supported by this server"},
    {"formats", "Grid data formats supported by this server"},
    {"read", "Read entity records by id or filter"},
    {"nav", "Navigate a project for discovery"},
    {"defs", "Query the definitions namespace"},
    {"libs", "Query the library namespace"},
    {"watchSub", "Subscribe to entity changes"},
    {"watchPoll", "Poll for entity changes"},
    {"watchUnsub", "Unsubscribe from entity changes"},
    {"pointWrite", "Write a value to a writable point"},
    {"hisRead", "Read historical time-series data"},
    {"hisWrite", "Write historical time-series data"},
    {"invokeAction", "Invoke an action on an entity"},
    {"close", "Close the current session"},
    {"graph/flow", "Full graph as nodes + edges for visualization"},
    {"graph/edges", "All ref relationships as explicit edges"},
    {"graph/tree", "Recursive subtree from a root entity"},
    {"graph/neighbors", "N-hop neighborhood around an entity"},
    {"graph/path", "Shortest path between two entities"},
    {"graph/stats", "Graph metrics and statistics"},
};

}  // namespace

HGrid ops_grid() {
  HGrid g;
  g.cols = {HCol("name"), HCol("summary")};
  g.rows.reserve(std::size(kOps));
  for (const auto& [name, summary] : kOps) {
    HDict row;
    row.set("name", Kind(std::string(name)));
    row.set("summary", Kind(std::string(summary)));
    g.rows.push_back(std::move(row));
  }
  return g;
}

// Encodes directly rather than through `respond_grid`. An encoding failure is logged and answered
// with a plain-text 500.
awaitable<HandlerResult> handle(Request req, AppStatePtr /*state*/) {
  auto enc = content::encode_response_grid(ops_grid(), req.header_text("Accept"));
  if (!enc) {
    detail::server_logger("zelvane::ops::ops_handler")
        ->error("Failed to encode ops grid: {}", enc.error().to_string());
    co_return Response::text(500, "encoding error");
  }
  co_return Response::ok(enc->content_type, std::move(enc->body));
}

}  // namespace zelvane::ops::ops_handler
