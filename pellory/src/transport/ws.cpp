// The WebSocket transport over Beast: one strand per connection carries the
// reader and every frame write; calls wait on their own one-shot channels.
#include "pellory/transport/ws.hpp"

#include <openssl/rand.h>
#include <zlib.h>

#include <array>

#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellory/auth.hpp"
#include "quillet/codecs/zinc.hpp"
#include "quillet/util/inflate_raw.hpp"
#include "transport/http_impl.hpp"

namespace pellory::transport::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Outcome = PendingMap::Outcome;
using Channel = asio::experimental::concurrent_channel<void(error_code, Outcome)>;

// A compile-time check that WsTransport meets the Transport concept.
static_assert(Transport<WsTransport>);

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Nesting limit checked before nlohmann parses a reply, so deeply nested input is dropped before
// it reaches the parser.
constexpr size_t kMaxJsonDepth = 64;
}  // namespace

// ---- pending map -----------------------------------------------------------

size_t PendingMap::size() const {
  // Every PendingMap method takes mu_, so the reader on the strand, callers on other threads and
  // drains can all touch the map.
  std::lock_guard lock(mu_);
  return map_.size();
}

void PendingMap::insert(uint64_t id, Sink sink) {
  std::lock_guard lock(mu_);
  // A second insert with the same id replaces the earlier sink.
  map_[id] = std::move(sink);
}

// Removal and return happen under one lock, so of the reader, a call's timeout and a drain, only
// one gets a given sink; whoever gets it calls it.
std::optional<PendingMap::Sink> PendingMap::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  Sink sink = std::move(it->second);
  map_.erase(it);
  return sink;
}

// Returns a snapshot; ids removed afterwards by another thread are skipped by drain_pending,
// because remove then returns nullopt.
std::vector<uint64_t> PendingMap::ids() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  out.reserve(map_.size());
  for (const auto& [id, sink] : map_) {
    (void)sink;
    out.push_back(id);
  }
  return out;
}

void drain_pending(PendingMap& pending, const ClientError& cause) {
  // Every cause is delivered as a transport error carrying the cause's text. Sinks are called
  // outside the map's lock.
  const std::string text = cause.to_string();
  for (uint64_t id : pending.ids())
    if (auto sink = pending.remove(id)) (*sink)(std::unexpected(ClientError::transport(text)));
}

// ---- replies ----------------------------------------------------------------

namespace {

// Whether brackets nest deeper than `limit` outside strings.
bool nests_too_deep(std::string_view text, size_t limit) {
  // Worked example: with a limit of 64, the 65th unclosed '[' returns true. Brackets inside
  // strings are ignored, a backslash skips the next byte so "\"" stays inside the string, and
  // extra closers never take depth below zero.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Digits with one optional leading "+", at least one digit, within u64.
std::optional<uint64_t> parse_id_text(std::string_view s) {
  // "+42" gives 42, while "+", "-1", "4x" and "18446744073709551616" all give nullopt; the check
  // before each step rejects any v*10+d above UINT64_MAX.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void handle_text_message(std::string_view text, const quillet::codecs::Codec& codec,
                         PendingMap& pending) {
  // Messages that are too deep, not JSON, not an object, or lack a readable id are dropped without
  // failing any call; the matching call then ends on its own timeout.
  if (nests_too_deep(text, kMaxJsonDepth)) return;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto idv = j.find("id");
  if (idv == j.end()) return;
  std::optional<uint64_t> id;
  if (idv->is_string())
    id = parse_id_text(idv->get_ref<const std::string&>());
  else if (idv->is_number_unsigned())
    id = idv->get<uint64_t>();
  else if (idv->is_number_integer() && idv->get<int64_t>() >= 0)
    id = static_cast<uint64_t>(idv->get<int64_t>());
  if (!id) return;

  Outcome outcome;
  auto body = j.find("body");
  // Once the id is known, any problem with the body is delivered to that call as an error rather
  // than dropped.
  if (body == j.end() || !body->is_string()) {
    outcome = std::unexpected(ClientError::codec("response missing 'body' field"));
  } else {
    auto grid = codec.decode_grid(body->get_ref<const std::string&>());
    if (!grid) {
      outcome = std::unexpected(ClientError::codec(grid.error().to_string()));
    } else if (grid->is_err()) {
      const quillet::kinds::Kind* dis = grid->meta.get("dis");
      const std::string* s = dis ? dis->str() : nullptr;
      outcome = std::unexpected(
          ClientError::server(s ? http::cut_remote_text(*s) : std::string("unknown server error")));
    } else {
      outcome = std::move(*grid);
    }
  }
  // A reply whose call is no longer waiting, because it timed out, was drained or was already
  // answered, is discarded.
  if (auto sink = pending.remove(*id)) (*sink)(std::move(outcome));
}

// ---- helpers ----------------------------------------------------------------

std::optional<std::string> extract_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    // The scheme must start with a letter, followed by letters, digits, '+', '-' or '.'.
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = url.substr(sep + 3);
  // Unlike parse_url, a backslash also ends the authority here.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // Without a colon, substr(0, npos) keeps the whole authority as the host.
    auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || u == 0x7F)
      return std::nullopt;
    c = static_cast<char>(std::tolower(u));
  }
  // An empty port, as in "h:", returns the host alone.
  if (port.empty()) return host;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    // The range check after each digit stops a long digit run before it can overflow.
    p = p * 10 + static_cast<uint32_t>(c - '0');
    if (p > 65535) return std::nullopt;
  }
  // For other schemes the default stays 0, so any explicit port other than 0 is kept.
  uint32_t default_port = 0;
  if (scheme == "ws" || scheme == "http") default_port = 80;
  if (scheme == "wss" || scheme == "https") default_port = 443;
  if (scheme == "ftp") default_port = 21;
  if (p == default_port) return host;
  return fmt::format("{}:{}", host, p);
}

std::string compress_deflate(std::string_view bytes) {
  z_stream zs{};
  // Raw deflate at level 1: window bits -15 means no zlib header or trailer. If setup fails, the
  // input comes back unchanged, which choose_frame then sends uncompressed.
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::string(bytes);
  // deflateBound sizes the buffer so a single Z_FINISH call can hold the whole output.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream state.
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::string(bytes);
  out.resize(produced);
  return out;
}

std::expected<std::string, std::string> decompress_deflate(std::string_view bytes) {
  // Output is capped at kInflateLimit; errors come back as text, and the reader drops such frames.
  return quillet::util::inflate_raw_utf8(bytes, kInflateLimit);
}

OutFrame choose_frame(std::string envelope) {
  // Compresses only envelopes of at least kCompressThreshold bytes, and sends a binary frame only
  // when the packed form is strictly smaller; otherwise the envelope goes out as text.
  if (envelope.size() >= kCompressThreshold) {
    std::string packed = compress_deflate(envelope);
    if (packed.size() < envelope.size()) return OutFrame{std::move(packed), true};
  }
  return OutFrame{std::move(envelope), false};
}

ClientResult<std::string> request_envelope(std::string_view op, uint64_t id,
                                           std::string_view body) {
  try {
    // Worked example: op "read", id 7 and body B dump to {"body":B,"id":"7","op":"read"}, with the
    // id as a decimal string. The exception thrown for bad UTF-8 becomes a codec error.
    nlohmann::json j = nlohmann::json::object();
    j["body"] = std::string(body);
    j["id"] = std::to_string(id);
    j["op"] = std::string(op);
    return j.dump();  // members sorted by name, no whitespace; throws on bad UTF-8
  } catch (const std::exception& e) {
    return std::unexpected(ClientError::codec(e.what()));
  }
}

// ---- the connection -----------------------------------------------------------

struct WsTransport::Shared {
  // Holds the state shared by the transport handle, the reader task and the in-flight writes.
  explicit Shared(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  virtual ~Shared() = default;

  asio::strand<asio::any_io_executor> strand;
  PendingMap pending;
  // fetch_add starting at 1 gives each call a distinct id.
  std::atomic<uint64_t> next_id{1};
  // Set by close and release; the reader checks it after each read and then stops.
  std::atomic<bool> cancelled{false};
  // How long each call waits for its reply once its frame is written.
  std::chrono::nanoseconds timeout = kRequestTimeout;

  // The writer lock: one frame at a time, waiters in arrival order. Touched
  // on the strand only.
  bool write_locked = false;
  // Each waiter is a timer that never expires; its only wake-up is the cancel in unlock_writer.
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters;
  // Set once our Close frame is out (strand only): nothing is sent after it.
  bool close_sent = false;

  // All of these run on the strand.
  virtual asio::awaitable<error_code> write_frame(const std::string& data, bool binary) = 0;
  // Writes a Close frame and ends our sending side; completes once the frame
  // is written, without waiting for the peer's answering Close.
  virtual asio::awaitable<error_code> send_close() = 0;
  // Yields the read error, the payload, and whether the message arrived as text.
  virtual asio::awaitable<std::tuple<error_code, std::string, bool>> read_message() = 0;
  virtual void drop() = 0;
};

namespace {

template <class Stream>
struct SharedImpl final : WsTransport::Shared {
  SharedImpl(asio::strand<asio::any_io_executor> s, websocket::stream<Stream> w)
      : Shared(std::move(s)), ws(std::move(w)) {}

  websocket::stream<Stream> ws;

  asio::awaitable<error_code> write_frame(const std::string& data, bool binary) override {
    // Set before each write, so this frame's text or binary opcode follows the caller's choice.
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), kTuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<error_code> send_close() override {
    // A masked Close frame without a status code, written below the
    // WebSocket layer: its own close would hold the caller until the peer
    // answers. The reader (cancelled by now) still takes the peer's answer,
    // and the connection is dropped at the latest kConnectTimeout later.
    std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
    // The four mask-key bytes come from RAND_bytes, with std::random_device filling them only if
    // that call fails.
    if (RAND_bytes(frame.data() + 2, 4) != 1) {
      std::random_device rd;
      for (size_t i = 2; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(rd());
    }
    auto& lowest = beast::get_lowest_layer(ws);
    // The raw write is bounded by kConnectTimeout; the expiry is cleared afterwards so it cannot
    // end the reader's pending read later.
    lowest.expires_after(kConnectTimeout);
    auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), kTuple);
    (void)n;
    lowest.expires_never();
    if (!ec) {
      error_code ignored;
      // Only the sending half is shut, so the read half stays open for the peer's answering Close.
      lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return ec;
  }
  asio::awaitable<std::tuple<error_code, std::string, bool>> read_message() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    (void)n;
    co_return std::tuple{ec, beast::buffers_to_string(buffer.data()), ws.got_text()};
  }
  // Errors are ignored; shutting down and closing the socket makes any pending read or write on it
  // complete with an error.
  void drop() override {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

asio::awaitable<void> lock_writer(WsTransport::Shared& s) {
  // On the fast path the caller takes the lock at once. Otherwise it queues in arrival order and
  // resumes only when unlock_writer hands the lock over, with write_locked still true. Strand-only
  // access means no atomics are needed.
  if (!s.write_locked) {
    s.write_locked = true;
    co_return;
  }
  auto t = std::make_shared<asio::steady_timer>(s.strand, Clock::time_point::max());
  s.write_waiters.push_back(t);
  co_await t->async_wait(kTuple);  // woken by unlock_writer, which hands the lock over
}

void unlock_writer(WsTransport::Shared& s) {
  // Handing the lock straight to the next waiter, without clearing write_locked, leaves no gap for
  // a newcomer to jump the queue.
  if (s.write_waiters.empty()) {
    s.write_locked = false;
    return;
  }
  auto t = std::move(s.write_waiters.front());
  s.write_waiters.pop_front();
  t->cancel();
}

constexpr const char* kSendAfterClose =
    "WebSocket protocol error: Sending after closing is not allowed";

// Runs on the strand: one frame under the writer lock.
asio::awaitable<std::string> send_frame(std::shared_ptr<WsTransport::Shared> s, std::string data,
                                        bool binary) {
  co_await lock_writer(*s);
  // close_sent is checked while holding the lock, so no data frame follows a Close even if it was
  // queued first. Returns an empty string on success and the error text otherwise.
  if (s->close_sent) {
    unlock_writer(*s);
    co_return std::string(kSendAfterClose);
  }
  error_code ec = co_await s->write_frame(data, binary);
  unlock_writer(*s);
  co_return ec ? ec.message() : std::string();
}

asio::awaitable<std::string> send_close_frame(std::shared_ptr<WsTransport::Shared> s) {
  co_await lock_writer(*s);
  if (s->close_sent) {
    unlock_writer(*s);
    co_return std::string(kSendAfterClose);
  }
  // Set before the write, so later writers are refused even if writing the Close fails.
  s->close_sent = true;
  error_code ec = co_await s->send_close();
  unlock_writer(*s);
  if (!ec) {
    // A peer that never answers our Close does not keep the connection.
    auto grace = std::make_shared<asio::steady_timer>(s->strand, kConnectTimeout);
    grace->async_wait([s, grace](const error_code& wec) {
      if (!wec) s->drop();
    });
  }
  co_return ec ? ec.message() : std::string();
}

// The reader task: matches replies to waiting calls until the connection
// ends or the transport is cancelled; then fails whatever still waits.
asio::awaitable<void> reader(std::shared_ptr<WsTransport::Shared> s) {
  while (true) {
    auto [ec, data, text] = co_await s->read_message();
    // Checked before the read error, so a close or release reports connection_closed even if the
    // read failed for some other reason.
    if (s->cancelled) {
      drain_pending(s->pending, ClientError::connection_closed());
      break;
    }
    if (ec) {
      // A Close from the peer, EOF or an aborted read counts as a normal end; any other error is
      // passed to waiters with its message.
      if (ec == websocket::error::closed || ec == asio::error::eof ||
          ec == asio::error::operation_aborted)
        drain_pending(s->pending, ClientError::connection_closed());
      else
        drain_pending(s->pending, ClientError::transport(ec.message()));
      break;
    }
    // Binary frames are treated as raw deflate; those that fail to inflate are dropped.
    if (text) {
      handle_text_message(data, quillet::codecs::ZINC, s->pending);
    } else if (auto inflated = decompress_deflate(data)) {
      handle_text_message(*inflated, quillet::codecs::ZINC, s->pending);
    }
  }
}

// Carries the failure text from upgrade to connect_ws.
struct ConnectFailure {
  std::string text;
};

// Runs the TLS handshake for TLS streams, then the WebSocket handshake, both under the connect
// deadline. On success it clears that deadline, bounds only the closing handshake, turns off idle
// time-outs and pings, and returns a SharedImpl that owns the stream.
template <class Stream>
asio::awaitable<std::expected<std::shared_ptr<WsTransport::Shared>, ConnectFailure>> upgrade(
    asio::strand<asio::any_io_executor> strand, websocket::stream<Stream> ws,
    const http::Url& url, const std::string& host, const std::string& token,
    Clock::time_point deadline) {
  auto fail = [](const error_code& ec) {
    if (ec == beast::error::timeout) return ConnectFailure{"WebSocket connect timed out"};
    return ConnectFailure{fmt::format("WebSocket connect failed: {}", ec.message())};
  };
  auto& lowest = beast::get_lowest_layer(ws);
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    http::configure_client_ssl(ws.next_layer().native_handle(), url.host);
    lowest.expires_at(deadline);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return std::unexpected(fail(hec));
  }
  // Every upgrade request carries Authorization "BEARER authToken=" plus the token, and Beast's
  // default User-Agent is removed.
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "BEARER authToken=" + token);
    req.erase(beast::http::field::user_agent);
  }));
  lowest.expires_at(deadline);
  // host is the Host value from extract_host; the target is the path and query from parse_url.
  auto [uec] = co_await ws.async_handshake(host, url.target, kTuple);
  if (uec) co_return std::unexpected(fail(uec));
  lowest.expires_never();
  websocket::stream_base::timeout t;
  t.handshake_timeout = kConnectTimeout;  // bounds the closing handshake
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  co_return std::make_shared<SharedImpl<Stream>>(std::move(strand), std::move(ws));
}

}  // namespace

// ---- WsTransport ----------------------------------------------------------------

WsTransport::WsTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// A moved-from handle holds a null shared_, so release does nothing for it.
WsTransport::~WsTransport() { release(); }

WsTransport& WsTransport::operator=(WsTransport&& other) noexcept {
  if (this != &other) {
    // Releases this handle's own connection before taking over the other's.
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

// Cancels the reader and drops the connection; nothing is sent.
void WsTransport::release() noexcept {
  // Waiters are failed at once, but drop is posted to the strand because the socket is touched
  // only there; the lambda keeps Shared alive until drop runs. No Close frame is sent.
  if (!shared_) return;
  shared_->cancelled = true;
  drain_pending(shared_->pending, ClientError::connection_closed());
  auto s = std::move(shared_);
  asio::post(s->strand, [s] { s->drop(); });
}

size_t WsTransport::in_flight() const { return shared_->pending.size(); }

awaitable<ClientResult<HGrid>> WsTransport::call(std::string_view op, const HGrid& grid) const {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<Shared> s = shared_;
  // Refuses a new call once kMaxInFlight calls are already waiting for replies.
  if (s->pending.size() >= kMaxInFlight) co_return std::unexpected(ClientError::too_many_in_flight());
  const uint64_t id = s->next_id.fetch_add(1);
  auto body = quillet::codecs::ZINC.encode_grid(grid);
  if (!body) co_return std::unexpected(ClientError::codec(body.error().to_string()));
  auto envelope = request_envelope(op, id, *body);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  OutFrame out = choose_frame(std::move(*envelope));

  auto ex = co_await asio::this_coro::executor;
  // A capacity of one lets try_send in the sink deliver the single outcome without waiting.
  auto channel = std::make_shared<Channel>(ex, 1);
  // The sink is registered before the frame is sent, so even an immediate reply finds its entry.
  s->pending.insert(id, [channel](Outcome o) { channel->try_send(error_code(), std::move(o)); });
  std::string err =
      co_await asio::co_spawn(s->strand, send_frame(s, std::move(out.data), out.binary), asio::use_awaitable);
  if (!err.empty()) {
    s->pending.remove(id);
    co_return std::unexpected(ClientError::transport(std::move(err)));
  }
  asio::steady_timer timer(ex, s->timeout);
  // Waits for the reply or the timer, whichever comes first; the || operator cancels the other.
  // Index 1 means the timer won.
  auto result = co_await (channel->async_receive(kTuple) || timer.async_wait(kTuple));
  if (result.index() == 1) {
    // A reply arriving later finds no sink and is dropped by handle_text_message.
    s->pending.remove(id);
    co_return std::unexpected(ClientError::timed_out(s->timeout));
  }
  auto [ec, outcome] = std::get<0>(std::move(result));
  // An error code here means the channel itself was closed or cancelled, not that the server
  // failed.
  if (ec) co_return std::unexpected(ClientError::transport("response channel closed unexpectedly"));
  co_return std::move(outcome);
}

awaitable<ClientResult<void>> WsTransport::close() const {
  std::shared_ptr<Shared> s = shared_;
  // Marks the transport cancelled and fails every waiting call before the Close is queued, so the
  // result reflects only writing the frame; a second close gets the send-after-close error.
  s->cancelled = true;
  drain_pending(s->pending, ClientError::connection_closed());
  std::string err = co_await asio::co_spawn(s->strand, send_close_frame(s), asio::use_awaitable);
  if (!err.empty()) co_return std::unexpected(ClientError::transport(std::move(err)));
  co_return ClientResult<void>();
}

awaitable<ClientResult<HaystackClient<WsTransport>>> connect_ws(std::string url,
                                                               std::string ws_url,
                                                               std::string username,
                                                               std::string password) {
  client::ensure_crypto_provider();
  auto login_client = http::HttpClient::make_default();
  if (!login_client) co_return std::unexpected(ClientError::connection(login_client.error()));
  auto token = co_await auth::authenticate(*login_client, url, std::move(username),
                                           std::move(password));
  if (!token) co_return std::unexpected(std::move(token.error()));

  auto parsed = http::parse_url(ws_url);
  if (!parsed) co_return std::unexpected(ClientError::transport(fmt::format("invalid URL: {}", parsed.error())));
  if (!auth::is_readable_header_value(*token))
    co_return std::unexpected(ClientError::transport("failed to parse header value"));
  for (unsigned char c : parsed->target)
    if (c <= 0x20 || c == 0x7F)
      co_return std::unexpected(ClientError::transport("invalid URL: invalid characters in target"));
  const std::string host = extract_host(ws_url).value_or("");
  const Clock::time_point deadline = Clock::now() + kConnectTimeout;

  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // The resolver, its guard timer and the stream all use the new strand, so all later I/O for this
  // connection runs there.
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto timed_out = std::make_shared<bool>(false);
  auto guard = std::make_shared<asio::steady_timer>(strand, deadline);
  guard->async_wait([resolver, timed_out](const error_code& ec) {
    if (!ec) {
      *timed_out = true;
      resolver->cancel();
    }
  });
  auto [rec, results] = co_await resolver->async_resolve(parsed->host, parsed->port, kTuple);
  guard->cancel();
  if (rec) {
    // A resolution cut off by the deadline reports the same time-out text as a connect that times
    // out.
    if (*timed_out) co_return std::unexpected(ClientError::transport("WebSocket connect timed out"));
    co_return std::unexpected(
        ClientError::transport(fmt::format("WebSocket connect failed: {}", rec.message())));
  }
  beast::tcp_stream tcp_stream(strand);
  tcp_stream.expires_at(deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(results, kTuple);
  (void)ep;
  if (cec) {
    if (cec == beast::error::timeout)
      co_return std::unexpected(ClientError::transport("WebSocket connect timed out"));
    co_return std::unexpected(
        ClientError::transport(fmt::format("WebSocket connect failed: {}", cec.message())));
  }

  std::expected<std::shared_ptr<WsTransport::Shared>, ConnectFailure> shared;
  if (parsed->tls) {
    std::string error;
    // WebSocket connections always use the process-wide default TLS context.
    auto tls = http::default_tls(error);
    if (!tls) co_return std::unexpected(ClientError::transport(fmt::format("WebSocket connect failed: {}", error)));
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    shared = co_await upgrade<TlsStream>(
        strand, websocket::stream<TlsStream>(std::move(tcp_stream), tls->ctx), *parsed, host,
        *token, deadline);
  } else {
    shared = co_await upgrade<beast::tcp_stream>(
        strand, websocket::stream<beast::tcp_stream>(std::move(tcp_stream)), *parsed, host,
        *token, deadline);
  }
  if (!shared) co_return std::unexpected(ClientError::transport(std::move(shared.error().text)));
  // The reader runs detached on the strand, holding its own reference to Shared, until the
  // connection ends or the transport is cancelled.
  asio::co_spawn((*shared)->strand, reader(*shared), asio::detached);
  co_return HaystackClient<WsTransport>(WsTransport(std::move(*shared)));
}

}  // namespace pellory::transport::ws
