// Shared fixtures of the entity-op tests: small graphs, request bodies and
// a connector over a scripted remote.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillet/codecs/json.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "zelvane/federation.hpp"
#include "zelvane/federation/fake_remote.hpp"
#include "zelvane/server/support.hpp"

namespace entops_test {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;

// Header list for posts whose body is Zinc; kVer is the version line each Zinc body in these tests
// starts with.
inline const server_test::Headers kZinc = {{"Content-Type", "text/zinc"}};
inline const std::string kVer = "ver:\"3.0\"\n";

// Tests below hand this graph to a server and then change it directly, and they expect the server
// to see those changes.
inline SharedGraph empty_graph() { return SharedGraph(quillet::graph::entity_graph::EntityGraph{}); }

inline HDict dict(std::vector<HDict::Entry> entries) { return HDict::from_entries(std::move(entries)); }

// s1 (site) and e1 (equip of s1).
inline SharedGraph site_and_equip() {
  auto g = empty_graph();
  // A failed add marks the test failed, but the graph is still returned with whatever was added.
  EXPECT_TRUE(g.add(dict({{"id", Kind(HRef("s1"))}, {"site", Kind(Marker{})}, {"dis", Kind("One")}}))
                  .has_value());
  EXPECT_TRUE(g.add(dict({{"id", Kind(HRef("e1"))},
                          {"equip", Kind(Marker{})},
                          {"siteRef", Kind(HRef("s1"))}}))
                  .has_value());
  return g;
}

// Names come back in grid column order, so comparing against a vector also checks that order.
inline std::vector<std::string> col_names(const HGrid& g) {
  std::vector<std::string> out;
  for (const auto& c : g.cols) out.push_back(c.name);
  return out;
}

// Returns -1 unless the reply is a single row with a "count" cell, so a wrong answer fails the
// caller's expectation instead of dereferencing null; a count carrying a unit is also reported as
// a failure.
inline double count_of(const server_test::Reply& r) {
  auto g = r.grid();
  EXPECT_EQ(col_names(g), std::vector<std::string>{"count"}) << r.body;
  if (g.rows.size() != 1 || g.rows[0].get("count") == nullptr) return -1;
  const auto* n = g.rows[0].get("count")->number();
  EXPECT_TRUE(n != nullptr && !n->unit) << r.body;
  return n != nullptr ? n->val : -1;
}

// An encode failure is recorded and yields an empty string, which restore rejects with 400.
inline std::string json4(const HGrid& g) {
  auto text = quillet::codecs::JSON4.encode_grid(g);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// A grid of these rows with the union of their tags as columns.
inline HGrid rows_of(std::vector<HDict> rows) {
  HGrid g;
  for (const auto& row : rows) {
    // Columns are added in first-seen order across rows and their tags; for example rows {dis},
    // {id}, {id, dis} give columns dis then id.
    for (const auto& [name, value] : row) {
      bool seen = false;
      for (const auto& c : g.cols) seen |= c.name == name;
      if (!seen) g.cols.emplace_back(name);
    }
  }
  // Rows are kept as given, so a row without some column simply lacks that tag.
  g.rows = std::move(rows);
  return g;
}

inline std::string str_tag(const std::optional<HDict>& e, const char* tag) {
  const Kind* k = e ? e->get(tag) : nullptr;
  if (k == nullptr) return "<none>";
  if (k->str() != nullptr) return *k->str();
  if (k->ref() != nullptr) return "@" + k->ref()->val;
  return "<other>";
}

// A connector "r1" (prefix "r1:") over a scripted remote whose entities are
// `remote_ids`; its cache already holds them, and a sync finds them again.
struct ScriptedConnector {
  // The same remote is handed to the dialer, so calls made through the connector land in
  // remote->calls for calls() to read.
  std::shared_ptr<fedtest::FakeRemote> remote = std::make_shared<fedtest::FakeRemote>();
  std::shared_ptr<zelvane::connector::Connector> conn;

  // The remote holds bare ids and the cache holds prefixed ones: with ids {"a"} and name "r1", the
  // remote row is "a" and the cached row is "r1:a".
  explicit ScriptedConnector(const std::vector<std::string>& remote_ids, std::string name = "r1") {
    std::vector<HDict> remote_rows, cached;
    for (const auto& id : remote_ids) {
      remote_rows.push_back(fedtest::entity(id));
      cached.push_back(fedtest::entity(name + ":" + id));
    }
    remote->read_answer = fedtest::rows_grid(std::move(remote_rows));
    zelvane::connector::ConnectorConfig cfg;
    cfg.name = name;
    cfg.url = "http://remote.invalid";
    cfg.id_prefix = name + ":";
    cfg.sync_interval_secs = 3600;
    conn = std::make_shared<zelvane::connector::Connector>(
        cfg, std::make_shared<fedtest::FakeDialer>(remote));
    // Filling the cache directly means the entities are present without waiting for a first sync.
    conn->update_cache(std::move(cached));
  }

  // The lock on the remote's mutex guards the call list while it is read; matches for `op` are
  // copied out in recorded order.
  std::vector<fedtest::Call> calls(const std::string& op) const {
    std::lock_guard l(remote->mu);
    std::vector<fedtest::Call> out;
    for (const auto& c : remote->calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
};

}  // namespace entops_test
