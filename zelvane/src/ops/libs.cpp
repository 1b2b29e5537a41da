/*
 * Serves the library operations over the shared xeto namespace: listing specs, describing one
 * spec, loading, unloading and exporting a library, and validating entities. Each handler decodes
 * the request grid with `decode` (the codec chosen by Content-Type), usually takes its first row
 * through `first_row` and `required_str`, and answers with a small grid. The namespace is reached
 * through `namespace_.read()` for queries and `namespace_.write()` for loading and unloading. Spec
 * rows share one column layout built by `spec_cols` and `spec_entries`.
 */
#include "zelvane/ops/libs.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillet/xeto/spec.hpp"
#include "zelvane/content.hpp"

namespace zelvane::ops::libs {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::xeto::spec::Spec;

namespace {

// The request grid by its Content-Type (Zinc when unknown).
std::expected<HGrid, HaystackError> decode(const Request& req) {
  // Unlike `content::decode_request`, this reports a decode failure as a 400 carrying the codec's
  // own error text.
  auto grid = content::request_codec(req.header_text("Content-Type")).decode_grid(req.body);
  if (!grid) {
    return std::unexpected(
        HaystackError::bad_request(fmt::format("decode error: {}", grid.error().to_string())));
  }
  return std::move(*grid);
}

// The first row's Str cell `name`, or the 400 "{name} column required".
std::expected<std::string, HaystackError> required_str(const HDict& row, std::string_view name) {
  const Kind* k = row.get(name);
  if (k == nullptr || k->str() == nullptr) {
    return std::unexpected(HaystackError::bad_request(fmt::format("{} column required", name)));
  }
  return *k->str();
}

// The decoded request's first row, or the 400 of an empty grid.
std::expected<HDict, HaystackError> first_row(const Request& req) {
  auto grid = decode(req);
  if (!grid) return std::unexpected(std::move(grid.error()));
  if (grid->rows.empty()) return std::unexpected(HaystackError::bad_request("request grid has no rows"));
  return std::move(grid->rows.front());
}

std::vector<HCol> spec_cols() {
  return {HCol("qname"), HCol("name"), HCol("lib"), HCol("base"), HCol("doc"), HCol("abstract")};
}

// `base` is left out when the spec has none, and `abstract` is a Marker present only for abstract
// specs. The capacity of 7 leaves room for the `slots` cell that `handle_spec` appends.
std::vector<HDict::Entry> spec_entries(const Spec& s) {
  std::vector<HDict::Entry> e;
  e.reserve(7);
  e.emplace_back("qname", Kind(s.qname));
  e.emplace_back("name", Kind(s.name));
  e.emplace_back("lib", Kind(s.lib));
  if (s.base) e.emplace_back("base", Kind(*s.base));
  e.emplace_back("doc", Kind(s.doc));
  if (s.is_abstract) e.emplace_back("abstract", Kind(Marker{}));
  return e;
}

// Joins the parts with bare commas, so names that contain commas cannot be told apart. An empty
// list gives an empty string.
std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); }

// Builds a grid with empty meta and exactly one row.
HGrid one_row(std::vector<HCol> cols, std::vector<HDict::Entry> entries) {
  std::vector<HDict> rows;
  rows.push_back(HDict::from_entries(std::move(entries)));
  return HGrid(HDict(), std::move(cols), std::move(rows));
}

}  // namespace

awaitable<HandlerResult> handle_specs(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto ns = state->namespace_.read();

  std::optional<std::string> lib;
  // A blank body lists every spec. A `lib` cell filters only when it is a non-empty Str; otherwise
  // it is ignored, not rejected.
  if (!content::is_blank(req.body)) {
    auto grid = decode(req);
    if (!grid) co_return std::unexpected(std::move(grid.error()));
    if (!grid->rows.empty()) {
      const Kind* l = grid->rows.front().get("lib");
      if (l != nullptr && l->str() != nullptr && !l->str()->empty()) lib = *l->str();
    }
  }

  auto specs = lib ? ns->specs(std::string_view(*lib)) : ns->specs();
  // Sorting by qname gives the same order on every call, whatever order the namespace returns.
  std::sort(specs.begin(), specs.end(), [](const Spec* a, const Spec* b) { return a->qname < b->qname; });
  std::vector<HDict> rows;
  rows.reserve(specs.size());
  for (const Spec* s : specs) rows.push_back(HDict::from_entries(spec_entries(*s)));
  HGrid answer(HDict(), spec_cols(), std::move(rows));
  co_return respond_grid(answer, accept);
}

awaitable<HandlerResult> handle_spec(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto row = first_row(req);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto qname = required_str(*row, "qname");
  if (!qname) co_return std::unexpected(std::move(qname.error()));

  auto ns = state->namespace_.read();
  const Spec* spec = ns->get_spec(*qname);
  // An unknown spec is a 400, not a 404.
  if (spec == nullptr) {
    co_return std::unexpected(HaystackError::bad_request(fmt::format("spec '{}' not found", *qname)));
  }
  std::vector<std::string> slot_names;
  slot_names.reserve(spec->slots.size());
  for (const auto& slot : spec->slots) slot_names.push_back(slot.name);
  auto entries = spec_entries(*spec);
  // Slot names are kept in the order the spec stores them and joined by commas, after the shared
  // spec columns.
  entries.emplace_back("slots", Kind(join(slot_names)));
  auto cols = spec_cols();
  cols.emplace_back("slots");
  HGrid answer = one_row(std::move(cols), std::move(entries));
  co_return respond_grid(answer, accept);
}

awaitable<HandlerResult> handle_load_lib(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto row = first_row(req);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto name = required_str(*row, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto source = required_str(*row, "source");
  if (!source) co_return std::unexpected(std::move(source.error()));

  auto ns = state->namespace_.write();
  // The `specs` cell of the answer lists the names that `load_xeto_str` returns, comma-joined. A
  // load error becomes a 400 carrying the namespace's error text.
  auto loaded = ns->load_xeto_str(*source, *name);
  if (!loaded) {
    co_return std::unexpected(
        HaystackError::bad_request(fmt::format("load error: {}", loaded.error().to_string())));
  }
  HGrid answer = one_row({HCol("loaded"), HCol("specs")},
                         {{"loaded", Kind(*name)}, {"specs", Kind(join(*loaded))}});
  co_return respond_grid(answer, accept);
}

awaitable<HandlerResult> handle_unload_lib(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto row = first_row(req);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto name = required_str(*row, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));

  auto ns = state->namespace_.write();
  auto done = ns->unload_lib(*name);
  if (!done) co_return std::unexpected(HaystackError::bad_request(done.error()));
  HGrid answer = one_row({HCol("unloaded")}, {{"unloaded", Kind(*name)}});
  co_return respond_grid(answer, accept);
}

awaitable<HandlerResult> handle_export_lib(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto row = first_row(req);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto name = required_str(*row, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));

  auto ns = state->namespace_.read();
  auto text = ns->export_lib_xeto(*name);
  if (!text) co_return std::unexpected(HaystackError::bad_request(text.error()));
  HGrid answer = one_row({HCol("name"), HCol("source")},
                         {{"name", Kind(*name)}, {"source", Kind(std::move(*text))}});
  co_return respond_grid(answer, accept);
}

// Every request row is validated. An empty grid with the three issue columns means no issues were
// found.
awaitable<HandlerResult> handle_validate(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = decode(req);
  if (!request) co_return std::unexpected(std::move(request.error()));

  auto ns = state->namespace_.read();
  std::vector<HDict> rows;
  for (const auto& entity : request->rows) {
    for (auto& issue : ns->validate_entity(entity)) {
      std::vector<HDict::Entry> e;
      // The `entity` cell is present only for issues that carry an entity id.
      if (issue.entity_id) e.emplace_back("entity", Kind(std::move(*issue.entity_id)));
      e.emplace_back("issueType", Kind(std::move(issue.issue_type)));
      e.emplace_back("detail", Kind(std::move(issue.detail)));
      rows.push_back(HDict::from_entries(std::move(e)));
    }
  }
  HGrid answer(HDict(), {HCol("entity"), HCol("issueType"), HCol("detail")}, std::move(rows));
  co_return respond_grid(answer, accept);
}

}  // namespace zelvane::ops::libs
