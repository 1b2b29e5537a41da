/*
 * Runs a two-step SCRAM login over HTTP and returns the auth token the server hands back.
 * authenticate drives it: a HELLO request is answered with a 401 challenge, which
 * read_hello_answer parses through parse_www_authenticate. check_iterations then bounds the
 * key-derivation cost before the client-final message is built. A second request carries that
 * message, and read_scram_answer accepts the answer only if the server signature matches the one
 * computed locally. Both requests share one SendOptions, so a single deadline covers the whole
 * login.
 */
#include "pellory/auth.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "quillet/auth.hpp"

namespace pellory::auth {

namespace qa = quillet::auth;
using transport::http::HttpRequest;
using transport::http::HttpResponse;
using transport::http::status_text;
using transport::http::trim_trailing_slashes;

namespace {

// Case-sensitive prefix test; a subject shorter than the prefix simply fails, since substr clamps
// to the available length.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits at every ",", trims each part, and keeps the last value of each of
// the two names (matched exactly); other parts are ignored.
void scan_params(std::string_view text, std::string_view first_name,
                 std::optional<std::string>& first, std::string_view second_name,
                 std::optional<std::string>& second) {
  // Example: "handshakeToken=abc, data=xyz" splits into "handshakeToken=abc" and "data=xyz", which
  // set first to "abc" and second to "xyz".
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part =
        qa::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                    : comma - start));
    // The name includes its "=", so the test is a plain prefix match on the trimmed part. An empty
    // value such as "data=" still counts as present, and a repeated name overwrites the earlier
    // value.
    if (starts_with(part, first_name))
      first = std::string(qa::trim(part.substr(first_name.size())));
    else if (starts_with(part, second_name))
      second = std::string(qa::trim(part.substr(second_name.size())));
    // The part after the last comma is handled before this break. Empty text yields one empty
    // part, which matches neither name.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// The first value of a header, when it is readable.
const std::string* readable_header(const HttpResponse& res, std::string_view name) {
  const std::string* v = res.header(name);
  // A header that exists but holds a control byte or any byte above 0x7E is reported exactly like
  // a missing one.
  if (v == nullptr || !is_readable_header_value(*v)) return nullptr;
  return v;
}

}  // namespace

// Accepts only printable ASCII and tab, so an empty value passes and any byte of 0x80 or above
// fails.
bool is_readable_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

ClientResult<std::pair<std::string, std::string>> parse_www_authenticate(std::string_view value) {
  std::string_view v = qa::trim(value);
  // The scheme test runs after trimming and is case-sensitive, and it needs a single space after
  // "SCRAM"; the 6 below is the length of that prefix.
  if (!starts_with(v, "SCRAM ")) {
    return std::unexpected(ClientError::auth("WWW-Authenticate not SCRAM scheme"));
  }
  std::optional<std::string> token, data;
  scan_params(v.substr(6), "handshakeToken=", token, "data=", data);
  if (!token) return std::unexpected(ClientError::auth("missing handshakeToken in WWW-Authenticate"));
  if (!data) return std::unexpected(ClientError::auth("missing data in WWW-Authenticate"));
  return std::pair{std::move(*token), std::move(*data)};
}

ClientResult<std::pair<std::string, std::string>> parse_auth_info(std::string_view value) {
  std::optional<std::string> token, data;
  // No scheme prefix is expected here: the whole header value is scanned for the two names.
  scan_params(value, "authToken=", token, "data=", data);
  if (!token)
    return std::unexpected(ClientError::auth("missing authToken in Authentication-Info header"));
  if (!data) return std::unexpected(ClientError::auth("missing data in Authentication-Info header"));
  return std::pair{std::move(*token), std::move(*data)};
}

// Returns nullopt when the base64 fails to decode or the text does not match the expected layout.
// Example: "r=abc,s=xyz,i=4096" has commas at 5 and 11, so the part is "i=4096" and the result is
// 4096. Anything after the digits, such as ",e=1", fails the digit loop.
std::optional<uint64_t> server_first_iterations(std::string_view server_first_b64) {
  auto raw = qa::base64_decode(server_first_b64);
  if (!raw) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  // "r=...,s=...,i=N": the third attribute.
  size_t first = text.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find(',', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view part = qa::trim(text.substr(second + 1));
  if (!starts_with(part, "i=")) return std::nullopt;
  part.remove_prefix(2);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The guard keeps v*10+d at or below UINT64_MAX. Any larger count clamps to UINT64_MAX, which
    // still fails the iteration limit check instead of wrapping to a small number.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;  // far past any limit
    v = v * 10 + d;
  }
  return v;
}

ClientResult<std::pair<std::string, std::string>> read_hello_answer(const HttpResponse& res) {
  // Only 401 is accepted here; a 200 or any other status means no challenge arrived, so the login
  // fails.
  if (res.status != 401) {
    return std::unexpected(ClientError::auth(
        fmt::format("expected 401 from HELLO, got {}", status_text(res.status))));
  }
  const std::string* www = readable_header(res, "WWW-Authenticate");
  if (www == nullptr) {
    return std::unexpected(ClientError::auth("missing WWW-Authenticate header in 401 response"));
  }
  return parse_www_authenticate(*www);
}

ClientResult<void> check_iterations(std::string_view server_first_b64) {
  // Only a count that parses and exceeds kMaxScramIterations fails here. When the count cannot be
  // read, this check passes and the message is left to client_final_message.
  if (auto n = server_first_iterations(server_first_b64); n && *n > kMaxScramIterations) {
    return std::unexpected(ClientError::auth(fmt::format(
        "server demands {} SCRAM iterations, more than the limit of {}", *n, kMaxScramIterations)));
  }
  return {};
}

ClientResult<std::string> read_scram_answer(const HttpResponse& res,
                                            const quillet::auth::Bytes& server_signature) {
  // Any status from 200 to 299 counts as success; every other status fails before the headers are
  // looked at.
  if (res.status < 200 || res.status > 299) {
    return std::unexpected(ClientError::auth(
        fmt::format("SCRAM phase failed with status {}", status_text(res.status))));
  }
  const std::string* info_value = readable_header(res, "Authentication-Info");
  if (info_value == nullptr) {
    return std::unexpected(ClientError::auth("missing Authentication-Info header in SCRAM response"));
  }
  auto info = parse_auth_info(*info_value);
  if (!info) return std::unexpected(std::move(info.error()));
  auto& [auth_token, server_final_b64] = *info;

  // The server's signature.
  auto server_final = qa::base64_decode(server_final_b64);
  if (!server_final) {
    return std::unexpected(ClientError::auth(
        fmt::format("invalid base64 in server-final data: {}", server_final.error())));
  }
  std::string_view final_text(reinterpret_cast<const char*>(server_final->data()),
                              server_final->size());
  if (auto ok = qa::check_utf8(final_text); !ok) {
    return std::unexpected(
        ClientError::auth(fmt::format("invalid UTF-8 in server-final data: {}", ok.error())));
  }
  // The server-final text must begin with "v="; everything after those two bytes is read as the
  // base64 signature.
  if (!starts_with(final_text, "v=")) {
    return std::unexpected(ClientError::auth("server-final message missing v= prefix"));
  }
  auto signature = qa::base64_decode(final_text.substr(2));
  if (!signature) {
    return std::unexpected(ClientError::auth(
        fmt::format("invalid base64 in server signature: {}", signature.error())));
  }
  // The decoded bytes must equal, byte for byte, the signature client_final_message computed from
  // the same exchange.
  if (*signature != server_signature) {
    return std::unexpected(ClientError::auth("server signature verification failed"));
  }
  return std::move(auth_token);
}

awaitable<ClientResult<std::string>> authenticate(const HttpClient& client, std::string base_url,
                                                  std::string username, std::string password,
                                                  std::chrono::nanoseconds time_limit) {
  const std::string url = fmt::format("{}/about", trim_trailing_slashes(base_url));
  // One deadline for the whole login; the answers are read up to their
  // headers only.
  transport::http::SendOptions options;
  options.headers_only = true;
  options.deadline = std::chrono::steady_clock::now() + time_limit;
  // When a send fails and the shared deadline has already passed, a timeout message is reported in
  // place of the raw transport text.
  auto send_failed = [&](std::string text) {
    if (std::chrono::steady_clock::now() >= *options.deadline)
      return ClientError::transport(
          fmt::format("login timed out after {}", error::format_duration(time_limit)));
    return ClientError::transport(std::move(text));
  };

  // HELLO.
  const std::string user_b64 = qa::base64_encode(qa::as_bytes(username));
  qa::ClientFirst first = qa::client_first_message(username);
  HttpRequest hello;
  hello.method = "GET";
  hello.url = url;
  hello.headers.emplace_back(
      "Authorization", fmt::format("HELLO username={}, data={}", user_b64, first.message_b64));
  auto hello_res = co_await client.send(std::move(hello), options);
  // A failed send is a transport error. A reply that is not the expected 401 is an auth error from
  // read_hello_answer.
  if (!hello_res) co_return std::unexpected(send_failed(std::move(hello_res.error())));
  auto challenge = read_hello_answer(*hello_res);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  auto& [handshake_token, server_first] = *challenge;

  // SCRAM. The key derivation costs what the server asks: refuse a count
  // past the limit before spending it.
  if (auto cost = check_iterations(server_first); !cost) {
    // This early return skips client_final_message, so the by-value password copy is wiped here as
    // well.
    qa::wipe(password.data(), password.size());
    co_return std::unexpected(std::move(cost.error()));
  }
  auto final_msg = qa::client_final_message(password, first.client_nonce, server_first, username);
  // The password has no use after the final message is built, so it is wiped before the result is
  // checked; both exits past this point are covered.
  qa::wipe(password.data(), password.size());
  if (!final_msg) co_return std::unexpected(ClientError::auth(final_msg.error().to_string()));
  HttpRequest scram;
  scram.method = "GET";
  scram.url = url;
  scram.headers.emplace_back("Authorization",
                             fmt::format("SCRAM handshakeToken={}, data={}", handshake_token,
                                         final_msg->message_b64));
  auto scram_res = co_await client.send(std::move(scram), options);
  if (!scram_res) co_return std::unexpected(send_failed(std::move(scram_res.error())));
  // The options and their deadline are reused, so the two requests together share the single
  // time_limit.
  co_return read_scram_answer(*scram_res, final_msg->server_signature);
}

}  // namespace pellory::auth
