// The server side of a login under a flood of abandoned first steps: HELLOs
// that never send their second step.  Each HELLO must cost the same however
// many are pending (the table is capped and swept from its oldest end).
//
//   BM_HelloFlood/N   N HELLOs for unknown names on a fresh manager (items = HELLOs)
//   BM_HelloListed    one HELLO of a listed user with 10,000 pending (items = HELLOs)

#include <benchmark/benchmark.h>

#include <string>

#include "zelvane/auth/manager.hpp"

namespace qa = quillet::auth;
namespace za = zelvane::auth;

namespace {

za::users::UserTable one_user() {
  za::users::UserTable t;
  t["alice"] = {qa::derive_credentials("pw", qa::as_bytes("alice-salt-16byt"), 4096), {"read"}};
  return t;
}

void BM_HelloFlood(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    za::AuthManager mgr(one_user(), std::chrono::seconds(3600));
    for (int i = 0; i < n; ++i)
      benchmark::DoNotOptimize(mgr.handle_hello("ghost" + std::to_string(i), std::nullopt));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HelloFlood)->Arg(1000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_HelloListed(benchmark::State& state) {
  za::AuthManager mgr(one_user(), std::chrono::seconds(3600));
  for (size_t i = 0; i < za::AuthManager::kMaxPendingHandshakes; ++i)
    (void)mgr.handle_hello("ghost", std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(mgr.handle_hello("alice", std::nullopt));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HelloListed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
