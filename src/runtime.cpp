#include "runtime.hpp"

#include <sched.h>

#include <string>
#include <variant>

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
// life of the process.
using Cell = std::variant<Runtime*, std::string>;

Cell build_cell() {
  try {
    return new Runtime(default_worker_count());  // never freed
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

Runtime& from_cell(const Cell& cell) {
  if (const auto* err = std::get_if<std::string>(&cell)) {
    exceptions::raise_haystack("failed to create asio runtime: " + *err);
  }
  return *std::get<Runtime*>(cell);
}

}  // namespace
}  // namespace tarnwick::runtime

namespace tarnwick::client {
runtime::Runtime& get_runtime() {
  // A function-local static: exactly one thread builds it, the others wait.
  // The wait happens with the interpreter lock held, which is fine: building
  // never touches Python.
  static const runtime::Cell RT = runtime::build_cell();
  return runtime::from_cell(RT);
}
}  // namespace tarnwick::client

namespace tarnwick::server {
runtime::Runtime& get_runtime() {
  static const runtime::Cell RT = runtime::build_cell();
  return runtime::from_cell(RT);
}
}  // namespace tarnwick::server
