// The Authorization header values of the HELLO, SCRAM and BEARER schemes, and
// the server's two answer headers.
#include <fmt/format.h>

#include "quillet/auth.hpp"

namespace quillet::auth {

namespace {

// Calls `f(piece)` for every comma-separated piece, trimmed.
template <class F>
void for_each_piece(std::string_view text, F&& f) {
  // Text with no comma gives a single call, and empty text gives one call with an empty piece; a
  // trailing comma adds an empty last piece.
  for (;;) {
    size_t comma = text.find(',');
    f(trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

AuthResult<AuthHeader> parse_hello(std::string_view rest) {
  std::optional<std::string_view> username;
  std::optional<std::string_view> data;
  for_each_piece(rest, [&](std::string_view piece) {
    // Unknown pieces are ignored, and a repeated key overwrites the earlier one, so the last wins.
    if (piece.starts_with("username=")) {
      username = trim(piece.substr(9));
    } else if (piece.starts_with("data=")) {
      data = trim(piece.substr(5));
    }
  });
  if (!username) return std::unexpected(AuthError::invalid_header("missing username= in HELLO"));
  // Only the username is base64 and must be valid UTF-8; `data` is kept as written, undecoded.
  auto raw = base64_decode(*username);
  if (!raw) return std::unexpected(AuthError::base64_decode(std::move(raw.error())));
  std::string name(raw->begin(), raw->end());
  if (auto ok = check_utf8(name); !ok) {
    return std::unexpected(AuthError::invalid_header(std::move(ok.error())));
  }
  // `data` is optional in HELLO but required in SCRAM.
  HelloHeader h{std::move(name), std::nullopt};
  if (data) h.data = std::string(*data);
  return AuthHeader(std::move(h));
}

AuthResult<AuthHeader> parse_scram(std::string_view rest) {
  std::optional<std::string_view> token;
  std::optional<std::string_view> data;
  for_each_piece(rest, [&](std::string_view piece) {
    if (piece.starts_with("handshakeToken=")) {
      token = trim(piece.substr(15));
    } else if (piece.starts_with("data=")) {
      data = trim(piece.substr(5));
    }
  });
  if (!token) {
    return std::unexpected(AuthError::invalid_header("missing handshakeToken= in SCRAM"));
  }
  if (!data) return std::unexpected(AuthError::invalid_header("missing data= in SCRAM"));
  return AuthHeader(ScramHeader{std::string(*token), std::string(*data)});
}

}  // namespace

AuthResult<AuthHeader> parse_auth_header(std::string_view value) {
  const std::string_view v = trim(value);
  // Scheme names match case-sensitively and need a following space, so a bare "HELLO" falls
  // through to the unrecognized-scheme error.
  if (v.starts_with("HELLO ")) return parse_hello(v.substr(6));
  if (v.starts_with("SCRAM ")) return parse_scram(v.substr(6));
  if (v.starts_with("BEARER ")) {
    std::string_view rest = trim(v.substr(7));
    // `authToken=` must open the rest, so any piece before it is refused.
    if (!rest.starts_with("authToken=")) {
      return std::unexpected(AuthError::invalid_header("missing authToken= in BEARER"));
    }
    // The token runs to the end of the value, commas included.
    return AuthHeader(BearerHeader{std::string(trim(rest.substr(10)))});
  }
  // The message quotes the whole trimmed value.
  return std::unexpected(
      AuthError::invalid_header(fmt::format("unrecognized auth scheme: {}", v)));
}

std::string format_www_authenticate(std::string_view handshake_token, std::string_view hash,
                                    std::string_view data) {
  // ("t", "SHA-256", "d") gives "SCRAM handshakeToken=t, hash=SHA-256, data=d"; parse_scram would
  // read back only the token and data.
  return fmt::format("SCRAM handshakeToken={}, hash={}, data={}", handshake_token, hash, data);
}

// Carries no scheme prefix, unlike the SCRAM challenge.
std::string format_auth_info(std::string_view auth_token, std::string_view data) {
  return fmt::format("authToken={}, data={}", auth_token, data);
}

}  // namespace quillet::auth
