// The embedded Haystack HTTP API server: the builder, its run, the request
// middleware and the permission that each path requires.
//
// `run` builds the server's shared state, starts the federation's
// background sync on the run time that drives it, binds the listener
// (every address the host resolves to) and serves HTTP/1.0 and 1.1 on plain
// TCP: one accept thread hands connections to a set of worker threads (one
// per hardware thread), each a single-threaded executor running its own copy
// of the route table over the one shared state. It ends on SIGINT, SIGTERM
// or SIGQUIT, or when the awaiting coroutine is cancelled. The signal
// handlers that were installed before keep running (they are chained, and
// restored once no server runs), so a host's own interrupt handling still
// works while and after a server runs.
#pragma once

#include <chrono>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "quillet/graph/shared.hpp"
#include "quillet/ontology/namespace.hpp"
#include "zelvane/actions.hpp"
#include "zelvane/auth/manager.hpp"
#include "zelvane/error.hpp"
#include "zelvane/federation.hpp"
#include "zelvane/ops/route.hpp"
#include "zelvane/state.hpp"

namespace zelvane::app {

// Bodies that handlers read are at most this many bytes, after any content
// encoding has been decoded.
inline constexpr std::size_t kBodyLimit = 2'097'152;
// The same for the routes that take whole entity sets (import, restore): a
// backup is refused rather than made larger than this.
inline constexpr std::size_t kLargeBodyLimit = 268'435'456;

class HaystackServer {
 public:
  using RunResult = std::expected<void, std::error_code>;

  // Defaults: 127.0.0.1:8080, an empty namespace, no users (authentication
  // off), no actions, no connectors.
  explicit HaystackServer(quillet::graph::shared::SharedGraph graph);

  HaystackServer host(std::string_view host) &&;
  HaystackServer port(std::uint16_t port) &&;
  HaystackServer with_auth(auth::AuthManager auth) &&;
  HaystackServer with_namespace(quillet::ontology::DefNamespace ns) &&;
  HaystackServer with_federation(federation::Federation federation) &&;

  const std::string& host_name() const { return host_; }
  std::uint16_t port_number() const { return port_; }

  // Serves until stopped. Fails with the resolver's or the operating
  // system's error when the listener cannot be bound (after the start-up
  // log line); the federation's sync tasks keep running either way.
  boost::asio::awaitable<RunResult> run() &&;

 private:
  friend boost::asio::awaitable<RunResult> run_server(HaystackServer server);

  quillet::graph::shared::SharedGraph graph_;
  quillet::ontology::DefNamespace namespace_;
  auth::AuthManager auth_;
  actions::ActionRegistry actions_;
  federation::Federation federation_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 8080;
};

// How long a connection may take over each step before it is closed: the
// whole request head (also the wait between requests on a kept-alive
// connection), a request body, and the writing of an answer.
struct Timeouts {
  std::chrono::milliseconds head{5'000};
  std::chrono::milliseconds body{60'000};
  std::chrono::milliseconds write{60'000};
};
// The limits that connections use from their next step on.  Only tests
// change them, to keep their waits short.
Timeouts timeouts();
void set_timeouts(Timeouts t);

// "admin" for /api/system/..., "write" for /api/federation/sync... and the
// write ops, "read" for everything else.
std::string_view required_permission(std::string_view path);

// Lets the public requests through (any method on /api/about, GET on
// /api/ops and /api/formats), and everything when the server has no users;
// otherwise requires a live bearer token whose user holds the path's
// permission, and attaches that user to the request.
std::expected<void, error::HaystackError> auth_middleware(ops::Request& req,
                                                          const state::AppStatePtr& state);

// A refused request body: 413 past kBodyLimit, 400 when it cannot be decoded.
struct BodyFailure {
  std::uint16_t status;
  std::string message;
};

// A request body as UTF-8 text: its Content-Encoding (zstd, gzip, deflate,
// br; any other is taken as identity) undone within `limit` (kBodyLimit, or
// kLargeBodyLimit for the routes that take whole entity sets), then its
// bytes checked as UTF-8 or converted from the Latin-1 charsets of the
// Content-Type.
std::expected<std::string, BodyFailure> decode_body(std::string raw,
                                                    std::string_view content_encoding,
                                                    std::string_view content_type,
                                                    std::size_t limit = kBodyLimit);

}  // namespace zelvane::app
