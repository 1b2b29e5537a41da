// A server run inside the test on 127.0.0.1 and a small blocking HTTP client,
// both bounded in time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "quillet/auth.hpp"
#include "quillet/codecs/codec.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "zelvane/app.hpp"

namespace server_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The header of a Zinc request body.
inline const Headers kZincBody = {{"Content-Type", "text/zinc"}};

// When no response was parsed, status stays 0 and error holds the transport message. A write
// failure followed by a good read leaves error empty.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // chunks counts only non-empty chunks, so the closing zero-size chunk is left out; three data
  // chunks give 3.
  bool chunked = false;
  std::size_t chunks = 0;
  std::string error;  // transport failure, if any

  // Looks up the exact key, so name must be lower case. A missing header and an empty one both
  // give "", and has_header tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  // Picks the codec from content-type, or text/zinc when that header is absent. An unknown type or
  // an undecodable body records a gtest failure and yields an empty grid instead of throwing.
  quillet::data::HGrid grid() const {
    auto ct = header("content-type");
    const auto* codec = quillet::codecs::codec_for(ct.empty() ? "text/zinc" : ct);
    EXPECT_NE(codec, nullptr) << ct;
    if (codec == nullptr) return {};
    auto g = codec->decode_grid(body);
    EXPECT_TRUE(g.has_value()) << body.substr(0, 300);
    return g ? std::move(*g) : quillet::data::HGrid();
  }
  // The `dis` of an error grid.
  std::string dis() const {
    // A missing dis, or one that is not a Str, yields "".
    auto g = grid();
    EXPECT_TRUE(g.meta.has("err")) << body;
    const auto* d = g.meta.get("dis");
    return d != nullptr && d->str() != nullptr ? *d->str() : std::string();
  }
};

// Fills out in place; request keeps the Reply alive while its context runs.
inline net::awaitable<void> do_request(uint16_t port, std::string method, std::string target,
                                       Headers headers, std::string body, Reply& out) {
  auto ex = co_await net::this_coro::executor;
  beast::tcp_stream stream(ex);
  // One deadline, 20 s from now, bounds connect, write and read together.
  stream.expires_after(20s);
  // as_tuple makes each await return its error code instead of throwing, so failures end up in
  // out.error.
  auto tok = net::as_tuple(net::use_awaitable);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), tok);
  if (cec) {
    out.error = cec.message();
    co_return;
  }
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.insert(k, v);
  bool has_len = false;
  // A caller-supplied Content-Length, matched without case, keeps prepare_payload from replacing
  // it. Tests can then send a length that disagrees with the body.
  for (auto& [k, v] : headers) has_len |= beast::iequals(k, "content-length");
  req.body() = std::move(body);
  if (!has_len) req.prepare_payload();
  // Asks the server to close after this single reply.
  req.keep_alive(false);
  auto [wec, wn] = co_await http::async_write(stream, req, tok);
  if (wec) {
    out.error = wec.message();
    // The server may have answered and closed early: still try to read.
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Lifts the parser's default body size limit so large grids are read whole.
  p.body_limit(boost::none);
  std::size_t chunks = 0;
  // Runs per chunk header; the terminating chunk has size 0 and is not counted.
  auto on_chunk = [&](std::uint64_t size, beast::string_view, beast::error_code&) {
    if (size > 0) ++chunks;
  };
  p.on_chunk_header(on_chunk);
  auto [rec, rn] = co_await http::async_read(stream, buf, p, tok);
  if (rec) {
    out.error = rec.message();
    co_return;
  }
  // A reply was parsed, so any earlier write error no longer applies.
  out.error.clear();
  auto& res = p.get();
  out.status = res.result_int();
  for (auto& f : res) {
    std::string name(f.name_string());
    // Lower-casing lets header() lookups ignore the server's casing. emplace keeps the first of
    // any repeated field.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(name, std::string(f.value()));
  }
  out.chunked = res.chunked();
  out.chunks = chunks;
  out.body = std::move(res.body());
}

// Blocks the calling thread on a fresh io_context. By default there are no extra headers and the
// body is empty.
inline Reply request(uint16_t port, std::string method, std::string target, Headers headers = {},
                     std::string body = {}) {
  net::io_context ioc;
  Reply r;
  net::co_spawn(ioc, do_request(port, std::move(method), std::move(target), std::move(headers),
                                std::move(body), r),
                net::detached);
  // The 30 s cap exceeds the stream's 20 s expiry, so a stalled exchange ends through the expiry,
  // which sets error.
  ioc.run_for(30s);
  return r;
}

inline Reply get(uint16_t port, std::string target, Headers headers = {}) {
  return request(port, "GET", std::move(target), std::move(headers));
}
inline Reply post(uint16_t port, std::string target, std::string body, Headers headers = {}) {
  return request(port, "POST", std::move(target), std::move(headers), std::move(body));
}

// Sends raw bytes and reads everything until the server closes (or 20 s).
inline net::awaitable<void> do_raw(uint16_t port, std::string bytes, std::string& out) {
  auto ex = co_await net::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(20s);
  auto tok = net::as_tuple(net::use_awaitable);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), tok);
  // A failed connect leaves out empty.
  if (cec) co_return;
  (void)co_await net::async_write(stream, net::buffer(bytes), tok);
  // Each read appends what it got, even on the read that reports an error. The loop ends at the
  // first error, including end of stream when the server closes.
  std::array<char, 65536> buf;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(net::buffer(buf), tok);
    out.append(buf.data(), n);
    if (rec) break;
  }
}

inline std::string raw_exchange(uint16_t port, std::string bytes) {
  net::io_context ioc;
  std::string out;
  net::co_spawn(ioc, do_raw(port, std::move(bytes), out), net::detached);
  ioc.run_for(30s);
  return out;
}

// A shared graph of points: id @{id}, point, dis "P {id}" for each id.
inline quillet::graph::shared::SharedGraph point_graph(const std::vector<std::string>& ids) {
  using quillet::kinds::Kind;
  // A failed add is recorded as a test failure, and the remaining ids are still added.
  quillet::graph::shared::SharedGraph g(quillet::graph::entity_graph::EntityGraph{});
  for (const auto& id : ids) {
    quillet::data::HDict d;
    d.set("id", Kind(quillet::kinds::HRef(id)));
    d.set("point", Kind(quillet::kinds::Marker{}));
    d.set("dis", Kind("P " + id));
    EXPECT_TRUE(g.add(std::move(d)).has_value());
  }
  return g;
}

// HELLO then SCRAM against /api/about; the bearer token, or "" when any
// step fails.
inline std::string scram_login(uint16_t port, const std::string& user, const std::string& password) {
  namespace qa = quillet::auth;
  // Base64 of a string's raw bytes, used for the username in HELLO.
  auto b64 = [](std::string_view s) { return qa::base64_encode(qa::as_bytes(s)); };
  auto first = qa::client_first_message(user);
  auto hello = get(port, "/api/about",
                   {{"Authorization", "HELLO username=" + b64(user) + ", data=" + first.message_b64}});
  // regex_match needs the whole header to match. Group 1 is the handshake token sent back in the
  // next request, and group 2 is the server's first message.
  static const std::regex challenge("SCRAM handshakeToken=([^,]*), hash=SHA-256, data=(.*)");
  std::smatch m;
  std::string www = hello.header("www-authenticate");
  if (!std::regex_match(www, m, challenge)) return {};
  // Builds the client proof from the password, the nonce kept from the first message and the
  // server's data.
  auto fin = qa::client_final_message(password, first.client_nonce, m[2].str(), user);
  if (!fin) return {};
  auto scram = get(port, "/api/about",
                   {{"Authorization", "SCRAM handshakeToken=" + m[1].str() + ", data=" + fin->message_b64}});
  // Group 1 of Authentication-Info is the bearer token that is returned.
  static const std::regex info("authToken=([^,]*), data=(.*)");
  std::string ai = scram.header("authentication-info");
  if (!std::regex_match(ai, m, info)) return {};
  return m[1].str();
}

// Binds port 0 so the OS picks a free port, which is released when the acceptor goes out of scope.
// The caller binds it again afterwards.
inline uint16_t free_port() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A server on its own run time thread; stopped (by cancelling its run) when
// the object goes.
class RunningServer {
 public:
  explicit RunningServer(zelvane::app::HaystackServer builder) {
    port_ = free_port();
    auto server = std::move(builder).host("127.0.0.1").port(port_);
    // Binding the completion handler to cancel_'s slot lets an emit cancel the run. The handler
    // fulfils result_ with the RunResult and ignores the exception_ptr.
    net::co_spawn(ctx_, std::move(server).run(),
                  net::bind_cancellation_slot(
                      cancel_.slot(),
                      [this](std::exception_ptr, zelvane::app::HaystackServer::RunResult r) {
                        result_.set_value(std::move(r));
                      }));
    // The run is queued before the thread starts, so ctx_.run has work and does not return at
    // once.
    thread_ = std::thread([this] { ctx_.run(); });
    // Wait until it listens.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      net::io_context probe;
      tcp::socket s(probe);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return;
      std::this_thread::sleep_for(20ms);
    }
    // Start-up failure does not throw, so the destructor still cancels and joins.
    ADD_FAILURE() << "server did not start listening";
  }
  ~RunningServer() {
    // The emit is posted so it runs on the server's thread and not alongside the run coroutine.
    net::post(ctx_, [this] { cancel_.emit(net::cancellation_type::terminal); });
    auto fut = result_.get_future();
    // A run that does not end within 20 s is reported, and the context is stopped instead.
    if (fut.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "server did not stop";
      ctx_.stop();
    } else {
      EXPECT_TRUE(fut.get().has_value());
    }
    // Federation sync tasks never end on their own: stop their run time.
    ctx_.stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  // Declared first, so it is destroyed after all other members.
  net::io_context ctx_;
  net::cancellation_signal cancel_;
  // Fulfilled once, from the completion handler on thread_, and read in the destructor.
  std::promise<zelvane::app::HaystackServer::RunResult> result_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace server_test
