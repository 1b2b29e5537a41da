#include "offload.hpp"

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

boost::asio::thread_pool& offload_pool() {
  // Never destroyed: handlers may still be posting to it while the process
  // exits.
  static auto* pool = new boost::asio::thread_pool(usable_cores());
  return *pool;
}

std::atomic<std::size_t>& offload_in_flight() {
  static std::atomic<std::size_t> count{0};
  return count;
}

void wait_offload_idle() {
  while (offload_in_flight().load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace zelvane::detail
