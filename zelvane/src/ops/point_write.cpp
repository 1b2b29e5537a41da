/*
 * Handles pointWrite for every row that carries an `id` Ref. Rows are processed in order, and each
 * is either written locally as `curVal`/`writeLevel` updates in the graph or forwarded to the
 * first federation connector that owns the id. The first failing row ends the request, and writes
 * from earlier rows stay applied.
 */
#include "zelvane/ops/point_write.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "zelvane/content.hpp"

namespace zelvane::ops::point_write {

using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;
using quillet::kinds::Null;
using quillet::kinds::Number;

// Converts a Number level to an integer. NaN and values at or below zero give 0, huge values clamp
// to the uint32 maximum, and fractions are truncated (8.9 becomes 8). Both 0 and a clamped value
// then fail the 1..17 check in `handle`.
std::uint32_t level_from_f64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (v >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

awaitable<HandlerResult> handle(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  auto request = content::decode_request(req.body, req.header_text("Content-Type"));
  if (!request) co_return std::unexpected(std::move(request.error()));

  for (const HDict& row : request->rows) {
    const Kind* id_val = row.get("id");
    // Rows without an `id` Ref are skipped silently rather than rejected.
    if (id_val == nullptr || id_val->ref() == nullptr) continue;
    const std::string id = id_val->ref()->val;

    // A missing or non-Number `level` uses the default.
    std::uint32_t level = kDefaultLevel;
    if (const Kind* l = row.get("level"); l != nullptr && l->number() != nullptr) {
      level = level_from_f64(l->number()->val);
    }
    if (level < 1 || level > 17) {
      co_return std::unexpected(HaystackError::bad_request(
          fmt::format("level must be between 1 and 17, got {}", level)));
    }
    const Kind* val = row.get("val");

    if (!state->graph.contains(id)) {
      std::shared_ptr<connector::Connector> owner;
      for (const auto& c : state->federation.connectors) {
        if (c && c->owns(id)) {
          owner = c;
          break;
        }
      }
      if (!owner) {
        co_return std::unexpected(
            HaystackError::not_found(fmt::format("entity not found: {}", id)));
      }
      // Arguments are built before the suspension: temporaries inside a
      // co_await expression are not safe with every compiler.
      Kind to_send = val != nullptr ? *val : Kind(Null{});
      // The narrowing is lossless, because the level is already known to be 1..17.
      const auto remote_level = static_cast<std::uint8_t>(level);
      auto sent = co_await owner->proxy_point_write(id, remote_level, std::move(to_send));
      if (!sent) {
        co_return std::unexpected(
            HaystackError::internal(fmt::format("federation proxy error: {}", sent.error())));
      }
      continue;
    }

    auto entity = state->graph.get(id);
    if (!entity) {
      co_return std::unexpected(HaystackError::not_found(fmt::format("entity not found: {}", id)));
    }
    // The `writable` check comes before the null-value check, so a row without `val` still fails
    // on an entity that is not writable.
    if (!entity->has("writable")) {
      co_return std::unexpected(
          HaystackError::bad_request(fmt::format("entity '{}' is not writable", id)));
    }
    // A row without `val` changes nothing locally. Remote owners instead receive a Null.
    if (val == nullptr) continue;
    HDict changes;
    changes.set("curVal", *val);
    changes.set("writeLevel", Kind(Number(static_cast<double>(level))));
    // Value and level are applied in one update; a failure becomes a 400 with the graph's error
    // text.
    if (auto r = state->graph.update(id, std::move(changes)); !r) {
      co_return std::unexpected(
          HaystackError::bad_request(fmt::format("write failed: {}", r.error().to_string())));
    }
  }
  co_return respond_grid(HGrid(), accept);
}

}  // namespace zelvane::ops::point_write
