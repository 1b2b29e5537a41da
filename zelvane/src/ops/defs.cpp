/*
 * Lists the namespace's defs and libs as grids. Both handlers read state->namespace_, gather
 * pointers to its entries, sort them by name and emit one row per entry. handle_defs can narrow
 * its list by a substring "filter" taken from the first request row; a blank body means no filter.
 */
#include "zelvane/ops/defs.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelvane/content.hpp"

namespace zelvane::ops::defs {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Symbol;

awaitable<HandlerResult> handle_defs(Request req, AppStatePtr state) {
  std::string_view content_type = req.header_text("Content-Type");
  std::string_view accept = req.header_text("Accept");
  // The pointers gathered below point into the namespace reached through ns, which stays in scope
  // until the answer grid is built.
  auto ns = state->namespace_.read();

  std::optional<std::string> filter;
  // A blank body skips decoding entirely. A body that fails to decode answers with a 400 error.
  if (!content::is_blank(req.body)) {
    auto grid = content::request_codec(content_type).decode_grid(req.body);
    if (!grid) {
      co_return std::unexpected(HaystackError::bad_request(
          fmt::format("failed to decode request: {}", grid.error().to_string())));
    }
    if (!grid->rows.empty()) {
      const Kind* f = grid->rows.front().get("filter");
      // A missing, non-Str or empty filter cell leaves every def listed.
      if (f != nullptr && f->str() != nullptr && !f->str()->empty()) filter = *f->str();
    }
  }

  // Rows carry the symbol the namespace keys the def by.
  std::vector<std::pair<std::string_view, const quillet::ontology::def::Def*>> keyed;
  for (const auto& [symbol, def] : ns->defs) {
    // The match is a case-sensitive substring test on the symbol: "Temp" keeps "airTemp" but not
    // "temperature".
    if (filter && std::string_view(symbol).find(*filter) == std::string_view::npos) continue;
    keyed.emplace_back(symbol, &def);
  }
  // Sorting by symbol makes the row order independent of the map's iteration order.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<HDict> rows;
  rows.reserve(keyed.size());
  for (const auto& [symbol, def] : keyed) {
    rows.push_back(HDict::from_entries({{"def", Kind(Symbol(std::string(symbol)))},
                                        {"lib", Kind(Symbol(def->lib))},
                                        {"doc", Kind(def->doc)}}));
  }
  HGrid answer(HDict(), {HCol("def"), HCol("lib"), HCol("doc")}, std::move(rows));
  co_return respond_grid(answer, accept);
}

awaitable<HandlerResult> handle_libs(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto ns = state->namespace_.read();

  std::vector<const quillet::ontology::lib::Lib*> libs;
  libs.reserve(ns->libs.size());
  for (const auto& [name, lib] : ns->libs) libs.push_back(&lib);
  // Libs are ordered by each lib's own name field, not by the map key.
  std::sort(libs.begin(), libs.end(), [](const auto* a, const auto* b) { return a->name < b->name; });

  std::vector<HDict> rows;
  rows.reserve(libs.size());
  for (const auto* lib : libs) {
    rows.push_back(
        HDict::from_entries({{"name", Kind(lib->name)}, {"version", Kind(lib->version)}}));
  }
  HGrid answer(HDict(), {HCol("name"), HCol("version")}, std::move(rows));
  co_return respond_grid(answer, accept);
}

}  // namespace zelvane::ops::defs
