// The client side of the SCRAM-SHA-256 login: HELLO and SCRAM requests to the
// remote about op, then a check of the server's signature. The password only
// feeds the client-final message; nothing is logged or kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pellory/error.hpp"
#include "pellory/transport/http.hpp"

namespace pellory::auth {

using boost::asio::awaitable;
using transport::http::HttpClient;

// Runs the login on `client` against "{base_url}/about" (trailing "/"
// removed) and returns the bearer token. Errors are Auth or Transport.
awaitable<ClientResult<std::string>> authenticate(const HttpClient& client, std::string base_url,
                                                  std::string username, std::string password);

// The WWW-Authenticate value of the HELLO answer: (handshake token, data).
ClientResult<std::pair<std::string, std::string>> parse_www_authenticate(std::string_view value);
// The Authentication-Info value of the SCRAM answer: (auth token, data).
ClientResult<std::pair<std::string, std::string>> parse_auth_info(std::string_view value);

// A header value is readable only when every byte is visible ASCII or a tab.
bool is_readable_header_value(std::string_view value);

}  // namespace pellory::auth
