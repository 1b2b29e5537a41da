/*
 * Answers the changes op with the graph's diffs recorded after a requested version. handle decodes
 * the request grid and takes the starting version from the first row's "version" Number, using 0
 * when it is absent. It asks the graph for the changes since that version and turns each diff into
 * one row with change_row, keeping at most kMaxRows rows. The answer's meta always carries curVer.
 */
#include "zelvane/ops/changes.hpp"

#include "zelvane/content.hpp"

namespace zelvane::ops::changes {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::graph::DiffOp;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

// The op cell is "add" for Add, "update" for Update, and "remove" for any other DiffOp. The entity
// cell holds the new entity when the diff has one, otherwise the changed tags, and is left out
// when neither is present.
HDict change_row(const quillet::graph::GraphDiff& diff) {
  HDict row;
  row.set("version", Kind(Number(static_cast<double>(diff.version))));
  const char* op = diff.op == DiffOp::Add ? "add" : diff.op == DiffOp::Update ? "update" : "remove";
  row.set("op", Kind(std::string(op)));
  row.set("ref", Kind(diff.ref_val));
  row.set("ts", Kind(Number(static_cast<double>(diff.timestamp))));
  if (diff.new_) {
    row.set("entity", Kind(*diff.new_));
  } else if (diff.changed_tags) {
    row.set("entity", Kind(*diff.changed_tags));
  }
  return row;
}

awaitable<HandlerResult> handle(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));

  // With no rows, or no Number "version" cell in the first row, since stays 0.
  std::uint64_t since = 0;
  if (!request->rows.empty()) {
    if (const Kind* v = request->rows.front().get("version"); v != nullptr && v->number()) {
      since = content::count_from_f64(v->number()->val);
    }
  }

  // The current version is read before changes_since is called.
  const std::uint64_t current = state->graph.version();
  auto diffs = state->graph.changes_since(since);

  HGrid answer;
  answer.meta.set("curVer", Kind(Number(static_cast<double>(current))));
  // A refused lookup still answers as a success: the grid has no columns, and its meta holds
  // curVer and the error text under "err".
  if (!diffs) {
    answer.meta.set("err", Kind(diffs.error().to_string()));
    co_return respond_grid(answer, accept);
  }
  // With no diffs, the answer is a grid with curVer in its meta and no columns or rows.
  if (!diffs->empty()) {
    // If there are kMaxRows + 1 diffs, the first kMaxRows in the order changes_since returned are
    // kept, and the meta gains the truncated marker and maxRows.
    const bool truncated = diffs->size() > kMaxRows;
    const std::size_t n = truncated ? kMaxRows : diffs->size();
    answer.cols = {HCol("version"), HCol("op"), HCol("ref"), HCol("ts"), HCol("entity")};
    answer.rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) answer.rows.push_back(change_row((*diffs)[i]));
    if (truncated) {
      answer.meta.set("truncated", Kind(Marker{}));
      answer.meta.set("maxRows", Kind(Number(static_cast<double>(kMaxRows))));
    }
  }
  co_return respond_grid(answer, accept);
}

}  // namespace zelvane::ops::changes
