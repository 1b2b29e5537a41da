/*
 * Builds the request grids sent with each server operation; each builder packs its arguments into
 * grid metadata, columns and rows. Most operations use one row whose tags match the declared
 * columns. Id arguments become refs and text arguments become strings, while numbers become Number
 * values. Watch, history-write and validate grids carry ids or entities as rows, or keys in the
 * metadata. ensure_crypto_provider prepares the TLS library before any connection is made.
 */
#include "pellory/client.hpp"

#include <algorithm>
#include <set>

#include <openssl/ssl.h>

namespace pellory::client {

using quillet::data::HCol;
using quillet::kinds::HRef;
using quillet::kinds::Number;

void ensure_crypto_provider() {
  // OpenSSL 3 initialises its default provider and the TLS library once per
  // process under its own lock; repeated or concurrent calls are no-ops.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

namespace requests {
namespace {

// Keeps the given order, which becomes the grid's column order.
std::vector<HCol> cols_of(std::initializer_list<const char*> names) {
  std::vector<HCol> cols;
  cols.reserve(names.size());
  for (const char* n : names) cols.emplace_back(n);
  return cols;
}

Kind id_ref(std::string_view id) { return Kind(HRef(std::string(id))); }
Kind str(std::string_view s) { return Kind(std::string(s)); }

// One row per id, each holding only an "id" ref; an empty span gives a grid with the column and no
// rows.
std::vector<HDict> id_rows(std::span<const std::string> ids) {
  std::vector<HDict> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    HDict row;
    row.set("id", id_ref(id));
    rows.push_back(std::move(row));
  }
  return rows;
}

// One column, one row holding the tag only when the value is given.
HGrid optional_single(const char* col, std::optional<std::string_view> val) {
  // The column is always declared and there is always exactly one row. Example: nav(std::nullopt)
  // gives column navId with one empty row.
  HDict row;
  if (val) row.set(col, str(*val));
  std::vector<HDict> rows;
  rows.push_back(std::move(row));
  return HGrid(HDict(), cols_of({col}), std::move(rows));
}

HGrid single_row(std::vector<HCol> cols, HDict row) {
  std::vector<HDict> rows;
  rows.push_back(std::move(row));
  return HGrid(HDict(), std::move(cols), std::move(rows));
}

}  // namespace

HGrid empty() { return HGrid(); }

HGrid read(std::string_view filter, std::optional<uint64_t> limit) {
  HDict row;
  row.set("filter", str(filter));
  // The limit becomes a floating-point Number, and the "limit" column is declared only when a
  // limit is given, matching the row.
  if (limit) row.set("limit", Kind(Number(static_cast<double>(*limit))));
  return single_row(limit ? cols_of({"filter", "limit"}) : cols_of({"filter"}), std::move(row));
}

HGrid read_by_ids(std::span<const std::string> ids) {
  return HGrid(HDict(), cols_of({"id"}), id_rows(ids));
}

HGrid nav(std::optional<std::string_view> nav_id) { return optional_single("navId", nav_id); }
HGrid defs(std::optional<std::string_view> filter) { return optional_single("filter", filter); }
HGrid specs(std::optional<std::string_view> lib) { return optional_single("lib", lib); }

HGrid watch_sub(std::span<const std::string> ids, std::optional<std::string_view> lease) {
  HDict meta;
  if (lease) meta.set("lease", str(*lease));
  return HGrid(std::move(meta), cols_of({"id"}), id_rows(ids));
}

HGrid watch_poll(std::string_view watch_id) {
  HDict meta;
  meta.set("watchId", str(watch_id));
  // Only metadata is sent: no columns and no rows.
  return HGrid(std::move(meta), {}, {});
}

HGrid watch_unsub(std::string_view watch_id, std::span<const std::string> ids) {
  HDict meta;
  meta.set("watchId", str(watch_id));
  return HGrid(std::move(meta), cols_of({"id"}), id_rows(ids));
}

HGrid point_write(std::string_view id, uint8_t level, Kind val) {
  HDict row;
  row.set("id", id_ref(id));
  row.set("level", Kind(Number(static_cast<double>(level))));
  row.set("val", std::move(val));
  return single_row(cols_of({"id", "level", "val"}), std::move(row));
}

HGrid his_read(std::string_view id, std::string_view range) {
  HDict row;
  row.set("id", id_ref(id));
  row.set("range", str(range));
  return single_row(cols_of({"id", "range"}), std::move(row));
}

HGrid his_write(std::string_view id, std::vector<HDict> items) {
  HDict meta;
  meta.set("id", id_ref(id));
  // The items are used as rows unchanged. The columns are always ts and val, whatever tags the
  // items hold.
  return HGrid(std::move(meta), cols_of({"ts", "val"}), std::move(items));
}

HGrid invoke_action(std::string_view id, std::string_view action, HDict args) {
  // The arguments come first, so an argument named id or action is overwritten by the real target
  // and action name.
  HDict row = std::move(args);
  row.set("id", id_ref(id));
  row.set("action", str(action));
  std::vector<HCol> cols = cols_of({"id", "action"});
  // Every other argument name becomes a column after id and action, in the dict's iteration order.
  for (const auto& [name, val] : row) {
    (void)val;
    if (name != "id" && name != "action") cols.emplace_back(std::string(name));
  }
  return single_row(std::move(cols), std::move(row));
}

HGrid spec(std::string_view qname) {
  HDict row;
  row.set("qname", str(qname));
  return single_row(cols_of({"qname"}), std::move(row));
}

HGrid load_lib(std::string_view name, std::string_view source) {
  HDict row;
  row.set("name", str(name));
  row.set("source", str(source));
  return single_row(cols_of({"name", "source"}), std::move(row));
}

HGrid unload_lib(std::string_view name) {
  HDict row;
  row.set("name", str(name));
  return single_row(cols_of({"name"}), std::move(row));
}

// Builds the same single-row grid as unload_lib, holding only the library name.
HGrid export_lib(std::string_view name) { return unload_lib(name); }

HGrid validate(std::vector<HDict> entities) {
  // std::string's ordering is byte-wise (char_traits<char> compares as
  // unsigned char), shorter first on a common prefix.
  std::set<std::string> names;
  // The column set is the sorted union of every entity's tag names. Example: entities {b, a} and
  // {c} give columns a, b, c; entities lacking a tag simply leave it out of their row.
  for (const auto& e : entities)
    for (const auto& [name, val] : e) {
      (void)val;
      names.emplace(name);
    }
  std::vector<HCol> cols;
  cols.reserve(names.size());
  for (const auto& n : names) cols.emplace_back(n);
  return HGrid(HDict(), std::move(cols), std::move(entities));
}

}  // namespace requests
}  // namespace pellory::client
