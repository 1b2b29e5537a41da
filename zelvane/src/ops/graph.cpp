/*
 * Serves graph views of the entity store: flow layouts, edge lists, subtrees, neighbourhoods,
 * shortest paths and summary stats. Each request handler reads options from the first row of the
 * decoded request grid through small cell readers, queries state->graph, then shapes the rows.
 * Flow-shaped answers go through build_flow_response, which adds layout cells and carries the edge
 * list as Zinc text in the meta. Tree and path answers go through read::build_result_grid. Refused
 * walks answer with a 400 error, and an unknown root or id answers with a 404 error.
 * count_components counts connected components with union-find over the edges.
 */
#include "zelvane/ops/graph.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "quillet/codecs/zinc.hpp"
#include "zelvane/content.hpp"
#include "zelvane/ops/read.hpp"

namespace zelvane::ops::graph {

using quillet::data::HCol;
using quillet::data::HGrid;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Number;

namespace {

constexpr std::size_t kDefaultFlowDepth = 10;
constexpr std::size_t kDefaultTreeDepth = 10;
constexpr std::size_t kDefaultHops = 1;
// posX is the node's index within its layer times 280, and posY is its layer times 200, so the
// third equip node lands at (560, 400).
constexpr double kColumnWidth = 280.0;
constexpr double kLayerHeight = 200.0;

// Matches the six characters that isspace accepts in the C locale, with no locale lookup.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The id text of an entity's Ref `id`, or the empty text.
std::string id_text(const HDict& d) {
  const HRef* r = d.id();
  return r != nullptr ? r->val : std::string();
}

// A non-empty Str cell of the row, or none.
std::optional<std::string> nonempty_str(const HDict& row, std::string_view name) {
  const Kind* v = row.get(name);
  if (v == nullptr) return std::nullopt;
  const std::string* s = v->str();
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// The id text of a Ref cell, or the text of a Str cell taken as it stands.
std::optional<std::string> id_cell(const HDict& row, std::string_view name) {
  const Kind* v = row.get(name);
  if (v == nullptr) return std::nullopt;
  if (const HRef* r = v->ref()) return r->val;
  if (const std::string* s = v->str()) return *s;
  return std::nullopt;
}

// A count from a Number cell (unit ignored), or the default.
std::size_t count_cell(const HDict& row, std::string_view name, std::size_t dflt) {
  const Kind* v = row.get(name);
  if (v == nullptr) return dflt;
  const Number* n = v->number();
  if (n == nullptr) return dflt;
  return static_cast<std::size_t>(content::count_from_f64(n->val));
}

// The id text of the first of equipRef, spaceRef, siteRef holding a Ref.
std::optional<std::string> parent_candidate(const HDict& d) {
  // The list order sets priority: an entity holding both equipRef and siteRef gets its equipRef. A
  // tag whose value is not a Ref is passed over.
  for (std::string_view tag : {"equipRef", "spaceRef", "siteRef"}) {
    const Kind* v = d.get(tag);
    if (v == nullptr) continue;
    if (const HRef* r = v->ref()) return r->val;
  }
  return std::nullopt;
}

// The first matching tag wins: site is layer 0; space, floor and wing are layer 1; equip is 2;
// point is 3. Anything else, including device, conn and weather, falls back to layer 1.
unsigned layer_of(const HDict& d) {
  if (d.has("site")) return 0;
  if (d.has("space") || d.has("floor") || d.has("wing")) return 1;
  if (d.has("equip")) return 2;
  if (d.has("point")) return 3;
  return 1;
}

// For example, source "a", tag "siteRef" and target "s" give "a:siteRef:s".
std::string edge_id(const Edge& e) { return fmt::format("{}:{}:{}", e.source, e.tag, e.target); }

// The request grid of a body, the 400 of the op shape on failure.
std::expected<HGrid, HaystackError> decode(const Request& req, std::string_view body) {
  return content::decode_request(body, req.header_text("Content-Type"));
}

// The walk's node limit (and any other graph refusal) as a 400.
HaystackError walk_error(const quillet::graph::GraphError& e) {
  return HaystackError::bad_request(e.to_string());
}

// The edges of the graph whose two ends are both among the nodes.
std::vector<Edge> edges_between(const std::vector<HDict>& nodes, std::vector<Edge> all) {
  std::unordered_set<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (const HRef* r = n.id()) ids.insert(r->val);
  }
  // An edge is kept only if both ends are ids of the given nodes; nodes without an id add nothing
  // to the set.
  std::erase_if(all, [&](const Edge& e) { return !ids.contains(e.source) || !ids.contains(e.target); });
  return all;
}

}  // namespace

// Types are tested in array order, so an entity tagged both equip and point is named "equip". An
// entity with none of these tags is named "entity".
std::string entity_type_name(const HDict& entity) {
  static constexpr std::array<std::string_view, 9> kTypes = {
      "site", "space", "floor", "wing", "equip", "point", "device", "conn", "weather"};
  for (std::string_view t : kTypes) {
    if (entity.has(t)) return std::string(t);
  }
  return "entity";
}

// Builds a node grid with layout cells and an edge grid. Each row keeps every tag of its entity
// and gains nodeType, posX, posY and nodeId, which is the id as Str. It gains parentId, also a
// Str, only when parent_candidate finds a Ref. The columns are the sorted union of all row tags.
// The edge list is Zinc-encoded into the meta "edges" cell whatever format Accept asks for.
HandlerResult build_flow_response(const std::vector<HDict>& nodes, const std::vector<Edge>& edges,
                                  std::string_view accept) {
  // No nodes means an empty grid with no edges meta.
  if (nodes.empty()) return respond_grid(HGrid(), accept);

  std::unordered_map<std::string, unsigned> layers;
  layers.reserve(nodes.size());
  // Nodes without an id all map to the empty key, so they share one layer entry, the one set by
  // the last of them.
  for (const auto& n : nodes) layers[id_text(n)] = layer_of(n);

  std::unordered_map<unsigned, std::uint64_t> counts;
  std::unordered_set<std::string> names;
  std::vector<HDict> rows;
  rows.reserve(nodes.size());
  for (const auto& n : nodes) {
    std::string id = id_text(n);
    const unsigned layer = layers[id];
    // Positions count up per layer in node order. For nodes [site S, equip A, equip B], S is at
    // (0, 0), A at (0, 400) and B at (280, 400).
    const std::uint64_t pos = counts[layer]++;
    HDict row = n;
    row.set("nodeType", Kind(entity_type_name(n)));
    row.set("posX", Kind(Number(static_cast<double>(pos) * kColumnWidth)));
    row.set("posY", Kind(Number(static_cast<double>(layer) * kLayerHeight)));
    if (auto parent = parent_candidate(n)) row.set("parentId", Kind(std::move(*parent)));
    row.set("nodeId", Kind(std::move(id)));
    // Names are gathered after the layout cells are set, so those cells get columns too.
    for (const auto& [name, val] : row) names.insert(name);
    rows.push_back(std::move(row));
  }

  HGrid edge_grid;
  edge_grid.cols = {HCol("edgeId"), HCol("source"), HCol("target"), HCol("label")};
  edge_grid.rows.reserve(edges.size());
  for (const auto& e : edges) {
    HDict r;
    r.set("edgeId", Kind(edge_id(e)));
    r.set("source", Kind(e.source));
    r.set("target", Kind(e.target));
    r.set("label", Kind(e.tag));
    edge_grid.rows.push_back(std::move(r));
  }
  auto edges_zinc = quillet::codecs::zinc::encode_grid(edge_grid);
  // A Zinc encoding failure fails the whole answer; no partial grid is sent.
  if (!edges_zinc) return std::unexpected(content::encoding_error(edges_zinc.error()));

  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<HCol> cols;
  cols.reserve(sorted.size());
  // Columns come out in alphabetical order, not in the order tags first appear.
  for (auto& n : sorted) cols.emplace_back(std::move(n));
  HDict meta;
  meta.set("edges", Kind(std::move(*edges_zinc)));
  return respond_grid(HGrid(std::move(meta), std::move(cols), std::move(rows)), accept);
}

// Uses every entity and every edge, so no edge filtering is needed.
HandlerResult build_flow_all(const AppState& state, std::string_view accept) {
  const auto nodes = state.graph.all_entities();
  const auto edges = state.graph.all_edges();
  return build_flow_response(nodes, edges, accept);
}

// Node selection has a fixed precedence: a Ref root (subtree to depth), then filter "*" (the whole
// graph), then any other filter (read_all), and otherwise all entities. A blank body selects all
// entities.
awaitable<HandlerResult> handle_flow(Request req, AppStatePtr state) {
  const std::string_view accept = req.header_text("Accept");
  std::optional<std::string> filter;
  std::optional<std::string> root;
  std::size_t depth = kDefaultFlowDepth;
  const std::string_view body = trim(req.body);
  if (!body.empty()) {
    auto request = decode(req, body);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!request->rows.empty()) {
      const HDict& first = request->rows.front();
      filter = nonempty_str(first, "filter");
      // Only a Ref root counts here. A Str root is ignored, unlike in handle_tree, which accepts
      // either through id_cell.
      if (const Kind* r = first.get("root"); r != nullptr && r->ref() != nullptr) root = r->ref()->val;
      depth = count_cell(first, "depth", kDefaultFlowDepth);
    }
  }

  std::vector<HDict> nodes;
  if (root) {
    auto sub = state->graph.subtree(*root, depth);
    if (!sub) co_return std::unexpected(walk_error(sub.error()));
    nodes.reserve(sub->size());
    // The subtree's depths are dropped; only the entities are used.
    for (auto& [entity, d] : *sub) nodes.push_back(std::move(entity));
  } else if (filter && *filter == "*") {
    co_return build_flow_all(*state, accept);
  } else if (filter) {
    auto found = state->graph.read_all(*filter, 0);
    if (!found) {
      // A filter the graph refuses answers with a 400 error here, whereas handle_edges treats the
      // same refusal as selecting nothing.
      co_return std::unexpected(
          HaystackError::bad_request(fmt::format("filter error: {}", found.error().to_string())));
    }
    nodes = std::move(*found);
  } else {
    nodes = state->graph.all_entities();
  }
  // An empty selection answers before any edges are fetched.
  if (nodes.empty()) co_return respond_grid(HGrid(), accept);
  const auto edges = edges_between(nodes, state->graph.all_edges());
  co_return build_flow_response(nodes, edges, accept);
}

// Lists edges, narrowed by two optional cells from the first request row. "filter" keeps edges
// whose source is among the selected entities, and "refType" keeps edges whose tag equals it
// exactly; when both are given, both must hold. Sources and targets come out as Refs, whereas
// build_flow_response writes them as Str.
awaitable<HandlerResult> handle_edges(Request req, AppStatePtr state) {
  const std::string_view accept = req.header_text("Accept");
  std::optional<std::string> filter;
  std::optional<std::string> ref_type;
  const std::string_view body = trim(req.body);
  if (!body.empty()) {
    auto request = decode(req, body);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!request->rows.empty()) {
      filter = nonempty_str(request->rows.front(), "filter");
      ref_type = nonempty_str(request->rows.front(), "refType");
    }
  }

  std::vector<Edge> edges = state->graph.all_edges();
  std::unordered_set<std::string> sources;
  if (filter) {
    // A filter the graph refuses selects no source.
    std::vector<HDict> selected;
    if (*filter == "*") {
      selected = state->graph.all_entities();
    } else if (auto found = state->graph.read_all(*filter, 0)) {
      selected = std::move(*found);
    }
    for (const auto& e : selected) {
      if (const HRef* r = e.id()) sources.insert(r->val);
    }
  }
  std::erase_if(edges, [&](const Edge& e) {
    // With a filter that selects nothing, every edge is removed and the answer is an empty grid.
    return (filter && !sources.contains(e.source)) || (ref_type && e.tag != *ref_type);
  });
  if (edges.empty()) co_return respond_grid(HGrid(), accept);

  HGrid grid;
  grid.cols = {HCol("id"), HCol("source"), HCol("target"), HCol("refTag")};
  grid.rows.reserve(edges.size());
  for (const auto& e : edges) {
    HDict r;
    r.set("id", Kind(edge_id(e)));
    r.set("source", Kind(HRef(e.source)));
    r.set("target", Kind(HRef(e.target)));
    r.set("refTag", Kind(e.tag));
    grid.rows.push_back(std::move(r));
  }
  co_return respond_grid(grid, accept);
}

// Maps each entity id to its parent_candidate, but only when that parent is itself in the subtree.
// The root's parent outside the walk is therefore left out, and entities without an id are
// skipped.
std::unordered_map<std::string, std::string> build_parent_map(
    const std::vector<std::pair<HDict, std::size_t>>& subtree) {
  std::unordered_set<std::string> ids;
  ids.reserve(subtree.size());
  for (const auto& [e, d] : subtree) {
    if (const HRef* r = e.id()) ids.insert(r->val);
  }
  std::unordered_map<std::string, std::string> parents;
  for (const auto& [e, d] : subtree) {
    const HRef* r = e.id();
    if (r == nullptr) continue;
    auto candidate = parent_candidate(e);
    if (candidate && ids.contains(*candidate)) parents[r->val] = std::move(*candidate);
  }
  return parents;
}

// Requires a body with a root cell, given as Ref or Str. maxDepth defaults to 10. Each row is the
// entity plus depth, parentId (a Ref) when the parent is in the subtree, and navId (its id as
// Str).
awaitable<HandlerResult> handle_tree(Request req, AppStatePtr state) {
  const std::string_view accept = req.header_text("Accept");
  auto request = decode(req, req.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (request->rows.empty()) co_return std::unexpected(HaystackError::bad_request("request grid has no rows"));
  const HDict& first = request->rows.front();
  auto root = id_cell(first, "root");
  if (!root) co_return std::unexpected(HaystackError::bad_request("'root' Ref is required"));
  const std::size_t max_depth = count_cell(first, "maxDepth", kDefaultTreeDepth);

  // An unknown root is checked up front, so it answers with a 404 error rather than whatever
  // subtree would report.
  if (!state->graph.contains(*root)) {
    co_return std::unexpected(HaystackError::not_found(fmt::format("root entity not found: {}", *root)));
  }
  auto sub = state->graph.subtree(*root, max_depth);
  if (!sub) co_return std::unexpected(walk_error(sub.error()));
  if (sub->empty()) co_return respond_grid(HGrid(), accept);

  const auto parents = build_parent_map(*sub);
  std::vector<HDict> rows;
  rows.reserve(sub->size());
  for (auto& [entity, depth] : *sub) {
    // The id is read before the entity is moved into the row.
    std::string id = id_text(entity);
    HDict row = std::move(entity);
    row.set("depth", Kind(Number(static_cast<double>(depth))));
    if (auto p = parents.find(id); p != parents.end()) row.set("parentId", Kind(HRef(p->second)));
    row.set("navId", Kind(std::move(id)));
    rows.push_back(std::move(row));
  }
  co_return respond_grid(read::build_result_grid(std::move(rows)), accept);
}

// Needs an id cell, given as Ref or Str; hops defaults to 1. refTypes is a comma-separated Str
// whose names are trimmed and deduplicated in first-seen order, so "equipRef, siteRef,equipRef"
// gives ["equipRef", "siteRef"]. An empty segment, as in "a,,b", is kept as an empty name. A
// missing or empty refTypes passes no list to neighbors.
awaitable<HandlerResult> handle_neighbors(Request req, AppStatePtr state) {
  const std::string_view accept = req.header_text("Accept");
  auto request = decode(req, req.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (request->rows.empty()) co_return std::unexpected(HaystackError::bad_request("request grid has no rows"));
  const HDict& first = request->rows.front();
  auto id = id_cell(first, "id");
  if (!id) co_return std::unexpected(HaystackError::bad_request("'id' Ref is required"));
  const std::size_t hops = count_cell(first, "hops", kDefaultHops);

  std::optional<std::vector<std::string>> ref_types;
  if (auto list = nonempty_str(first, "refTypes")) {
    // Only membership counts, so each name is kept once.
    ref_types.emplace();
    std::unordered_set<std::string_view> seen;
    std::string_view rest = *list;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view name = trim(rest.substr(0, comma));
      // seen holds views into *list, which outlives the loop.
      if (seen.insert(name).second) ref_types->emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  if (!state->graph.contains(*id)) {
    co_return std::unexpected(HaystackError::not_found(fmt::format("entity not found: {}", *id)));
  }
  const auto [nodes, edges] = state->graph.neighbors(*id, hops, ref_types);
  co_return build_flow_response(nodes, edges, accept);
}

awaitable<HandlerResult> handle_path(Request req, AppStatePtr state) {
  const std::string_view accept = req.header_text("Accept");
  auto request = decode(req, req.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (request->rows.empty()) co_return std::unexpected(HaystackError::bad_request("request grid has no rows"));
  const HDict& first = request->rows.front();
  auto from = id_cell(first, "from");
  if (!from) co_return std::unexpected(HaystackError::bad_request("'from' Ref is required"));
  auto to = id_cell(first, "to");
  if (!to) co_return std::unexpected(HaystackError::bad_request("'to' Ref is required"));

  // No existence check is made on either end; an empty path answers with an empty grid.
  const auto path = state->graph.shortest_path(*from, *to);
  if (path.empty()) co_return respond_grid(HGrid(), accept);
  std::vector<HDict> rows;
  rows.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    HDict row;
    // A step the graph can no longer return is given as a row holding just its id. pathIndex
    // counts from 0 at the from end.
    if (auto e = state->graph.get(path[i])) {
      row = std::move(*e);
    } else {
      row.set("id", Kind(HRef(path[i])));
    }
    row.set("pathIndex", Kind(Number(static_cast<double>(i))));
    rows.push_back(std::move(row));
  }
  co_return respond_grid(read::build_result_grid(std::move(rows)), accept);
}

// The first loop finds the root, and the second points every node on the way straight at it. With
// parent [0, 0, 1], find_root(2) returns 0 and sets parent[2] to 0.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t pos) {
  std::size_t root = pos;
  while (parent[root] != root) root = parent[root];
  while (parent[pos] != root) {
    const std::size_t next = parent[pos];
    parent[pos] = root;
    pos = next;
  }
  return root;
}

// Each entity starts as its own set, and each edge whose two ends are both entity ids merges their
// sets. The result is the number of distinct roots. Three entities and one edge a-b give 2.
// Entities without an id stay alone. With duplicate ids, position holds the last index, so the
// earlier duplicates stay alone.
std::size_t count_components(const std::vector<HDict>& entities, const std::vector<Edge>& edges) {
  if (entities.empty()) return 0;
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(entities.size());
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (const HRef* r = entities[i].id()) position[r->val] = i;
  }
  std::vector<std::size_t> parent(entities.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  std::vector<std::size_t> rank(entities.size(), 0);
  // With no ids at all, each entity is its own component.
  if (!position.empty()) {
    for (const auto& e : edges) {
      const auto s = position.find(e.source);
      const auto t = position.find(e.target);
      if (s == position.end() || t == position.end()) continue;
      const std::size_t rs = find_root(parent, s->second);
      const std::size_t rt = find_root(parent, t->second);
      if (rs == rt) continue;
      // Union by rank hangs the lower-rank root under the higher one. On a tie, rt goes under rs
      // and rs's rank grows by one.
      if (rank[rs] < rank[rt]) {
        parent[rs] = rt;
      } else if (rank[rs] > rank[rt]) {
        parent[rt] = rs;
      } else {
        parent[rt] = rs;
        ++rank[rs];
      }
    }
  }
  std::unordered_set<std::size_t> roots;
  for (std::size_t i = 0; i < entities.size(); ++i) roots.insert(find_root(parent, i));
  return roots.size();
}

// Ignores the request and always answers in Zinc, whatever the Accept header says. Rows are
// totalEntities, totalEdges and connectedComponents, then one entityType row per type name and one
// refType row per edge tag, each group in descending count.
awaitable<HandlerResult> handle_stats(Request, AppStatePtr state) {
  const auto entities = state->graph.all_entities();
  const auto edges = state->graph.all_edges();

  // Counts in first-seen order, so that ties keep a stable order.
  auto tally = [](auto&& names) {
    std::vector<std::pair<std::string, std::size_t>> counts;
    std::unordered_map<std::string, std::size_t> slot;
    for (std::string name : names) {
      // try_emplace copies the key before name is moved into counts, so the map and the vector
      // each hold their own text.
      auto [it, added] = slot.try_emplace(name, counts.size());
      if (added) counts.emplace_back(std::move(name), 0);
      ++counts[it->second].second;
    }
    // With the stable sort, equal counts keep first-seen order, so the tags [b, a, b, a] give b
    // then a, both with count 2.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return counts;
  };
  std::vector<std::string> types;
  types.reserve(entities.size());
  for (const auto& e : entities) types.push_back(entity_type_name(e));
  std::vector<std::string> tags;
  tags.reserve(edges.size());
  for (const auto& e : edges) tags.push_back(e.tag);

  HGrid grid;
  grid.cols = {HCol("metric"), HCol("value"), HCol("detail")};
  // Rows added with a null detail have no detail cell.
  auto add = [&](std::string_view metric, std::size_t value, const std::string* detail) {
    HDict r;
    r.set("metric", Kind(metric));
    r.set("value", Kind(Number(static_cast<double>(value))));
    if (detail != nullptr) r.set("detail", Kind(*detail));
    grid.rows.push_back(std::move(r));
  };
  add("totalEntities", entities.size(), nullptr);
  add("totalEdges", edges.size(), nullptr);
  add("connectedComponents", count_components(entities, edges), nullptr);
  for (const auto& [name, n] : tally(std::move(types))) add("entityType", n, &name);
  for (const auto& [name, n] : tally(std::move(tags))) add("refType", n, &name);
  co_return respond_grid(grid, content::kZinc);
}

}  // namespace zelvane::ops::graph
