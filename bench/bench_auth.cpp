// SCRAM-SHA-256 throughput: the client's key derivation dominates a login;
// the server side of a listed user is a few HMACs.
//
// Fixed workloads:
//   BM_DeriveCredentials/4096   derive_credentials at 4096 iterations (items = derivations)
//   BM_ClientFinal/4096         client_final_message against a 4096-iteration challenge
//   BM_ServerFirstAndVerify     server_first_message + server_verify_final of a valid login
//   BM_ParseAuthHeader          a fixed cycle of HELLO, SCRAM and BEARER header values

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "quillet/auth.hpp"

namespace qa = quillet::auth;

namespace {

// Sixteen fixed salt bytes, so every run derives the same credentials from the same password.
const qa::Bytes kSalt = {'b', 'e', 'n', 'c', 'h', '-', 's', 'a', 'l', 't', '-', '1', '6', 'b', 'y', 't'};

// Each timed iteration runs one full derivation at the iteration count given by Arg, so the
// reported rate is derivations per second.
void BM_DeriveCredentials(benchmark::State& state) {
  const auto iterations = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto c = qa::derive_credentials("correct horse battery staple", qa::as_bytes(kSalt), iterations);
    // Passing the stored key's data to DoNotOptimize keeps the derivation from being dropped as
    // unused.
    benchmark::DoNotOptimize(c.stored_key.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeriveCredentials)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_ClientFinal(benchmark::State& state) {
  const auto iterations = static_cast<uint32_t>(state.range(0));
  // The credentials, client nonce and server challenge are built once, before timing. The
  // challenge comes from credentials derived at range(0) iterations, so that count sets the cost
  // of each timed client_final_message call.
  auto cred = qa::derive_credentials("pw", qa::as_bytes(kSalt), iterations);
  auto first = qa::client_first_message("bench");
  auto server = qa::server_first_message("bench", first.client_nonce, cred);
  for (auto _ : state) {
    auto r = qa::client_final_message("pw", first.client_nonce, server.message_b64, "bench");
    benchmark::DoNotOptimize(r->message_b64.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientFinal)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_ServerFirstAndVerify(benchmark::State& state) {
  auto cred = qa::derive_credentials("pw", qa::as_bytes(kSalt), 4096);
  auto first = qa::client_first_message("bench");
  for (auto _ : state) {
    // The fresh challenge and the client's matching reply are built with the timer paused, so the
    // client's expensive step is not counted.
    state.PauseTiming();
    auto server = qa::server_first_message("bench", first.client_nonce, cred);
    auto fin = qa::client_final_message("pw", first.client_nonce, server.message_b64, "bench");
    state.ResumeTiming();
    // This second challenge is timed only for its cost. Verification uses server.handshake because
    // fin answered that challenge.
    auto again = qa::server_first_message("bench", first.client_nonce, cred);
    benchmark::DoNotOptimize(again.message_b64.data());
    auto ok = qa::server_verify_final(server.handshake, fin->message_b64);
    benchmark::DoNotOptimize(ok->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerFirstAndVerify)->Unit(benchmark::kMicrosecond);

void BM_ParseAuthHeader(benchmark::State& state) {
  // The three header values are built once, outside the timed loop, so only parsing is measured.
  const std::array<std::string, 3> values = {
      "HELLO username=" + qa::base64_encode(qa::as_bytes("someone@example.com")) +
          ", data=" + qa::client_first_message("someone@example.com").message_b64,
      "SCRAM handshakeToken=0f8fad5b-d9cb-469f-a165-70867728950e, data=" +
          qa::base64_encode(qa::as_bytes(std::string(120, 'x'))),
      "BEARER authToken=7c9e6679-7425-40de-944b-e07fc1f90ae7"};
  size_t i = 0;
  for (auto _ : state) {
    // The index cycles through the values: iterations 0, 1 and 2 parse HELLO, SCRAM and BEARER,
    // and iteration 3 starts again at HELLO.
    auto r = qa::parse_auth_header(values[i++ % values.size()]);
    benchmark::DoNotOptimize(r.has_value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAuthHeader);

}  // namespace

BENCHMARK_MAIN();
