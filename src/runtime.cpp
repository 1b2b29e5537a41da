#include "runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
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
    workers_.emplace_back([this] { ctx_.run(); });
    workers_.back().detach();
  }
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
void forget_runtimes_in_child() {
  g_client_cell.rt.store(nullptr);
  g_server_cell.rt.store(nullptr);
}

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

}  // namespace
}  // namespace tarnwick::runtime

namespace tarnwick::client {
runtime::Runtime& get_runtime() { return runtime::from_cell(runtime::g_client_cell); }
}  // namespace tarnwick::client

namespace tarnwick::server {
runtime::Runtime& get_runtime() { return runtime::from_cell(runtime::g_server_cell); }
}  // namespace tarnwick::server
