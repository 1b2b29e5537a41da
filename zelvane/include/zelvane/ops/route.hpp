// What a route handler sees of a request and what it answers, and the route
// table that maps (method, path) to a handler.
//
// The HTTP engine (zelvane/src/app.cpp) reads the request head, runs the
// authentication middleware, finds the route, reads and decodes the body
// when the route takes one, calls the handler and writes its answer.
// Handlers never touch the socket.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvane/auth/manager.hpp"
#include "zelvane/error.hpp"
#include "zelvane/state.hpp"

namespace zelvane::ops {

using boost::asio::awaitable;
using error::HaystackError;
using state::AppState;
using state::AppStatePtr;

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string path;    // the target's path, without the query, not decoded
  // Header lines in the order received (names as sent).
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as text (content encoding and charset decoded), for routes that
  // read one; empty otherwise.
  std::string body;
  // The caller, attached by the middleware when the server has users.
  std::optional<auth::AuthUser> user;
  // Path parameters ("{name}" segments), percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;

  // The first header line of that name (case-insensitive), or none when
  // there is none or its value holds a byte other than tab or visible ASCII.
  std::optional<std::string_view> header(std::string_view name) const;
  // The same, absent as the empty text.
  std::string_view header_text(std::string_view name) const {
    return header(name).value_or(std::string_view());
  }
  std::optional<std::string_view> param(std::string_view name) const;
  // The caller's user name, "anonymous" when none is attached.
  std::string_view username() const { return user ? std::string_view(user->username) : "anonymous"; }
};

struct Response {
  std::uint16_t status = 200;
  // Extra header lines (Content-Type among them when there is one).
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body; for a streamed answer the first bytes.
  std::string body;
  // Streamed answers only: the pieces sent after `body`, each as a chunk.
  std::vector<std::string> pieces;
  bool streamed = false;

  // 200 with Content-Type and the body.
  static Response ok(std::string_view content_type, std::string body);
  // A plain-text answer without Content-Type.
  static Response text(std::uint16_t status, std::string body);
  // The Zinc error grid of the error, with its status.
  static Response from_error(const HaystackError& err);
  void set_header(std::string name, std::string value);
};

using HandlerResult = std::expected<Response, HaystackError>;
using Handler = std::function<awaitable<HandlerResult>(Request, AppStatePtr)>;

// Whether the engine reads the request body for the handler (content
// decoded, at most 2 MiB; `Large`: at most 256 MiB, for the routes that take
// whole entity sets) or leaves it unread.
enum class BodyMode : std::uint8_t { None, Text, Large };

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;    // full path; a segment "{name}" matches one segment
  BodyMode body = BodyMode::None;
  Handler handler;
};

class RouteTable {
 public:
  // Registers routes under a scope prefix ("/api", "/api/system").
  class Scope {
   public:
    Scope& get(std::string_view path, Handler h, BodyMode body = BodyMode::None);
    Scope& post(std::string_view path, Handler h, BodyMode body = BodyMode::Text);
    Scope scope(std::string_view path) const { return Scope(*table_, prefix_ + std::string(path)); }

   private:
    friend class RouteTable;
    Scope(RouteTable& t, std::string prefix) : table_(&t), prefix_(std::move(prefix)) {}
    RouteTable* table_;
    std::string prefix_;
  };

  Scope scope(std::string_view prefix) { return Scope(*this, std::string(prefix)); }
  void add(Route route) { routes_.push_back(std::move(route)); }

  struct Match {
    const Route* route = nullptr;  // null: no route
    bool method_not_allowed = false;  // the path is known, the method is not
    std::vector<std::pair<std::string, std::string>> params;
  };
  // The first route whose path and method match; 405 when only the path
  // matches, 404 when nothing does.
  Match find(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Registers the "/api" routes.
void configure(RouteTable& table);

// The common answer of an op: the grid encoded for Accept (200), or the
// 500 "encoding error: {}".
HandlerResult respond_grid(const quillet::data::HGrid& grid, std::string_view accept);

}  // namespace zelvane::ops
