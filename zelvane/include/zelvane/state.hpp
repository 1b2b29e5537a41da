// The state shared by every request handler of one running server. It is
// built once per run and held behind a shared handle; it is never locked as
// a whole: each field carries its own locking.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "quillet/graph/shared.hpp"
#include "quillet/ontology/namespace.hpp"
#include "zelvane/actions.hpp"
#include "zelvane/auth/manager.hpp"
#include "zelvane/federation.hpp"
#include "zelvane/his_store.hpp"
#include "zelvane/ws_registry.hpp"

namespace zelvane::state {

using quillet::graph::shared::SharedGraph;
using quillet::ontology::DefNamespace;

// The def namespace behind a reader-writer lock. A guard holds the lock for
// as long as it lives, so an op can keep it until its answer is encoded.
class NamespaceLock {
 public:
  class ReadGuard {
   public:
    const DefNamespace& operator*() const { return *ns_; }
    const DefNamespace* operator->() const { return ns_; }

   private:
    friend class NamespaceLock;
    ReadGuard(std::shared_mutex& m, const DefNamespace& ns) : lock_(m), ns_(&ns) {}
    std::shared_lock<std::shared_mutex> lock_;
    const DefNamespace* ns_;
  };
  class WriteGuard {
   public:
    DefNamespace& operator*() const { return *ns_; }
    DefNamespace* operator->() const { return ns_; }

   private:
    friend class NamespaceLock;
    WriteGuard(std::shared_mutex& m, DefNamespace& ns) : lock_(m), ns_(&ns) {}
    std::unique_lock<std::shared_mutex> lock_;
    DefNamespace* ns_;
  };

  explicit NamespaceLock(DefNamespace ns) : ns_(std::move(ns)) {}

  ReadGuard read() const { return ReadGuard(mutex_, ns_); }
  WriteGuard write() { return WriteGuard(mutex_, ns_); }

 private:
  mutable std::shared_mutex mutex_;
  DefNamespace ns_;
};

struct AppState {
  SharedGraph graph;
  NamespaceLock namespace_;
  auth::AuthManager auth;
  ws::WatchManager watches;
  actions::ActionRegistry actions;
  his_store::HisStore his_store;
  federation::Federation federation;
  std::chrono::steady_clock::time_point started_at;

  // Takes over the builder's parts; the watch registry and the history
  // store start empty, `started_at` is now.
  AppState(SharedGraph graph, DefNamespace ns, auth::AuthManager auth,
           actions::ActionRegistry actions, federation::Federation federation);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Whether requests must authenticate (the users table is not empty).
  bool auth_enabled() const { return auth.is_enabled(); }
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace zelvane::state
