// Private: the TLS context behind an HttpClient handle.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "pellory/transport/http.hpp"

namespace pellory::transport::http {

struct TlsSetup {
  // Configured once before it is shared; OpenSSL allows concurrent creation
  // of connections from one finished context.
  mutable boost::asio::ssl::context ctx;
  explicit TlsSetup(boost::asio::ssl::context c) : ctx(std::move(c)) {}
};

struct HttpClient::Impl {
  std::shared_ptr<const TlsSetup> tls;  // null: the process-wide default
  std::optional<std::chrono::nanoseconds> timeout;
  size_t body_limit = kMaxAnswerBytes;
};

struct Url {
  bool tls = false;         // https or wss
  std::string host;         // without brackets
  std::string port;         // decimal
  std::string host_header;  // authority without user info
  std::string target;       // path and query, never empty
};

// http, https, ws and wss URLs.
std::expected<Url, std::string> parse_url(std::string_view text);

// A TLS client context that trusts the system's roots and verifies peers.
// Throws boost::system::system_error on failure.
boost::asio::ssl::context make_verifying_context();

// The process-wide default context (system roots), built on first use;
// null with `error` set when it cannot be built.
std::shared_ptr<const TlsSetup> default_tls(std::string& error);

// SNI and host-name (or IP address) verification for one connection.
void configure_client_ssl(SSL* ssl, const std::string& host);

}  // namespace pellory::transport::http
