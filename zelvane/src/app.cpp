// The HTTP engine of the server: builder, start-up, accept thread, worker
// threads, the per-connection loop (head, middleware, routing, body, handler,
// answer) and the request-body decoding.
#include "zelvane/app.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "offload.hpp"
#include "quillet/auth.hpp"
#include "server_log.hpp"
#include "stop_signals.hpp"
#include "zelvane/content.hpp"
#include "zelvane/ws.hpp"

namespace zelvane::app {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error::HaystackError;
using namespace std::chrono_literals;

namespace {

// The time limits (see Timeouts), in milliseconds.
std::atomic<std::int64_t> g_head_ms{5'000};
std::atomic<std::int64_t> g_body_ms{60'000};
std::atomic<std::int64_t> g_write_ms{60'000};
// Each accessor loads its atomic on every call, so set_timeouts changes the next deadline of
// connections already open as well as new ones.
std::chrono::milliseconds head_timeout() { return std::chrono::milliseconds(g_head_ms.load()); }
std::chrono::milliseconds body_timeout() { return std::chrono::milliseconds(g_body_ms.load()); }
std::chrono::milliseconds write_timeout() { return std::chrono::milliseconds(g_write_ms.load()); }
// A request head larger than this fails the head read with header_limit, which session answers
// with 431 and then closes.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// linger_close stops draining the peer after this many bytes or after kLingerTime, whichever comes
// first.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr auto kLingerTime = 2s;
constexpr int kListenBacklog = 1024;

auto log() { return detail::server_logger("zelvane::app"); }

// Awaited operations hand back their error_code in a tuple instead of throwing, so each await
// below tests `ec` itself.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// ---------------------------------------------------------------------------
// Request-body decoding

bool iequals(std::string_view a, std::string_view b) {
  // ASCII-only case folding: texts of different length never match, and bytes outside A–Z must be
  // equal as they are.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Trims spaces and tabs only, the whitespace that HTTP allows around header values and parameters.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One 413 text serves three cases: a declared length over the limit, a body the parser stops at
// the limit, and decoded output that grows past it.
BodyFailure too_large(std::size_t limit) {
  return {413, fmt::format("request body too large (limit {} bytes)", limit)};
}
BodyFailure undecodable(std::string_view what) {
  return {400, fmt::format("request body could not be decoded: {}", what)};
}

// Decodes until all input is consumed and ZSTD_decompressStream reports a finished frame (0);
// `last` starts at 1 so that even an empty body goes through the loop once and must finish a
// frame.
std::expected<std::string, BodyFailure> inflate_zstd(std::string_view in, std::size_t limit) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(),
                                                               &ZSTD_freeDStream);
  if (!ds) return std::unexpected(undecodable("zstd: out of memory"));
  ZSTD_initDStream(ds.get());
  std::string out;
  std::array<char, 64 * 1024> buf;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  size_t last = 1;
  while (ib.pos < ib.size || last != 0) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &ib);
    if (ZSTD_isError(last)) return std::unexpected(undecodable(ZSTD_getErrorName(last)));
    // The size is checked before appending, so `out` never holds more than `limit` bytes; the
    // decoder stops at the first 64 KiB piece that would pass it.
    if (out.size() + ob.pos > limit) return std::unexpected(too_large(limit));
    out.append(buf.data(), ob.pos);
    // A finished frame with input left keeps the loop going, so frames sent back to back decode
    // into one body.
    if (ob.pos == 0 && ib.pos == ib.size) {
      // No progress and no input left: a truncated frame.
      if (last != 0) return std::unexpected(undecodable("zstd: truncated input"));
      break;
    }
  }
  return out;
}

// gzip (window bits 31) or the zlib format that HTTP calls deflate (15).
std::expected<std::string, BodyFailure> inflate_zlib(std::string_view in, int window_bits,
                                                     std::size_t limit) {
  // Zero-initialising leaves zalloc, zfree and opaque null, which inflateInit2 takes as the
  // default allocator.
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::unexpected(undecodable("zlib init failed"));
  std::string out;
  std::array<char, 64 * 1024> buf;
  // zlib's input pointer is not const, though inflate only reads through it; the count fits uInt
  // because the body parser never hands over more than 256 MiB.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = buf.size() - zs.avail_out;
    // Z_BUF_ERROR means no progress was possible, so it is a failure only when this round produced
    // nothing; Z_NEED_DICT, Z_DATA_ERROR and Z_MEM_ERROR always end the decode.
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
      inflateEnd(&zs);
      return std::unexpected(undecodable(zs.msg != nullptr ? zs.msg : "truncated or corrupt input"));
    }
    if (out.size() + produced > limit) {
      inflateEnd(&zs);
      return std::unexpected(too_large(limit));
    }
    out.append(buf.data(), produced);
    // Decoding stops at the end of the first stream; bytes after it are not read.
    if (rc == Z_STREAM_END) break;
    // The whole body was given up front, so no output and no input left before the stream end
    // means the data stops early.
    if (produced == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return std::unexpected(undecodable("truncated input"));
    }
  }
  inflateEnd(&zs);
  return out;
}

// The whole body is passed in one call per round; NEEDS_MORE_OUTPUT just loops with an empty 64
// KiB buffer, while NEEDS_MORE_INPUT can only mean the data ends before the stream does.
std::expected<std::string, BodyFailure> inflate_brotli(std::string_view in, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::unexpected(undecodable("brotli: out of memory"));
  std::string out;
  std::array<uint8_t, 64 * 1024> buf;
  size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  while (true) {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    auto rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out,
                                            nullptr);
    size_t produced = buf.size() - avail_out;
    if (rc == BROTLI_DECODER_RESULT_ERROR) {
      return std::unexpected(
          undecodable(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get()))));
    }
    if (out.size() + produced > limit) return std::unexpected(too_large(limit));
    out.append(reinterpret_cast<const char*>(buf.data()), produced);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected(undecodable("brotli: truncated input"));
    }
  }
  return out;
}

// windows-1252 bytes 0x80..0x9F as code points (the five undefined ones map
// to the C1 controls of the same value).
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes one, two or three bytes, enough for code points below 0x10000, which is all to_text
// passes; e.g. 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The charset parameter of a Content-Type, unquoted; none when absent.
std::optional<std::string_view> charset_of(std::string_view content_type) {
  // Walks the ';'-separated parameters and returns the first whose name is "charset"; e.g.
  // `text/zinc; charset="UTF-8"` gives UTF-8, and a Content-Type with no ';' gives none.
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    size_t next = content_type.find(';', pos + 1);
    std::string_view param = trim_ws(content_type.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_ws(param.substr(0, eq)), "charset")) {
      std::string_view v = trim_ws(param.substr(eq + 1));
      // Quotes are removed only when the value both starts and ends with one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    pos = next;
  }
  return std::nullopt;
}

// The body as UTF-8 text: checked when it is declared UTF-8 (or nothing),
// converted from windows-1252 (the Latin-1 and ASCII labels), refused for
// any other charset.
std::expected<std::string, BodyFailure> to_text(std::string bytes, std::string_view content_type,
                                                std::size_t limit) {
  // A missing charset is read as UTF-8, so the body must be valid UTF-8 either way; a valid body
  // is returned unchanged.
  auto charset = charset_of(content_type);
  if (!charset || iequals(*charset, "utf-8") || iequals(*charset, "utf8") ||
      iequals(*charset, "unicode-1-1-utf-8")) {
    if (auto bad = quillet::auth::check_utf8(bytes); !bad) {
      return std::unexpected(undecodable(bad.error()));
    }
    return bytes;
  }
  // Every label here, the ASCII ones included, goes through the same windows-1252 conversion, so a
  // "us-ascii" body with high bytes is converted rather than refused.
  static constexpr std::string_view kLatin[] = {
      "windows-1252", "x-cp1252",  "cp1252",   "iso-8859-1",  "iso8859-1", "iso88591",
      "iso_8859-1",   "latin1",    "l1",       "us-ascii",    "ascii",     "cp819",
      "ibm819",       "iso-ir-100", "csisolatin1", "ansi_x3.4-1968", "iso_8859-1:1987"};
  if (std::none_of(std::begin(kLatin), std::end(kLatin),
                   [&](std::string_view l) { return iequals(l, *charset); })) {
    return std::unexpected(undecodable(fmt::format("unsupported charset: {}", *charset)));
  }
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // Bytes below 0x80 stay as they are, 0x80–0x9F go through the table and 0xA0–0xFF keep their
    // own value as code points; e.g. 0x80 becomes U+20AC and 0xE9 U+00E9.
    uint32_t cp = c < 0x80 ? c : c < 0xA0 ? kCp1252High[c - 0x80] : c;
    append_utf8(out, cp);
    // The output can be up to three times the input: a 1 MiB body of 0x80 bytes becomes 3 MiB and
    // fails a 2 MiB limit.
    if (out.size() > limit) return std::unexpected(too_large(limit));
  }
  return out;
}

}  // namespace

// Content-Encoding picks a single decoder; a value naming several codings, such as "gzip, br",
// matches none, so its bytes reach the charset step undecoded.
std::expected<std::string, BodyFailure> decode_body(std::string raw,
                                                    std::string_view content_encoding,
                                                    std::string_view content_type,
                                                    std::size_t limit) {
  std::string_view enc = trim_ws(content_encoding);
  std::expected<std::string, BodyFailure> bytes;
  if (iequals(enc, "zstd")) {
    bytes = inflate_zstd(raw, limit);
  } else if (iequals(enc, "gzip") || iequals(enc, "x-gzip")) {
    // Adding 16 to the window bits makes zlib expect the gzip wrapper instead of the zlib one.
    bytes = inflate_zlib(raw, 15 + 16, limit);
  } else if (iequals(enc, "deflate")) {
    bytes = inflate_zlib(raw, 15, limit);
  } else if (iequals(enc, "br")) {
    bytes = inflate_brotli(raw, limit);
  } else {
    // identity, or an encoding this server does not know: taken as it is.
    bytes = std::move(raw);
  }
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The limit applies twice: to the decompressed bytes and again to the converted text.
  return to_text(std::move(*bytes), content_type, limit);
}

namespace {

// ---------------------------------------------------------------------------
// Connections

struct Worker {
  // Concurrency hint 1: each worker's context is run by that worker's one thread.
  net::io_context ctx{1};
  // Keeps ctx.run() from returning while no session is active; stop() releases it before stopping
  // the context.
  net::executor_work_guard<net::io_context::executor_type> guard{ctx.get_executor()};
  // The route table this worker's sessions match against; each worker builds its own in start().
  std::shared_ptr<const ops::RouteTable> routes;
  std::thread thread;
};

// An absent header and one whose value is not visible ASCII both come back empty, which
// decode_body takes as identity encoding and no charset.
std::string_view find_header(const http::fields& f, http::field name) {
  auto it = f.find(name);
  if (it == f.end()) return {};
  std::string_view v(it->value().data(), it->value().size());
  return content::is_visible_ascii(v) ? v : std::string_view();
}

bool is_expect_continue(const http::fields& f) {
  auto it = f.find(http::field::expect);
  return it != f.end() && iequals(trim_ws({it->value().data(), it->value().size()}), "100-continue");
}

net::awaitable<void> write_response(beast::tcp_stream& stream, ops::Response res,
                                    unsigned version, bool keep_alive) {
  // One deadline covers the whole answer, the head and every chunk together.
  stream.expires_after(write_timeout());
  // Only streamed answers to HTTP/1.1 or later clients are chunked; everything else gets a
  // Content-Length set by prepare_payload.
  const bool chunk = res.streamed && version >= 11;
  if (res.streamed && !chunk) {
    // HTTP/1.0 has no chunks: send the pieces as one body.
    for (auto& p : res.pieces) res.body += p;
    res.pieces.clear();
  }
  if (!chunk) {
    http::response<http::string_body> out;
    out.version(version);
    out.result(res.status);
    for (auto& [k, v] : res.headers) out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    co_await http::async_write(stream, out, use_tuple);
    co_return;
  }
  http::response<http::empty_body> head;
  head.version(version);
  head.result(res.status);
  for (auto& [k, v] : res.headers) head.insert(k, v);
  head.keep_alive(keep_alive);
  head.chunked(true);
  http::response_serializer<http::empty_body> sr(head);
  // Write failures are not reported; the session's next head read on the broken stream fails and
  // ends it.
  auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
  if (ec) co_return;
  // An empty chunk would end the body early: skip empty pieces.
  if (!res.body.empty()) {
    auto [e, m] = co_await net::async_write(stream, http::make_chunk(net::buffer(res.body)), use_tuple);
    if (e) co_return;
  }
  for (const auto& p : res.pieces) {
    if (p.empty()) continue;
    auto [e, m] = co_await net::async_write(stream, http::make_chunk(net::buffer(p)), use_tuple);
    if (e) co_return;
  }
  // The zero-length last chunk ends the chunked body.
  co_await net::async_write(stream, http::make_chunk_last(), use_tuple);
}

// Half-closes and reads what the peer still sends for a short while, so that
// it sees the answer before the connection goes away.
net::awaitable<void> linger_close(beast::tcp_stream& stream) {
  // Sending FIN first and draining the peer's data keeps the close from resetting the connection,
  // which could throw away the answer before the peer reads it.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 16 * 1024> sink;
  std::size_t total = 0;
  // Reads until the peer closes, an error, the 2 s deadline or 4 MiB drained.
  while (total < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), use_tuple);
    if (ec) break;
    total += n;
  }
  stream.socket().close(ignored);
}

// A handler's error becomes its error grid; an exception escaping the handler is logged and
// answered as an internal error instead of ending the connection.
net::awaitable<ops::Response> call_handler(const ops::Route& route, ops::Request req,
                                           state::AppStatePtr state) {
  try {
    auto result = co_await route.handler(std::move(req), std::move(state));
    if (result) co_return std::move(*result);
    co_return ops::Response::from_error(result.error());
  } catch (const std::exception& e) {
    log()->error("handler failed: {}", e.what());
  } catch (...) {
    log()->error("handler failed");
  }
  co_return ops::Response::from_error(HaystackError::internal("internal server error"));
}

// Serves one request at a time on the connection until keep-alive ends, a read fails or a head is
// malformed; `buffer` outlives each request so bytes read past one request's end stay for the
// next.
net::awaitable<void> session(tcp::socket socket, state::AppStatePtr state,
                             std::shared_ptr<const ops::RouteTable> routes) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool linger = false;
  try {
    for (;;) {
      // A fresh parser per request; its body limit is left open because the limit depends on the
      // route, which is known only after the head.
      http::request_parser<http::empty_body> head;
      head.header_limit(kHeaderLimit);
      head.body_limit(boost::none);
      // The head deadline also bounds how long an idle keep-alive connection waits for its next
      // request.
      stream.expires_after(head_timeout());
      auto [ec, n] = co_await http::async_read_header(stream, buffer, head, use_tuple);
      if (ec) {
        // Only HTTP parse errors other than a clean end of stream or a cut-off message get an
        // answer; socket errors and timeouts close silently. E.g. a 20 KiB head gets 431.
        const boost::system::error_code http_probe = http::error::end_of_stream;
        if (ec.category() == http_probe.category() && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
          // A malformed head: answer it and give up on the connection.
          std::uint16_t status = ec == http::error::header_limit ? 431 : 400;
          // The head could not be parsed, so its version is unknown and the answer is sent as
          // HTTP/1.1.
          co_await write_response(stream, ops::Response::text(status, "bad request"), 11, false);
          linger = true;
        }
        break;
      }

      const auto& msg = head.get();
      const unsigned version = msg.version();
      bool keep_alive = msg.keep_alive();
      const bool expect_continue = is_expect_continue(msg);
      // A body is expected for chunked transfer or a positive Content-Length; a zero length counts
      // as none.
      const bool has_body = msg.chunked() || (head.content_length() && *head.content_length() > 0);

      ops::Request req;
      req.method = std::string(msg.method_string());
      std::string_view target(msg.target().data(), msg.target().size());
      req.path = std::string(target.substr(0, target.find('?')));
      req.headers.reserve(16);
      for (const auto& f : msg) {
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }

      std::optional<ops::Response> answer;
      const ops::Route* route = nullptr;
      // The middleware runs before routing, so with users configured an unknown path answers 401
      // rather than 404, and the WebSocket path is checked like any other.
      if (auto mw = auth_middleware(req, state); !mw) {
        answer = ops::Response::from_error(mw.error());
      } else if (req.path == ws::kWsPath) {
        // The WebSocket endpoint takes the connection over.
        if (req.method != "GET") {
          answer = ops::Response::text(405, std::string());
        } else if (has_body) {
          // A body on the upgrade request is never read, so the connection cannot be reused after
          // the answer.
          answer = ops::Response::text(400, "bad request");
          keep_alive = false;
        } else if (auto user = ws::connection_user(req, *state); !user) {
          answer = ops::Response::from_error(user.error());
        } else {
          // The WebSocket handler owns the stream from here; the session returns without closing
          // it.
          co_await ws::ws_handler(std::move(stream), head.release(), std::move(*user), state);
          co_return;
        }
      } else {
        auto match = routes->find(req.method, req.path);
        if (match.route == nullptr) {
          // Both answers have an empty body; 405 when the path matched some route under another
          // method.
          answer = ops::Response::text(match.method_not_allowed ? 405 : 404, std::string());
        } else {
          route = match.route;
          req.params = std::move(match.params);
        }
      }

      // Requests answered without a route still have their body read and thrown away below, so the
      // connection can carry the next request.
      const bool wants_body = route != nullptr && route->body != ops::BodyMode::None;
      // Bodies that are only discarded also use the smaller limit.
      const std::size_t limit =
          wants_body && route->body == ops::BodyMode::Large ? kLargeBodyLimit : kBodyLimit;
      if (has_body) {
        const auto declared = head.content_length();
        // The client holds its body back until told to send it; since it is not wanted, no 100
        // Continue is sent and the connection is closed after the answer.
        if (!wants_body && expect_continue) {
          // The client waits for our word before sending: never invite it.
          keep_alive = false;
        } else if (declared && *declared > limit) {
          if (wants_body) {
            answer = ops::Response::text(413, too_large(limit).message);
            route = nullptr;
          }
          keep_alive = false;
          linger = true;
        } else {
          if (expect_continue) {
            // 100 Continue is sent only once the body is going to be read.
            http::response<http::empty_body> cont{http::status::continue_, version};
            stream.expires_after(write_timeout());
            co_await http::async_write(stream, cont, use_tuple);
          }
          // Built from the head parser, the body parser carries on from the parsed head instead of
          // reading it again.
          http::request_parser<http::string_body> full(std::move(head));
          full.body_limit(limit);
          // A small body usually came in with the head: parse what is
          // buffered first, and read from the socket only for the rest.
          beast::error_code bec;
          while (!full.is_done() && buffer.size() > 0) {
            const std::size_t used = full.put(buffer.data(), bec);
            buffer.consume(used);
            // need_more only means the buffered bytes did not finish the body, so it is not an
            // error here.
            if (bec == http::error::need_more) bec = {};
            if (bec || used == 0) break;
          }
          if (!bec && !full.is_done()) {
            stream.expires_after(body_timeout());
            auto [rec, rn] = co_await http::async_read(stream, buffer, full, use_tuple);
            bec = rec;
          }
          // Hitting the limit while reading, as with a chunked body or one that passes its
          // declared size, is handled like a declared length over it.
          if (bec == http::error::body_limit) {
            if (wants_body) {
              answer = ops::Response::text(413, too_large(limit).message);
              route = nullptr;
            }
            keep_alive = false;
            linger = true;
          } else if (bec) {
            // Any other read failure ends the connection with no answer.
            break;  // the peer went away or stalled
          } else if (wants_body) {
            const auto& fm = full.get();
            // Only the body is moved out, so the header fields read through `fm` are still intact.
            auto text = decode_body(std::move(full.get().body()),
                                    find_header(fm, http::field::content_encoding),
                                    find_header(fm, http::field::content_type), limit);
            if (!text) {
              answer = ops::Response::text(text.error().status, std::move(text.error().message));
              route = nullptr;
            } else {
              req.body = std::move(*text);
            }
          }
        }
      }

      if (!answer && route != nullptr) answer = co_await call_handler(*route, std::move(req), state);
      // A last resort should neither an answer nor a route have been set above.
      if (!answer) answer = ops::Response::text(500, "internal server error");

      co_await write_response(stream, std::move(*answer), version, keep_alive);
      if (!keep_alive) break;
    }
  } catch (const std::exception& e) {
    log()->error("connection failed: {}", e.what());
  }
  if (linger) {
    co_await linger_close(stream);
  } else {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }
}

// The listener side: the acceptors on their own thread and the workers.
class ServerCore {
 public:
  // The accept context runs on one thread, so accept_loop's `next_` is touched by that thread
  // only.
  explicit ServerCore(state::AppStatePtr state)
      : state_(std::move(state)), accept_ctx_(std::make_unique<net::io_context>(1)) {}
  ~ServerCore() {
    stop();
    // A pending accept holds a socket of a worker's context: the acceptors
    // and their context go before the workers.
    acceptors_.clear();
    accept_ctx_.reset();
    // Large answers being built on the pool post back to a worker.
    detail::wait_offload_idle();
    workers_.clear();
  }
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Binds every address that the host resolves to; succeeds when at least
  // one binds.
  std::error_code bind(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    tcp::resolver resolver(*accept_ctx_);
    auto results = resolver.resolve(host, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    boost::system::error_code last = net::error::host_not_found;
    for (const auto& entry : results) {
      auto acc = std::make_unique<tcp::acceptor>(*accept_ctx_);
      const auto ep = entry.endpoint();
      if (acc->open(ep.protocol(), ec); ec) {
        last = ec;
        continue;
      }
      acc->set_option(tcp::acceptor::reuse_address(true), ec);
      if (acc->bind(ep, ec); ec) {
        last = ec;
        continue;
      }
      if (acc->listen(kListenBacklog, ec); ec) {
        last = ec;
        continue;
      }
      acceptors_.push_back(std::move(acc));
    }
    if (acceptors_.empty()) return last;
    return {};
  }

  // Workers must exist before the acceptors start, because accept_loop picks a worker by indexing
  // `workers_`.
  void start() {
    // One worker per core that this process may run on.
    const std::size_t n = detail::usable_cores();
    for (std::size_t i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      auto table = std::make_shared<ops::RouteTable>();
      ops::configure(*table);
      w->routes = std::move(table);
      // The lambda keeps a pointer into the heap-allocated Worker, whose address stays fixed as
      // `workers_` grows.
      w->thread = std::thread([ctx = &w->ctx] { run_ctx(*ctx); });
      workers_.push_back(std::move(w));
    }
    for (auto& acc : acceptors_) net::co_spawn(*accept_ctx_, accept_loop(*acc), net::detached);
    accept_thread_ = std::thread([this] { run_ctx(*accept_ctx_); });
  }

  // Runs once however often it is called: the accept context stops first so no new socket reaches
  // a worker, then each worker's guard is released and its context stopped, and only then are the
  // threads joined.
  void stop() {
    std::call_once(stopped_, [this] {
      accept_ctx_->stop();
      if (accept_thread_.joinable()) accept_thread_.join();
      for (auto& w : workers_) {
        w->guard.reset();
        w->ctx.stop();
      }
      for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
      }
    });
  }

 private:
  // An exception escaping a task is logged and the context is run again; the thread ends only when
  // run() returns normally.
  static void run_ctx(net::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        log()->error("server executor failed: {}", e.what());
      }
    }
  }

  // Round robin over the workers: with 4 workers, accepts 0 to 5 go to workers 0, 1, 2, 3, 0, 1;
  // the socket is opened on the chosen worker's context so it belongs there.
  net::awaitable<void> accept_loop(tcp::acceptor& acc) {
    for (;;) {
      Worker& w = *workers_[next_++ % workers_.size()];
      auto [ec, sock] = co_await acc.async_accept(w.ctx, use_tuple);
      if (ec) {
        // A stopped or closed acceptor ends the loop; other failures, such as running out of
        // descriptors, are retried after a 100 ms pause.
        if (ec == net::error::operation_aborted || !acc.is_open()) co_return;
        log()->warn("accept failed: {}", ec.message());
        net::steady_timer pause(*accept_ctx_, 100ms);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      boost::system::error_code ignored;
      // Turning off Nagle's algorithm sends small answers at once instead of holding them back.
      sock.set_option(tcp::no_delay(true), ignored);
      // The session runs on the worker that owns the socket, with that worker's route table.
      net::co_spawn(w.ctx, session(std::move(sock), state_, w.routes), net::detached);
    }
  }

  state::AppStatePtr state_;
  std::unique_ptr<net::io_context> accept_ctx_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::thread accept_thread_;
  std::size_t next_ = 0;  // touched by the accept thread only
  std::once_flag stopped_;
};

}  // namespace

Timeouts timeouts() {
  return Timeouts{std::chrono::milliseconds(g_head_ms.load()),
                  std::chrono::milliseconds(g_body_ms.load()),
                  std::chrono::milliseconds(g_write_ms.load())};
}

// The three values are stored one by one, so a connection may read a mix of old and new; they take
// effect at each connection's next deadline.
void set_timeouts(Timeouts t) {
  g_head_ms.store(t.head.count());
  g_body_ms.store(t.body.count());
  g_write_ms.store(t.write.count());
}

// ---------------------------------------------------------------------------
// Builder

HaystackServer::HaystackServer(quillet::graph::shared::SharedGraph graph)
    : graph_(std::move(graph)), auth_(auth::AuthManager::empty()) {}

// The builder steps take an rvalue and hand back the moved object, so settings are chained on a
// temporary.
HaystackServer HaystackServer::host(std::string_view host) && {
  host_ = std::string(host);
  return std::move(*this);
}
HaystackServer HaystackServer::port(std::uint16_t port) && {
  port_ = port;
  return std::move(*this);
}
HaystackServer HaystackServer::with_auth(auth::AuthManager auth) && {
  auth_ = std::move(auth);
  return std::move(*this);
}
HaystackServer HaystackServer::with_namespace(quillet::ontology::DefNamespace ns) && {
  namespace_ = std::move(ns);
  return std::move(*this);
}
HaystackServer HaystackServer::with_federation(federation::Federation federation) && {
  federation_ = std::move(federation);
  return std::move(*this);
}

// Builds the shared state, starts the federation's background sync, registers the stop signals,
// binds, starts the threads and then waits for a stop signal.
net::awaitable<HaystackServer::RunResult> run_server(HaystackServer b) {
  auto state = std::make_shared<state::AppState>(std::move(b.graph_), std::move(b.namespace_),
                                                 std::move(b.auth_), std::move(b.actions_),
                                                 std::move(b.federation_));
  auto executor = co_await net::this_coro::executor;
  // Kept while the server runs; dropping them leaves the tasks running.
  auto sync_tasks = state->federation.start_background_sync(executor);

  log()->info("Starting zelvane on {}:{}", b.host_, b.port_);

  // Stops and joins the server's threads however this frame ends.
  struct Stopper {
    std::unique_ptr<ServerCore> core;
    ~Stopper() {
      if (core) core->stop();
    }
  } guard{std::make_unique<ServerCore>(state)};

  // The stop signals wake this channel; handlers that were installed before
  // still run (see stop_signals.hpp), so the host keeps its own handling.
  // Registered before the listener opens: a signal that comes once clients
  // can connect is kept in the channel until the wait below takes it.
  using StopChannel = net::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  // One place: a signal that arrives while nobody waits is kept, and further ones are dropped by
  // try_send while that place is full.
  auto stop = std::make_shared<StopChannel>(executor, 1);
  std::optional<detail::StopSignalRegistration> on_signal;
  try {
    on_signal.emplace([stop](int sig) { stop->try_send(boost::system::error_code(), sig); });
  } catch (const std::system_error& e) {
    // A failed registration ends the run before anything is bound.
    co_return std::unexpected(e.code());
  }

  // On a bind failure the Stopper's destructor still calls stop(), which is harmless on a core
  // that never started.
  if (auto ec = guard.core->bind(b.host_, b.port_)) co_return std::unexpected(ec);
  guard.core->start();

  // An error from the channel also leads straight to the shutdown below.
  auto [ec, sig] = co_await stop->async_receive(use_tuple);
  if (!ec) log()->info("Stopping zelvane (signal {})", sig);
  // The signal registration is dropped before the threads are stopped.
  on_signal.reset();
  guard.core->stop();
  co_return HaystackServer::RunResult{};
}

net::awaitable<HaystackServer::RunResult> HaystackServer::run() && {
  return run_server(std::move(*this));
}

// ---------------------------------------------------------------------------
// Middleware

std::string_view required_permission(std::string_view path) {
  // The first two are prefix checks, the write list is matched exactly, and every other path needs
  // only read; e.g. "/api/hisWrite" needs write and "/api/hisRead" read.
  if (path.starts_with("/api/system/")) return "admin";
  if (path.starts_with("/api/federation/sync")) return "write";
  static constexpr std::string_view kWrite[] = {"/api/import",    "/api/loadLib",
                                                "/api/hisWrite",  "/api/unloadLib",
                                                "/api/pointWrite", "/api/invokeAction"};
  for (auto p : kWrite) {
    if (path == p) return "write";
  }
  return "read";
}

std::expected<void, HaystackError> auth_middleware(ops::Request& req,
                                                   const state::AppStatePtr& state) {
  // These answer without authentication: /api/about for any method, /api/ops and /api/formats for
  // GET only.
  if (req.path == "/api/about" ||
      (req.method == "GET" && (req.path == "/api/ops" || req.path == "/api/formats"))) {
    return {};
  }
  if (!state) return std::unexpected(HaystackError::internal("AppState must be configured"));
  // With no users every request passes and no user is attached, so handlers see "anonymous".
  if (!state->auth_enabled()) return {};

  // A header whose value holds bytes other than tab or visible ASCII counts as missing.
  auto header = req.header("Authorization");
  if (!header) return std::unexpected(HaystackError::unauthorized("Authorization header required"));
  auto parsed = quillet::auth::parse_auth_header(*header);
  // Only the bearer scheme is accepted; another scheme and an unparsable header both get the same
  // 401.
  const auto* bearer = parsed ? std::get_if<quillet::auth::BearerHeader>(&*parsed) : nullptr;
  if (bearer == nullptr) return std::unexpected(HaystackError::unauthorized("BEARER token required"));
  auto user = state->auth.validate_token(bearer->auth_token);
  if (!user) return std::unexpected(HaystackError::unauthorized("invalid or expired auth token"));
  std::string_view perm = required_permission(req.path);
  if (!auth::AuthManager::check_permission(*user, perm)) {
    return std::unexpected(
        HaystackError::forbidden(fmt::format("insufficient '{}' permission", perm)));
  }
  // Attached only after the token and the permission check succeed, for the handler to read.
  req.user = std::move(*user);
  return {};
}

}  // namespace zelvane::app
