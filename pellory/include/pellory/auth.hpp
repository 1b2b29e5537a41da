// The client side of the SCRAM-SHA-256 login: HELLO and SCRAM requests to the
// remote about op, then a check of the server's signature. The password only
// feeds the client-final message; nothing is logged or kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pellory/error.hpp"
#include "quillet/auth.hpp"
#include "pellory/transport/http.hpp"

namespace pellory::auth {

using boost::asio::awaitable;
using transport::http::HttpClient;

// The whole login (both requests) must finish within this time.
inline constexpr std::chrono::seconds kLoginTimeout{30};
// The most PBKDF2 iterations a server may demand of the client.
inline constexpr uint32_t kMaxScramIterations = quillet::auth::kMaxClientIterations;

// Runs the login on `client` against "{base_url}/about" (trailing "/"
// removed) and returns the bearer token. Only status lines and headers of the
// two answers are read; their bodies are never read. Errors are Auth or
// Transport ("login timed out after {}" past `time_limit`).
awaitable<ClientResult<std::string>> authenticate(const HttpClient& client, std::string base_url,
                                                  std::string username, std::string password,
                                                  std::chrono::nanoseconds time_limit = kLoginTimeout);

// The iteration count of a server-first message (base64), when it has one
// that reads as a number; none otherwise (the SCRAM step reports those).
std::optional<uint64_t> server_first_iterations(std::string_view server_first_b64);

// The WWW-Authenticate value of the HELLO answer: (handshake token, data).
ClientResult<std::pair<std::string, std::string>> parse_www_authenticate(std::string_view value);
// The Authentication-Info value of the SCRAM answer: (auth token, data).
ClientResult<std::pair<std::string, std::string>> parse_auth_info(std::string_view value);

// The steps of `authenticate` that read the server's answers (their status
// and headers only), each with the error texts of the login:
// the HELLO answer: a 401 with a readable WWW-Authenticate; (handshake
// token, server-first data).
ClientResult<std::pair<std::string, std::string>> read_hello_answer(
    const transport::http::HttpResponse& res);
// A server-first message whose iteration count is above the client's limit
// is refused before any key derivation.
ClientResult<void> check_iterations(std::string_view server_first_b64);
// The SCRAM answer: a 2xx with a readable Authentication-Info whose
// server-final data carries `server_signature`; the bearer token.
ClientResult<std::string> read_scram_answer(const transport::http::HttpResponse& res,
                                            const quillet::auth::Bytes& server_signature);

// A header value is readable only when every byte is visible ASCII or a tab.
bool is_readable_header_value(std::string_view value);

}  // namespace pellory::auth
