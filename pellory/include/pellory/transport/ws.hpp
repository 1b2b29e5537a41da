// The WebSocket transport: every op over one long-lived connection opened
// after an HTTP login. Calls carry numeric ids and are matched with their
// replies by one reader task; envelopes of 512 bytes or more may travel
// raw-deflated in binary frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pellory/client.hpp"
#include "pellory/error.hpp"
#include "quillet/codecs/codec.hpp"

namespace pellory::transport::ws {

using boost::asio::awaitable;
using quillet::data::HGrid;

inline constexpr size_t kMaxInFlight = 1024;
inline constexpr size_t kCompressThreshold = 512;
inline constexpr size_t kInflateLimit = 10'485'760;
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The calls that wait for their replies: request id to the sending end of a
// one-shot channel. Thread-safe; each operation locks briefly.
class PendingMap {
 public:
  using Outcome = ClientResult<HGrid>;
  using Sink = std::function<void(Outcome)>;

  size_t size() const;
  void insert(uint64_t id, Sink sink);
  std::optional<Sink> remove(uint64_t id);
  std::vector<uint64_t> ids() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Sink> map_;
};

// Reads one reply envelope and completes at most one waiting call; replies
// that are no JSON object or carry no usable "id" are dropped.
void handle_text_message(std::string_view text, const quillet::codecs::Codec& codec,
                         PendingMap& pending);
// Fails every call waiting at this moment with Transport(cause's full text).
void drain_pending(PendingMap& pending, const ClientError& cause);

// The "Host" value of a URL: host, or host:port when the port is not the
// scheme's default; none for a text that is no URL with a host.
std::optional<std::string> extract_host(std::string_view url);
// Raw deflate at level 1; the input unchanged if the compressor fails.
std::string compress_deflate(std::string_view bytes);
// Raw inflate, output cut at 10 MiB, then checked as UTF-8.
std::expected<std::string, std::string> decompress_deflate(std::string_view bytes);
// The frame for an envelope: its deflated bytes in a binary frame when the
// envelope has 512 bytes or more and deflating makes it strictly shorter,
// else the text itself in a text frame.
struct OutFrame {
  std::string data;
  bool binary = false;
};
OutFrame choose_frame(std::string envelope);
// {"body":…,"id":"N","op":…} without whitespace.
ClientResult<std::string> request_envelope(std::string_view op, uint64_t id,
                                           std::string_view body);

class WsTransport {
 public:
  struct Shared;  // the connection, the writer lock, the pending map, the reader's state

  explicit WsTransport(std::shared_ptr<Shared> shared);
  WsTransport(WsTransport&&) noexcept = default;
  WsTransport& operator=(WsTransport&& other) noexcept;
  WsTransport(const WsTransport&) = delete;
  WsTransport& operator=(const WsTransport&) = delete;
  // Cancels the reader and drops the connection without a closing handshake.
  ~WsTransport();

  awaitable<ClientResult<HGrid>> call(std::string_view op, const HGrid& grid) const;
  // Stops the reader (waiting calls fail with "connection closed") and
  // sends a Close frame without status code; completes once the frame is
  // written, without waiting for the peer's answer. Afterwards every send,
  // a second close included, fails with "WebSocket protocol error: Sending
  // after closing is not allowed".
  awaitable<ClientResult<void>> close() const;

  // Calls waiting for their replies.
  size_t in_flight() const;

 private:
  void release() noexcept;
  std::shared_ptr<Shared> shared_;
};

// Logs in over HTTP against `url`, then opens `ws_url` (ws or wss) with the
// bearer token; the connection and upgrade are bounded by 15 seconds. The
// reader task and the connection's strand live on the executor of the awaiting
// coroutine, whose run time must outlive the client.
awaitable<ClientResult<HaystackClient<WsTransport>>> connect_ws(std::string url,
                                                               std::string ws_url,
                                                               std::string username,
                                                               std::string password);

}  // namespace pellory::transport::ws

namespace pellory::client {
using transport::ws::connect_ws;
using transport::ws::WsTransport;
}  // namespace pellory::client
