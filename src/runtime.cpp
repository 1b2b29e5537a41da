#include "runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "exceptions.hpp"

namespace tarnwick::runtime {

unsigned default_worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

Runtime::Runtime(unsigned threads)
    : ctx_(static_cast<int>(threads)), guard_(boost::asio::make_work_guard(ctx_)) {
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    running_.fetch_add(1);
    try {
      workers_.emplace_back([this] {
        ctx_.run();
        running_.fetch_sub(1);
      });
    } catch (...) {
      running_.fetch_sub(1);
      throw;
    }
    workers_.back().detach();
  }
}

void Runtime::stop_and_wait(std::chrono::milliseconds limit) {
  ctx_.stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running_.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {

// One once-only cell: the built run time or the failure text, final for the
// life of the process. Filled with the interpreter lock held, so Python
// threads never race to build one; worker threads never call in.
struct Cell {
  std::atomic<Runtime*> rt{nullptr};
  std::atomic<const std::string*> failure{nullptr};
};

Cell g_client_cell;
Cell g_server_cell;

// A child made by fork has none of the parent's worker threads: it builds
// its run times again on first use (the parent's copies are left alone).
void forget_runtimes_in_child();

Runtime& from_cell(Cell& cell) {
  static const bool registered =
      (pthread_atfork(nullptr, nullptr, forget_runtimes_in_child), true);
  (void)registered;
  if (Runtime* rt = cell.rt.load(std::memory_order_acquire)) return *rt;
  const std::string* failure = cell.failure.load(std::memory_order_acquire);
  if (failure == nullptr) {
    try {
      Runtime* rt = new Runtime(default_worker_count());  // never freed
      cell.rt.store(rt, std::memory_order_release);
      return *rt;
    } catch (const std::exception& e) {
      failure = new std::string(e.what());
      cell.failure.store(failure, std::memory_order_release);
    }
  }
  exceptions::raise_haystack("failed to create asio runtime: " + *failure);
}

// The background servers' run times; never destroyed (used while exiting),
// and made afresh in a child made by fork (which has none of their threads,
// and may have copied the mutex locked).
std::mutex* g_pools_mutex = new std::mutex;
std::vector<boost::asio::thread_pool*>* g_pools = new std::vector<boost::asio::thread_pool*>;

std::mutex& pools_mutex() { return *g_pools_mutex; }
std::vector<boost::asio::thread_pool*>& pools() { return *g_pools; }

void forget_runtimes_in_child() {
  g_client_cell.rt.store(nullptr);
  g_server_cell.rt.store(nullptr);
  g_pools_mutex = new std::mutex;
  g_pools = new std::vector<boost::asio::thread_pool*>;
}

}  // namespace

void register_pool(boost::asio::thread_pool* pool) {
  std::lock_guard lock(pools_mutex());
  pools().push_back(pool);
}

void unregister_pool(boost::asio::thread_pool* pool) {
  std::lock_guard lock(pools_mutex());
  std::erase(pools(), pool);
}

void quiesce_at_exit() {
  constexpr std::chrono::milliseconds kLimit{2000};
  {
    // Held to the end: a background server that stops meanwhile waits here
    // before it joins its own run time.
    std::lock_guard lock(pools_mutex());
    for (boost::asio::thread_pool* p : pools()) p->stop();
    for (boost::asio::thread_pool* p : pools()) p->join();
    pools().clear();
  }
  for (Cell* cell : {&g_client_cell, &g_server_cell})
    if (Runtime* rt = cell->rt.load(std::memory_order_acquire)) rt->stop_and_wait(kLimit);
  // No call completes any more; threads whose call completed before are let
  // back into the interpreter while it still runs (the caller holds the
  // lock: it is given up for the wait).
  if (PyGILState_Check()) {
    GilReleased released;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (g_gil_returning.load() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tarnwick::runtime

namespace tarnwick::client {
runtime::Runtime& get_runtime() { return runtime::from_cell(runtime::g_client_cell); }
}  // namespace tarnwick::client

namespace tarnwick::server {
runtime::Runtime& get_runtime() { return runtime::from_cell(runtime::g_server_cell); }
}  // namespace tarnwick::server
