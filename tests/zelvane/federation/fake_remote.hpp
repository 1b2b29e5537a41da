// A scripted remote server for the connector tests: a dialer whose logins
// succeed or fail on demand and a client that answers from set grids and
// records every call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "zelvane/connector.hpp"

namespace fedtest {

using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Number;
using zelvane::connector::OpResult;

// One recorded remote request: call() fills the request grid, and the typed ops fill text.
struct Call {
  std::string op;
  HGrid request;
  std::string text;  // id and arguments of the op forwards
};

// Shared by the test and by every client and dialer it creates. The fakes take mu for each access,
// while tests set the fields directly before running anything.
struct FakeRemote {
  std::mutex mu;
  bool ws_ok = true;
  bool http_ok = true;
  int ws_dials = 0;
  int http_dials = 0;
  // Returned for every "read" op.
  OpResult read_answer = HGrid();
  // The answer of "changes" for the requested version; none by default.
  std::function<OpResult(double)> changes = [](double) -> OpResult {
    return std::unexpected(std::string("server error: no changes op"));
  };
  // Returned for every op other than read and changes, and for each typed op.
  OpResult op_answer = HGrid();
  std::vector<Call> calls;

  // Takes the version from the first row of each recorded changes request; at(0) throws if a
  // request has no rows.
  std::vector<double> changes_versions() {
    std::lock_guard l(mu);
    std::vector<double> out;
    for (const Call& c : calls)
      if (c.op == "changes") out.push_back(c.request.rows.at(0).get("version")->number()->val);
    return out;
  }
  int count(const std::string& op) {
    std::lock_guard l(mu);
    int n = 0;
    for (const Call& c : calls) n += c.op == op;
    return n;
  }
};

class FakeClient : public zelvane::connector::RemoteClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeRemote> r) : r_(std::move(r)) {}
  // Each call is recorded before it is answered, so refused ops are counted too. The changes
  // callback runs with mu held, and std::mutex is not recursive, so the callback must not call
  // count or changes_versions on the same remote.
  boost::asio::awaitable<OpResult> call(std::string op, HGrid request) const override {
    std::lock_guard l(r_->mu);
    r_->calls.push_back({op, request, {}});
    if (op == "read") co_return r_->read_answer;
    if (op == "changes") co_return r_->changes(request.rows.at(0).get("version")->number()->val);
    co_return r_->op_answer;
  }
  boost::asio::awaitable<OpResult> his_read(std::string id, std::string range) const override {
    co_return record("hisRead", id + " " + range);
  }
  boost::asio::awaitable<OpResult> his_write(std::string id,
                                             std::vector<HDict> items) const override {
    co_return record("hisWrite", id + " " + std::to_string(items.size()));
  }
  boost::asio::awaitable<OpResult> point_write(std::string id, uint8_t level,
                                               Kind) const override {
    co_return record("pointWrite", id + " " + std::to_string(level));
  }
  boost::asio::awaitable<OpResult> invoke_action(std::string id, std::string action,
                                                 HDict) const override {
    co_return record("invokeAction", id + " " + action);
  }

 private:
  // Leaves the request grid empty; text carries the id and the op's main argument.
  OpResult record(const char* op, std::string text) const {
    std::lock_guard l(r_->mu);
    r_->calls.push_back({op, {}, std::move(text)});
    return r_->op_answer;
  }
  std::shared_ptr<FakeRemote> r_;
};

class FakeDialer : public zelvane::connector::RemoteDialer {
 public:
  explicit FakeDialer(std::shared_ptr<FakeRemote> r) : r_(std::move(r)) {}
  // Every dial is counted, refused or not. Each successful dial returns a new client over the same
  // FakeRemote, so all its calls land in one log.
  boost::asio::awaitable<Dialed> connect_ws(std::string, std::string, std::string,
                                            std::string) const override {
    std::lock_guard l(r_->mu);
    ++r_->ws_dials;
    if (!r_->ws_ok) co_return std::unexpected(std::string("connection error: ws refused"));
    co_return std::make_shared<const FakeClient>(r_);
  }
  boost::asio::awaitable<Dialed> connect_http(std::string, std::string,
                                              std::string) const override {
    std::lock_guard l(r_->mu);
    ++r_->http_dials;
    if (!r_->http_ok) co_return std::unexpected(std::string("connection error: http refused"));
    co_return std::make_shared<const FakeClient>(r_);
  }

 private:
  std::shared_ptr<FakeRemote> r_;
};

// Runs one awaitable to its end on a fresh run time.
template <class T>
T run(boost::asio::awaitable<T> a) {
  // ctx.run returns once the single coroutine finishes, and f.get rethrows any exception the
  // coroutine threw.
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
  ctx.run();
  return f.get();
}

// The id is set as a Ref first and the tags in order after it, so a tag named "id" in tags would
// replace it.
inline HDict entity(std::string id, std::vector<std::pair<std::string, Kind>> tags = {}) {
  HDict d;
  d.set("id", Kind(HRef(std::move(id))));
  for (auto& [k, v] : tags) d.set(k, std::move(v));
  return d;
}

// Declares only an "id" column, whatever tags the rows hold.
inline HGrid rows_grid(std::vector<HDict> rows) {
  HGrid g;
  g.cols.emplace_back("id");
  g.rows = std::move(rows);
  return g;
}

// A changes answer: meta curVer, rows of (op, ref, entity?).
inline HGrid changes_grid(Kind cur_ver, std::vector<HDict> rows) {
  HGrid g;
  g.meta.set("curVer", std::move(cur_ver));
  g.cols.emplace_back("op");
  g.cols.emplace_back("ref");
  g.cols.emplace_back("entity");
  g.rows = std::move(rows);
  return g;
}

// Leaves out the entity column when ent is absent, as for a change that carries no dict.
inline HDict change(std::string op, std::string ref, std::optional<HDict> ent = std::nullopt) {
  HDict row;
  row.set("op", Kind(std::move(op)));
  row.set("ref", Kind(std::move(ref)));
  if (ent) row.set("entity", Kind(std::move(*ent)));
  return row;
}

// Assumes a Ref id; there is no check before the dereferences.
inline std::string id_of(const zelvane::connector::EntityHandle& e) {
  return e->get("id")->ref()->val;
}

inline std::vector<std::string> ids_of(const std::vector<zelvane::connector::EntityHandle>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(id_of(e));
  return out;
}

}  // namespace fedtest
