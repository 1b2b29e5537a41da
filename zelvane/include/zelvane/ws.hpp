// The WebSocket endpoint GET "/api/ws": watches opened, polled and closed
// over one long-lived connection, and the changed entities of the user's
// watches pushed as they change.
//
// Protocol: each text frame holds one JSON request, each binary frame the
// raw deflate (no zlib or gzip framing) of one.  Answers and pushes are
// JSON; those of 512 bytes or more go out as binary raw-deflate frames when
// that is shorter.  Watches live in the server's one registry, shared with
// the HTTP watch ops by user name, and outlive the connection.
//
// Connection: the user is fixed at the upgrade.  The connection task reads
// frames, pings every 30 s, closes a client that has sent nothing for a
// whole ping interval, and checks for pushes every 500 ms; answers and
// pushes reach the client through a 64-place send queue drained by a writer
// task, so a slow reader never stalls the connection task.  A client whose
// answers to text requests overflow the queue three times in a row is
// closed; answers to binary requests and pushes that do not fit are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "zelvane/error.hpp"
#include "zelvane/ops/route.hpp"
#include "zelvane/state.hpp"

namespace zelvane::ws {

inline constexpr std::string_view kWsPath = "/api/ws";

// ---------------------------------------------------------------------------
// Requests and answers

// One request.  Optional members given as JSON null count as absent.
struct WsRequest {
  std::string op;
  std::optional<std::string> req_id;     // "reqId", echoed in the answer
  std::optional<std::string> watch_dis;  // "watchDis", read and not used
  std::optional<std::string> watch_id;   // "watchId"
  std::optional<std::vector<std::string>> ids;

  friend bool operator==(const WsRequest&, const WsRequest&) = default;
};

// Reads a request from a JSON object (members op, reqId, watchDis, watchId,
// ids; others ignored) or a JSON array of exactly those five in that order.
// A member given twice, a value of the wrong type, a missing op or text
// after the value refuse the whole text; the error names the fault and its
// line and column.
std::expected<WsRequest, std::string> read_request(std::string_view text);

// The answer to a request, as compact JSON: reqId, error, rows, watchId, in
// that order, each left out when it has no value.  Never fails.
std::string handle_ws_request(const WsRequest& req, std::string_view user,
                              const state::AppState& state);
// The watchSub branch: always opens a new watch over the ids (one leading
// "@" dropped from each) and answers the entities of the local graph.
std::string handle_watch_sub(const WsRequest& req, std::string_view user,
                             const state::AppState& state);

// The answer to the text of one frame: the request's answer, or
// {"error":"invalid request: ..."} when the text is not a request.
std::string answer_text(std::string_view text, std::string_view user,
                        const state::AppState& state);

// One frame to send.
struct WsPayload {
  enum class Kind : std::uint8_t { Text, Binary };
  Kind kind = Kind::Text;
  std::string data;  // UTF-8 JSON, or raw deflate of it

  friend bool operator==(const WsPayload&, const WsPayload&) = default;
};

// Answers and pushes below this many bytes are never compressed.
inline constexpr std::size_t kCompressFrom = 512;
// Inflated requests are cut after this many bytes.
inline constexpr std::size_t kInflateCap = 10 * 1024 * 1024;

// Inflates raw deflate through a 32 KiB buffer, cutting the output at 10 MiB
// without an error; fails on corrupt or truncated data and on output that is
// not valid UTF-8 (a character cut in two included).
std::expected<std::string, std::string> decompress_deflate(std::string_view bytes);
// Text below 512 bytes as it is; otherwise raw deflate at the fastest level
// as a binary payload when that is shorter, else the text.
WsPayload maybe_compress_response(std::string text);

// ---------------------------------------------------------------------------
// Connection

// The place count of a connection's send queue.
inline constexpr std::size_t kSendQueueSize = 64;
// Answers to text frames that may fail to fit in the queue in a row before
// the client is closed as too slow.
inline constexpr std::uint32_t kMaxConsecutiveDrops = 3;
// Largest inbound message payload.
inline constexpr std::size_t kMaxFrameBytes = 65'536;

// The connection's timers.
struct KeepAlive {
  std::chrono::milliseconds ping_every{30'000};
  std::chrono::milliseconds stale_after{10'000};  // since the last inbound frame, ping outstanding
  std::chrono::milliseconds push_every{500};
};
// The timers that connections opened from now on use.  Only tests change
// them, to keep their waits short.
KeepAlive keep_alive();
void set_keep_alive(KeepAlive k);

// The connection user of an upgrade request that passed the middleware: the
// attached user's name, "anonymous" without authentication, or the 401
// "authentication required for WebSocket connections" when the server has
// users and none is attached.
std::expected<std::string, error::HaystackError> connection_user(const ops::Request& req,
                                                                 const state::AppState& state);

// Runs the handshake over the request (answering the framework's own error
// response when it is not a valid upgrade) and then the connection until it
// closes.  Takes over the stream.
boost::asio::awaitable<void> ws_handler(boost::beast::tcp_stream stream,
                                        boost::beast::http::request<boost::beast::http::empty_body> req,
                                        std::string user, state::AppStatePtr state);

}  // namespace zelvane::ws
