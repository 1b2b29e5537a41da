// The HTTP side of the client: a small HTTP/1.1 client (plain or TLS, with an
// optional overall time-out per request) and HttpTransport, which sends one
// request per op with the bearer token of the login and the grids in Zinc.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pellory/client.hpp"
#include "pellory/error.hpp"

namespace pellory::transport::http {

using boost::asio::awaitable;
using quillet::data::HGrid;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;                                          // raw bytes

  // The first value of the header `name` (matched without regard to case).
  const std::string* header(std::string_view name) const;
};

// The TLS material of a client that presents a certificate; built by
// pellory::tls. Opaque here.
struct TlsSetup;

// The largest answer body a client reads (256 MiB); a longer answer fails
// with "error reading response: answer body larger than 268435456 bytes".
inline constexpr size_t kMaxAnswerBytes = size_t{256} << 20;
// How much of a remote error text reaches an error message (bytes).
inline constexpr size_t kMaxRemoteText = 4096;

// Per-request choices of one send.
struct SendOptions {
  // Read the status line and headers only; the body is left unread and the
  // connection closed.
  bool headers_only = false;
  // A deadline for the whole request, on top of the client's own time-out
  // (the earlier of the two applies).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A handle of an HTTP client; copies share one configuration (TLS context
// and time-out) and may send requests concurrently. Each request opens its
// own connection. Server certificates are checked against the system's
// trusted roots (plus any extra CA) with host-name verification.
class HttpClient {
 public:
  // Default settings: system roots, no client certificate, no time-out.
  static std::expected<HttpClient, std::string> make_default();
  // Default settings with an overall limit per request (from its start until
  // the whole answer has arrived).
  static std::expected<HttpClient, std::string> with_timeout(std::chrono::nanoseconds timeout);
  // A client over prepared TLS material (pellory::tls).
  static HttpClient from_tls(std::shared_ptr<const TlsSetup> tls,
                             std::optional<std::chrono::nanoseconds> timeout);

  // The same TLS configuration with another request time-out.
  HttpClient with_request_timeout(std::optional<std::chrono::nanoseconds> timeout) const;
  std::optional<std::chrono::nanoseconds> timeout() const;
  // The same configuration with another cap on answer bodies (bytes).
  HttpClient with_body_limit(size_t limit) const;
  size_t body_limit() const;

  // Sends one request and reads the answer (at most `body_limit()` bytes of
  // body). The error is the client's text for a request that could not be
  // sent or answered.
  awaitable<std::expected<HttpResponse, std::string>> send(HttpRequest req,
                                                           SendOptions options = {}) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  // The body of `send`, run on the request's strand; `impl` keeps the
  // configuration alive for the request.
  static awaitable<std::expected<HttpResponse, std::string>> send_on_strand(
      std::shared_ptr<const Impl> impl, HttpRequest req, SendOptions options);
  std::shared_ptr<const Impl> impl_;
};

// The status text of a code: "404 Not Found"; "599 <unknown status code>"
// for a code without a standard reason phrase.
std::string status_text(unsigned code);

// Bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A remote text for an error message: at most `max` bytes, cut at a
// character boundary and marked "… ({} bytes)" with the full length.
std::string cut_remote_text(std::string_view text, size_t max = kMaxRemoteText);

// The base URL with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view url);

class HttpTransport {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{30};

  // Builds its own HTTP client with the 30-second request limit (or, should
  // that fail, one with default settings).
  HttpTransport(std::string_view base_url, std::string auth_token);
  // Sends through the given client (its own time-out applies).
  HttpTransport(std::string_view base_url, std::string auth_token, HttpClient client);

  const std::string& base_url() const { return base_url_; }
  const std::string& auth_token() const { return auth_token_; }
  const std::string& format() const { return format_; }
  const HttpClient& client() const { return client_; }

  // GET for exactly "about", "ops" and "formats" (no body), POST with the
  // grid in Zinc otherwise; the answer is always read as Zinc.
  awaitable<ClientResult<HGrid>> call(std::string_view op, const HGrid& grid) const;
  // Holds no connection: succeeds at once.
  awaitable<ClientResult<void>> close() const;

 private:
  std::string base_url_;
  std::string auth_token_;
  std::string format_;
  HttpClient client_;
};

// Logs in (two GET requests to "{url}/about") with a default client and
// returns a client over a new HttpTransport holding the token.
awaitable<ClientResult<HaystackClient<HttpTransport>>> connect(std::string url,
                                                              std::string username,
                                                              std::string password);

}  // namespace pellory::transport::http

namespace pellory::client {
using transport::http::connect;
using transport::http::HttpTransport;
using HttpClientType = HaystackClient<transport::http::HttpTransport>;
}  // namespace pellory::client
