// The HTTP/1.1 client under HttpTransport and the login: one connection per
// request, plain or TLS, with an optional overall deadline.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "transport/http_impl.hpp"

namespace pellory::transport::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes each awaited operation complete with a tuple headed by its error code instead of throwing,
// so every failure below is turned into an error string rather than an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes a request line or header value must not carry.
bool has_line_breaking_bytes(std::string_view s, bool allow_space) {
  // Rejects CR, LF, NUL, DEL and every other control byte except tab; with allow_space false,
  // space and tab are rejected too. For example, "a b" passes as a header value but fails as a URL
  // target.
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0 || c == 0x7F) return true;
    if (c < 0x20 && c != '\t') return true;
    if (!allow_space && (c == ' ' || c == '\t')) return true;
  }
  return false;
}

// Beast reports an expired tcp_stream as beast::error::timeout, which gets a fixed text; every
// other error keeps its system message.
std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

// The deadline is an absolute time point, so re-applying it before each phase keeps write and read
// under one shared end time instead of giving each a fresh budget; with no deadline, any earlier
// expiry is cleared.
void set_deadline(beast::tcp_stream& s, const std::optional<Clock::time_point>& deadline) {
  if (deadline)
    s.expires_at(*deadline);
  else
    s.expires_never();
}

// Sends one request over the plain or TLS stream, reads the answer (or only its header) and closes
// the socket. `lowest` is the TCP layer beneath `stream`, which owns the timer and the socket. The
// request body is moved out of `req`.
template <class Stream>
awaitable<std::expected<HttpResponse, std::string>> exchange(
    Stream& stream, beast::tcp_stream& lowest, const Url& url, HttpRequest& req,
    const std::optional<Clock::time_point>& deadline, bool headers_only, size_t body_limit) {
  bhttp::request<bhttp::string_body> r;
  // Any method other than exactly "POST" goes out as GET.
  r.method(req.method == "POST" ? bhttp::verb::post : bhttp::verb::get);
  r.target(url.target);
  r.version(11);
  r.set(bhttp::field::host, url.host_header);
  // insert keeps duplicates, so repeated header names are all sent, after Host.
  for (auto& [name, value] : req.headers) r.insert(name, value);
  // A POST always gets a payload, even an empty one, so prepare_payload writes a Content-Length
  // from the body size (0 when empty); a GET carries one only when it has a body.
  if (r.method() == bhttp::verb::post || !req.body.empty()) {
    r.body() = std::move(req.body);
    r.prepare_payload();
  }

  set_deadline(lowest, deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, r, kTuple);
  (void)wn;
  if (wec) co_return std::unexpected(fmt::format("error sending request: {}", describe(wec)));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::dynamic_body> parser;
  // The body grows with the bytes that actually arrive (never reserved from
  // the announced length) up to the cap; a longer announced length fails at
  // once.
  parser.body_limit(static_cast<std::uint64_t>(body_limit));
  // Caps the status line plus headers at 64 KiB; a larger header fails the read.
  parser.header_limit(64 * 1024);
  set_deadline(lowest, deadline);
  boost::system::error_code rec;
  // With headers_only the body is never read; it is discarded when the socket is closed below.
  if (headers_only) {
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    (void)n;
    rec = ec;
  } else {
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    (void)n;
    rec = ec;
  }
  // Exceeding the body cap gets its own message naming the limit.
  if (rec == bhttp::error::body_limit) {
    co_return std::unexpected(
        fmt::format("error reading response: answer body larger than {} bytes", body_limit));
  }
  if (rec) co_return std::unexpected(fmt::format("error reading response: {}", describe(rec)));

  auto& msg = parser.get();
  HttpResponse out;
  out.status = msg.result_int();
  // Headers are copied in arrival order with their names as received; HttpResponse::header looks
  // them up case-insensitively.
  for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!headers_only) out.body = beast::buffers_to_string(msg.body().data());

  // One connection per request: whatever the peer still sends is dropped.
  boost::system::error_code ignored;
  // Errors are ignored here because the response is already complete.
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.socket().close(ignored);
  co_return out;
}

}  // namespace

// Static local initialisation runs once even with concurrent callers. The slot is heap-allocated
// and never freed, so no destructor runs for it at exit. A failed build leaves it null and is not
// retried, so every later call reports the same error.
std::shared_ptr<const TlsSetup> default_tls(std::string& error) {
  // Built on first use and kept for the life of the process.
  static std::shared_ptr<const TlsSetup>* cached = [] {
    auto* slot = new std::shared_ptr<const TlsSetup>();
    try {
      *slot = std::make_shared<TlsSetup>(make_verifying_context());
    } catch (const std::exception&) {
    }
    return slot;
  }();
  // `error` is written only on failure; on success the caller's string is left as it was.
  if (!*cached) error = "TLS set-up failed: could not load the system's trusted roots";
  return *cached;
}

void configure_client_ssl(SSL* ssl, const std::string& host) {
  boost::system::error_code aec;
  asio::ip::make_address(host, aec);
  if (!aec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected("relative URL without a base");
  std::string scheme(text.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "ws") {
    u.tls = false;
    u.port = "80";
  } else if (scheme == "https" || scheme == "wss") {
    u.tls = true;
    u.port = "443";
  } else {
    return std::unexpected(fmt::format("unsupported URL scheme: {}", scheme));
  }
  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The tail starts at the first '/', '?' or '#' after the authority and is empty when the
  // authority runs to the end.
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' ends the user info, so "a@b@h" yields host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  // host_header keeps brackets and any explicit port exactly as written.
  u.host_header = std::string(authority);
  std::string_view hostport = authority;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address in URL");
    u.host = std::string(hostport.substr(1, close - 1));
    hostport = hostport.substr(close + 1);
    if (!hostport.empty()) {
      if (hostport.front() != ':') return std::unexpected("invalid port in URL");
      hostport = hostport.substr(1);
      if (!hostport.empty()) u.port = std::string(hostport);
    }
  } else {
    // Uses the last colon; "h:" leaves the scheme's default port in place and gives host "h".
    auto colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      if (colon + 1 < hostport.size()) u.port = std::string(hostport.substr(colon + 1));
      hostport = hostport.substr(0, colon);
    }
    u.host = std::string(hostport);
  }
  if (u.host.empty()) return std::unexpected("empty host in URL");
  // Ports must be digits only; their range is not checked here.
  for (char c : u.port)
    if (c < '0' || c > '9') return std::unexpected("invalid port in URL");
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.target = tail.empty() ? "/" : std::string(tail);
  if (u.target.front() == '?') u.target.insert(u.target.begin(), '/');
  return u;
}

// Allows only TLS 1.2 and newer, trusts the platform's default roots, and with verify_peer a chain
// that cannot be verified fails the handshake.
asio::ssl::context make_verifying_context() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Linear scan with ASCII case-insensitive comparison; returns the first match, or nullptr when
// absent. The pointer stays valid only as long as `headers` is unchanged.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(n[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &v;
  }
  return nullptr;
}

// Null TLS means the process-wide default is fetched at the first https request; this path itself
// never produces an error.
std::expected<HttpClient, std::string> HttpClient::make_default() {
  return HttpClient(std::make_shared<const Impl>(Impl{nullptr, std::nullopt, kMaxAnswerBytes}));
}

std::expected<HttpClient, std::string> HttpClient::with_timeout(std::chrono::nanoseconds timeout) {
  return HttpClient(std::make_shared<const Impl>(Impl{nullptr, timeout, kMaxAnswerBytes}));
}

HttpClient HttpClient::from_tls(std::shared_ptr<const TlsSetup> tls,
                                std::optional<std::chrono::nanoseconds> timeout) {
  return HttpClient(std::make_shared<const Impl>(Impl{std::move(tls), timeout, kMaxAnswerBytes}));
}

// Builds a new Impl that shares the TLS context and body limit; the original client is unchanged.
HttpClient HttpClient::with_request_timeout(
    std::optional<std::chrono::nanoseconds> timeout) const {
  return HttpClient(std::make_shared<const Impl>(Impl{impl_->tls, timeout, impl_->body_limit}));
}

std::optional<std::chrono::nanoseconds> HttpClient::timeout() const { return impl_->timeout; }

HttpClient HttpClient::with_body_limit(size_t limit) const {
  return HttpClient(std::make_shared<const Impl>(Impl{impl_->tls, impl_->timeout, limit}));
}

size_t HttpClient::body_limit() const { return impl_->body_limit; }

awaitable<std::expected<HttpResponse, std::string>> HttpClient::send(HttpRequest req,
                                                                     SendOptions options) const {
  // Each request runs on a strand of its own: on a multi-threaded run time
  // the stream's deadline timer and its reads and writes must not run at
  // the same time (a lost race reported a time-out as a cancellation).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // send_on_strand takes impl_ by shared_ptr value, so the settings stay alive for the whole
  // request even if this client goes away.
  co_return co_await asio::co_spawn(strand, send_on_strand(impl_, std::move(req), options),
                                    asio::use_awaitable);
}

awaitable<std::expected<HttpResponse, std::string>> HttpClient::send_on_strand(
    std::shared_ptr<const Impl> impl, HttpRequest req, SendOptions options) {
  // All validation happens before any network I/O, and each failure carries the "builder error"
  // prefix.
  auto url = parse_url(req.url);
  if (!url) co_return std::unexpected(fmt::format("builder error: {}", url.error()));
  // Target and Host must contain no spaces or control bytes; header names follow the same rule,
  // while header values may contain spaces and tabs.
  if (has_line_breaking_bytes(url->target, false) || has_line_breaking_bytes(url->host_header, false))
    co_return std::unexpected(std::string("builder error: invalid characters in request URL"));
  for (const auto& [n, v] : req.headers)
    if (has_line_breaking_bytes(n, false) || has_line_breaking_bytes(v, true))
      co_return std::unexpected(std::string("builder error: invalid header value"));

  std::optional<Clock::time_point> deadline;
  // The effective deadline is the earlier of the client timeout counted from now and the per-call
  // deadline. For example, a 30 s timeout with options.deadline = now + 5 s gives now + 5 s; with
  // neither set there is no limit.
  if (impl->timeout) deadline = Clock::now() + *impl->timeout;
  if (options.deadline && (!deadline || *options.deadline < *deadline)) deadline = options.deadline;
  auto ex = co_await asio::this_coro::executor;

  // Name resolution, bounded by the same deadline.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timed_out = std::make_shared<bool>(false);
  std::shared_ptr<asio::steady_timer> guard;
  if (deadline) {
    guard = std::make_shared<asio::steady_timer>(ex, *deadline);
    guard->async_wait([resolver, timed_out](const boost::system::error_code& ec) {
      if (!ec) {
        *timed_out = true;
        resolver->cancel();
      }
    });
  }
  auto [rec, results] = co_await resolver->async_resolve(url->host, url->port, kTuple);
  // Cancelling stops a later firing; the handler then sees operation_aborted and does nothing.
  if (guard) guard->cancel();
  if (rec) {
    // A resolve cut off by the deadline is reported as a connect time-out rather than as a
    // resolution error.
    if (*timed_out) co_return std::unexpected(std::string("error connecting: operation timed out"));
    co_return std::unexpected(fmt::format("error resolving host: {}", rec.message()));
  }

  beast::tcp_stream tcp_stream(ex);
  set_deadline(tcp_stream, deadline);
  // Tries each resolved endpoint in order until one connects, all under the same deadline.
  auto [cec, ep] = co_await tcp_stream.async_connect(results, kTuple);
  (void)ep;
  if (cec) co_return std::unexpected(fmt::format("error connecting: {}", describe(cec)));

  // On plain HTTP the TCP stream serves as both the stream and its own lowest layer.
  if (!url->tls)
    co_return co_await exchange(tcp_stream, tcp_stream, *url, req, deadline, options.headers_only,
                                impl->body_limit);

  // A client-specific context takes precedence; otherwise the shared default is used.
  std::shared_ptr<const TlsSetup> tls = impl->tls;
  if (!tls) {
    std::string error;
    tls = default_tls(error);
    if (!tls) co_return std::unexpected(error);
  }
  // tcp_stream is moved into the TLS stream, so from here its timer and socket are reached through
  // `lowest`.
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), tls->ctx);
  // This must run before the handshake for SNI and name verification to take effect.
  configure_client_ssl(stream.native_handle(), url->host);
  auto& lowest = beast::get_lowest_layer(stream);
  set_deadline(lowest, deadline);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return std::unexpected(fmt::format("TLS handshake failed: {}", describe(hec)));
  co_return co_await exchange(stream, lowest, *url, req, deadline, options.headers_only,
                              impl->body_limit);
}

}  // namespace pellory::transport::http
