// The client side of the SCRAM login: the server's two HTTP answers as the
// client reads them (status line and headers only), the server-first
// message in the HELLO answer's WWW-Authenticate (nonce, salt, iteration
// count) and the server-final message with the verifier in the SCRAM
// answer's Authentication-Info.
//
// Input: the head of the HELLO answer, a NUL byte, the head of the SCRAM
// answer.  The client nonce is fixed, so a corpus entry can hold a whole
// valid exchange.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <string_view>

#include "common.hpp"
#include "pellory/auth.hpp"
#include "pellory/transport/http.hpp"

namespace pa = pellory::auth;
namespace qa = quillet::auth;
namespace bhttp = boost::beast::http;
using pellory::transport::http::HttpResponse;

namespace {

constexpr std::string_view kUser = "user";
constexpr std::string_view kPassword = "pencil";
constexpr std::string_view kClientNonce = "fuzzclientnonce";
// Deriving keys costs what the server demands, up to the client's limit of
// ten million rounds; the fuzzer only follows counts this small past the
// limit check, so that each input stays quick.
constexpr uint64_t kMaxFuzzIterations = 1024;

// The answer's head read the way the client reads it (the same parser and
// header limit), or none where the client would fail the read.
std::optional<HttpResponse> read_head(std::string_view bytes) {
  bhttp::response_parser<bhttp::dynamic_body> parser;
  parser.header_limit(64 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  HttpResponse out;
  out.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tarnwick_fuzz::as_text(data, size);
  const size_t nul = input.find('\0');
  const std::string_view hello_bytes = input.substr(0, nul);
  const std::string_view scram_bytes =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  auto hello = read_head(hello_bytes);
  if (!hello) return 0;
  auto challenge = pa::read_hello_answer(*hello);
  if (!challenge) return 0;
  const std::string& server_first = challenge->second;
  if (!pa::check_iterations(server_first)) return 0;

  const auto iterations = pa::server_first_iterations(server_first);
  if (iterations && *iterations > kMaxFuzzIterations) return 0;
  auto final_msg = qa::client_final_message(kPassword, kClientNonce, server_first, kUser);
  if (!iterations && final_msg) {
    // The limit check found no count where the key derivation read one.
    tarnwick_fuzz::fail("iteration count read by the SCRAM step but not by the limit check",
                        server_first);
  }
  if (!final_msg) return 0;

  auto scram = read_head(scram_bytes);
  if (!scram) return 0;
  (void)pa::read_scram_answer(*scram, final_msg->server_signature);
  return 0;
}
