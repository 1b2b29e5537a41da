/*
 * Serves the about and close operations and carries out the authentication handshake on the about
 * request. With authentication off, about answers at once. Otherwise the Authorization header is
 * parsed and dispatched on its scheme: HELLO returns a challenge, SCRAM returns authentication
 * info, and a bearer token is checked before the about grid is sent. Failures answer with an error
 * grid in the client's accepted format, and refused header text is cut to its scheme word before
 * it is logged or echoed. Close revokes a bearer token if one is presented and always answers with
 * an empty grid.
 */
#include "zelvane/ops/about.hpp"

#include <variant>

#include "quillet/auth.hpp"
#include "server_log.hpp"
#include "zelvane/content.hpp"

namespace zelvane::ops::about {

using quillet::data::HCol;
using quillet::data::HDict;
using quillet::data::HGrid;
using quillet::kinds::Kind;

namespace {

auto log() { return detail::server_logger("zelvane::ops::about"); }

// A refused header is described by its scheme word alone: whatever follows
// the scheme may be a credential and is never echoed or logged.
std::string describe_header_error(std::string text) {
  // For "unrecognized auth scheme: Basic abc" the text is cut to "unrecognized auth scheme:
  // Basic"; text without a space or tab after the scheme word is kept whole.
  static constexpr std::string_view kScheme = "unrecognized auth scheme: ";
  auto at = text.find(kScheme);
  if (at != std::string::npos) {
    auto word = at + kScheme.size();
    auto end = text.find_first_of(" \t", word);
    if (end != std::string::npos) text.resize(end);
  }
  return text;
}

}  // namespace

// A single row whose columns are listed in the same order as they are set.
HGrid about_grid() {
  HGrid g;
  g.cols = {HCol("haystackVersion"), HCol("serverName"), HCol("serverVersion"),
            HCol("productName"),     HCol("productUri"), HCol("moduleName"),
            HCol("moduleVersion")};
  HDict row;
  row.set("haystackVersion", Kind(std::string("4.0")));
  row.set("serverName", Kind(std::string("tarnwick")));
  row.set("serverVersion", Kind(std::string("0.6.3")));
  row.set("productName", Kind(std::string("tarnwick")));
  row.set("productUri", Kind(quillet::kinds::Uri(std::string(kProductUri))));
  row.set("moduleName", Kind(std::string("zelvane")));
  row.set("moduleVersion", Kind(std::string("0.6.3")));
  g.rows.push_back(std::move(row));
  return g;
}

// A missing Accept header becomes an empty string, which parse_accept maps to kZinc.
Response respond_about_grid(std::optional<std::string_view> accept) {
  auto enc = content::encode_response_grid(about_grid(), accept.value_or(std::string_view()));
  if (!enc) {
    log()->error("Failed to encode about grid: {}", enc.error().to_string());
    return Response::text(500, "encoding error");
  }
  return Response::ok(enc->content_type, std::move(enc->body));
}

// If even the error grid cannot be encoded, a plain-text body still carries the intended status.
Response respond_error_grid(const HGrid& grid, std::string_view accept, std::uint16_t status) {
  auto enc = content::encode_response_grid(grid, accept);
  if (!enc) return Response::text(status, "error");
  Response r = Response::ok(enc->content_type, std::move(enc->body));
  r.status = status;
  return r;
}

awaitable<HandlerResult> handle(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  // With authentication off every request gets the about grid, whatever headers it carries.
  if (!state->auth_enabled()) co_return respond_about_grid(accept);

  auto header = req.header("Authorization");
  if (!header) {
    Response r = Response::text(401, "Authentication required");
    r.set_header("WWW-Authenticate", "HELLO");
    co_return r;
  }

  auto parsed = quillet::auth::parse_auth_header(*header);
  if (!parsed) {
    std::string why = describe_header_error(parsed.error().to_string());
    log()->warn("Invalid Authorization header: {}", why);
    co_return Response::text(400, "Invalid Authorization header: " + why);
  }

  // The HELLO data is optional and is passed on as an empty optional when absent.
  if (const auto* hello = std::get_if<quillet::auth::HelloHeader>(&*parsed)) {
    std::optional<std::string_view> data;
    if (hello->data) data = *hello->data;
    auto challenge = state->auth.handle_hello(hello->username, data);
    if (!challenge) {
      log()->warn("HELLO failed for {}: {}", hello->username, challenge.error());
      co_return respond_error_grid(
          error::error_grid("authentication failed: " + challenge.error()), accept, 403);
    }
    // A 401 with the challenge header is the expected next step of the handshake, not a refusal.
    Response r = Response::text(401, std::string());
    r.set_header("WWW-Authenticate", std::move(*challenge));
    co_return r;
  }

  if (const auto* scram = std::get_if<quillet::auth::ScramHeader>(&*parsed)) {
    auto answer = state->auth.handle_scram(scram->handshake_token, scram->data);
    if (!answer) {
      log()->warn("SCRAM verification failed: {}", answer.error());
      co_return respond_error_grid(error::error_grid("authentication failed"), accept, 403);
    }
    Response r = Response::text(200, std::string());
    r.set_header("Authentication-Info", std::move(answer->auth_info));
    co_return r;
  }

  // Any header that is neither HELLO nor SCRAM is read as a bearer token here.
  const auto& bearer = std::get<quillet::auth::BearerHeader>(*parsed);
  if (state->auth.validate_token(bearer.auth_token)) co_return respond_about_grid(accept);
  co_return respond_error_grid(error::error_grid("invalid or expired auth token"), accept, 401);
}

// Only a successfully parsed bearer header from an authenticated user is revoked. Every request,
// signed in or not, gets an empty grid.
awaitable<HandlerResult> handle_close(Request req, AppStatePtr state) {
  std::string_view accept = req.header_text("Accept");
  if (req.user) {
    if (auto header = req.header("Authorization")) {
      auto parsed = quillet::auth::parse_auth_header(*header);
      if (parsed) {
        if (const auto* bearer = std::get_if<quillet::auth::BearerHeader>(&*parsed)) {
          state->auth.revoke_token(bearer->auth_token);
        }
      }
    }
    log()->info("User {} logged out", req.user->username);
  }
  auto enc = content::encode_response_grid(HGrid(), accept);
  if (!enc) co_return Response::text(500, "encoding error");
  co_return Response::ok(enc->content_type, std::move(enc->body));
}

}  // namespace zelvane::ops::about
