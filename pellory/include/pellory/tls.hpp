// Client certificates: the PEM material of a client identity and an extra
// CA, and the constructor of a client that logs in presenting them.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pellory/error.hpp"
#include "pellory/transport/http.hpp"

namespace pellory::tls {

using boost::asio::awaitable;
using transport::http::HttpClient;
using transport::http::HttpTransport;

struct TlsConfig {
  std::string cert;               // PEM of the client certificate (and chain)
  std::string key;                // PEM of its private key
  std::optional<std::string> ca;  // PEM of an extra CA to trust

  // Reads the three files unparsed, in the order certificate, key, CA.
  // Errors: "reading cert '{}': {}", "reading key '{}': {}",
  // "reading CA '{}': {}" (path as given, the system's reason followed by
  // " (os error {})" with the error number).
  static std::expected<TlsConfig, std::string> from_files(
      const std::string& cert_path, const std::string& key_path,
      const std::optional<std::string>& ca_path);
};

// Builds an HTTP client presenting the identity of `config` and trusting its
// CA next to the system's roots. Errors (Connection): "invalid client
// certificate: {}", "invalid CA certificate: {}", "TLS client build failed: {}".
ClientResult<HttpClient> build_tls_client(const TlsConfig& config);

// Logs in through a client built by build_tls_client; the op requests of the
// returned client go through that same client (certificate and CA apply to
// every request) with the 30-second request limit.
awaitable<ClientResult<HaystackClient<HttpTransport>>> connect_with_tls(std::string url,
                                                                       std::string username,
                                                                       std::string password,
                                                                       TlsConfig config);

}  // namespace pellory::tls

namespace pellory::client {
using tls::connect_with_tls;
}  // namespace pellory::client
