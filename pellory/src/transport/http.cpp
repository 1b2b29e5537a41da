/*
 * Carries server operations over HTTP. HttpTransport sends each op to base_url/op with the bearer
 * token; read-only ops use GET, and the rest POST the grid encoded with the codec chosen by
 * format_. Replies are checked for HTTP status, converted to valid UTF-8, decoded, and checked for
 * an error grid. Helpers supply status text, lossy UTF-8 repair and truncation of remote text for
 * error messages. connect logs in with a default client and then builds the transport, which gets
 * its own client with a request timeout.
 */
#include "pellory/transport/http.hpp"

#include <fmt/format.h>

#include "pellory/auth.hpp"
#include "quillet/codecs/codec.hpp"
#include "quillet/codecs/zinc.hpp"

namespace pellory::transport::http {

// Compile-time check that HttpTransport satisfies the Transport concept used by HaystackClient.
static_assert(Transport<HttpTransport>);

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

namespace {

// Unknown codes yield nullptr, which status_text replaces with a placeholder.
const char* reason_phrase(unsigned code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// Length of the well-formed UTF-8 sequence at `i`, or the length of its
// maximal invalid prefix as a negative number.
int utf8_step(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> int {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : -1;
  };
  // Past the end, at() yields -1, which also takes the one-byte path here; utf8_lossy never calls
  // with i at or past the end.
  int b0 = at(i);
  if (b0 < 0x80) return 1;
  int need;
  int lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed range for the first continuation byte turns away overlong and surrogate
    // encodings. Example: E0 80 fails since 0x80 < 0xA0, returning -1, so only the lead byte is
    // replaced.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    int b = at(i + k);
    int l = k == 1 ? lo : 0x80;
    int h = k == 1 ? hi : 0xBF;
    // A missing or bad continuation byte ends the sequence. Example: E2 82 at the end of the text
    // returns -2, so both bytes are replaced together.
    if (b < l || b > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::string cut_remote_text(std::string_view text, size_t max) {
  // Text within the limit is only repaired. Longer text is cut at max bytes, repaired, and given a
  // marker plus the original byte count.
  if (text.size() <= max) return utf8_lossy(text);
  // Back off to the start of a character: never split a UTF-8 sequence.
  size_t end = max;
  // text[end] exists because the text is longer than max. Each continuation byte at the cut moves
  // it back, at most three times. Example: if text[10] and text[9] are continuation bytes and
  // text[8] is a lead byte, the cut lands at 8.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i)
    --end;
  return fmt::format("{}\xE2\x80\xA6 ({} bytes)", utf8_lossy(text.substr(0, end)), text.size());
}

std::string status_text(unsigned code) {
  const char* reason = reason_phrase(code);
  // Example: 401 gives "401 Unauthorized"; 299 gives "299 <unknown status code>".
  return fmt::format("{} {}", code, reason ? reason : "<unknown status code>");
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    int n = utf8_step(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      // An invalid sequence is replaced by one fixed three-byte sequence, and all of its bytes are
      // skipped, so the loop always advances.
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

namespace {

HttpClient transport_client() {
  // If a client with a timeout cannot be built, the default client is used, which ends up with no
  // request timeout.
  if (auto c = HttpClient::with_timeout(HttpTransport::kRequestTimeout)) return *c;
  return *HttpClient::make_default();
}

}  // namespace

HttpTransport::HttpTransport(std::string_view base_url, std::string auth_token)
    : HttpTransport(base_url, std::move(auth_token), transport_client()) {}

HttpTransport::HttpTransport(std::string_view base_url, std::string auth_token,
                             HttpClient client)
    : base_url_(trim_trailing_slashes(base_url)),
      auth_token_(std::move(auth_token)),
      format_("text/zinc"),
      client_(std::move(client)) {}

awaitable<ClientResult<HGrid>> HttpTransport::call(std::string_view op, const HGrid& grid) const {
  // An unknown format falls back to the Zinc codec, although format_ is still sent as the Accept
  // header.
  const quillet::codecs::Codec* codec = quillet::codecs::codec_for(format_);
  if (codec == nullptr) codec = &quillet::codecs::ZINC;

  HttpRequest req;
  req.url = fmt::format("{}/{}", base_url_, op);
  req.headers.emplace_back("Authorization", fmt::format("BEARER authToken={}", auth_token_));
  // These three ops are sent as GET with no body, so the grid argument is ignored for them.
  if (op == "about" || op == "ops" || op == "formats") {
    req.method = "GET";
  } else {
    auto text = codec->encode_grid(grid);
    if (!text) co_return std::unexpected(ClientError::codec(text.error().to_string()));
    req.method = "POST";
    req.headers.emplace_back("Content-Type", std::string(codec->mime_type()));
    req.body = std::move(*text);
  }
  req.headers.emplace_back("Accept", format_);

  auto res = co_await client_.send(std::move(req));
  if (!res) co_return std::unexpected(ClientError::transport(std::move(res.error())));
  // Non-2xx replies become server errors carrying the status text and, through cut_remote_text, a
  // bounded head of the body.
  if (res->status < 200 || res->status > 299) {
    // Only the head of a remote error body reaches the message.
    co_return std::unexpected(ClientError::server(fmt::format(
        "HTTP {} \xE2\x80\x94 {}", status_text(res->status), cut_remote_text(res->body))));
  }
  std::string text = utf8_lossy(res->body);
  // The raw body is released before decoding, so only the repaired copy is held during
  // decode_grid.
  res->body.clear();
  res->body.shrink_to_fit();
  auto decoded = codec->decode_grid(text);
  if (!decoded) co_return std::unexpected(ClientError::codec(decoded.error().to_string()));
  // A grid flagged as an error becomes a server error with its dis text, truncated, or a fixed
  // message when dis is absent or not a string.
  if (decoded->is_err()) {
    const quillet::kinds::Kind* dis = decoded->meta.get("dis");
    const std::string* s = dis ? dis->str() : nullptr;
    co_return std::unexpected(
        ClientError::server(s ? cut_remote_text(*s) : std::string("unknown server error")));
  }
  co_return std::move(*decoded);
}

// No connection state is held, so closing always succeeds.
awaitable<ClientResult<void>> HttpTransport::close() const { co_return ClientResult<void>(); }

awaitable<ClientResult<HaystackClient<HttpTransport>>> connect(std::string url,
                                                              std::string username,
                                                              std::string password) {
  client::ensure_crypto_provider();
  // The login client has no request timeout of its own; authenticate's deadline bounds the login.
  auto login_client = HttpClient::make_default();
  if (!login_client) co_return std::unexpected(ClientError::connection(login_client.error()));
  auto token = co_await auth::authenticate(*login_client, url, std::move(username),
                                           std::move(password));
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The two-argument constructor builds a fresh client through transport_client instead of reusing
  // the login client.
  co_return HaystackClient<HttpTransport>(HttpTransport(url, std::move(*token)));
}

}  // namespace pellory::transport::http
