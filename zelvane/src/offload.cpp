#include "offload.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zelvane::detail {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

std::atomic<boost::asio::thread_pool*> g_pool{nullptr};
std::atomic<std::size_t> g_in_flight{0};

// A child made by fork has none of the pool's threads: it builds a pool of
// its own on first use (the parent's copy is left alone, never touched).
void forget_pool_in_child() {
  g_pool.store(nullptr);
  g_in_flight.store(0);
}

}  // namespace

boost::asio::thread_pool& offload_pool() {
  static const bool registered = (pthread_atfork(nullptr, nullptr, forget_pool_in_child), true);
  (void)registered;
  boost::asio::thread_pool* pool = g_pool.load(std::memory_order_acquire);
  if (pool != nullptr) return *pool;
  // Never destroyed: handlers may still be posting to it while the process
  // exits.
  auto* fresh = new boost::asio::thread_pool(usable_cores());
  if (g_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return *fresh;
  fresh->stop();  // another thread installed its pool first; this one had no work
  fresh->join();
  delete fresh;
  return *pool;
}

std::atomic<std::size_t>& offload_in_flight() { return g_in_flight; }

void wait_offload_idle() {
  while (offload_in_flight().load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace zelvane::detail
