// A small HTTP(S) server for the client tests: loopback only, ephemeral
// port, one thread, scripted by a handler; it records every request and
// stops by itself after a fixed lifetime even if a test hangs.
#pragma once

#include "pellory/support/loopback.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "quillet/auth.hpp"

namespace pellory_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Pairs a scripted response with a pause. serve() sleeps for that pause before writing, so a test
// can hold one reply back while other connections go on.
struct Reply {
  Response res;
  std::chrono::milliseconds delay{0};
};

// Version, keep-alive and Content-Length are left unset here, because serve() fills them in just
// before writing. An empty content_type leaves the Content-Type header out entirely, and the SCRAM
// answers rely on that.
inline Reply reply(unsigned status, std::string body = {}, std::string content_type = "text/zinc") {
  Reply r;
  r.res.result(status);
  if (!content_type.empty()) r.res.set(http::field::content_type, content_type);
  r.res.body() = std::move(body);
  return r;
}

using Handler = std::function<Reply(const Request&)>;

// The handler runs on the loopback thread for each request. Any state it shares with the test
// thread therefore needs its own locking. requests_ and peers_ are written on that thread under
// mu_, and the test reads them through accessors that return copies.
class TestServer {
 public:
  // A null tls gives plain HTTP. A non-null context makes every accepted connection do a
  // server-side TLS handshake before any request is read.
  explicit TestServer(Handler handler, std::shared_ptr<asio::ssl::context> tls = nullptr,
                      std::chrono::seconds lifetime = std::chrono::seconds(20))
      : handler_(std::move(handler)), tls_(std::move(tls)), loop_(lifetime) {
    loop_.start(accept_loop());
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const { return loop_.port(); }
  std::string url(const std::string& path = "/api") const {
    // The scheme follows whether a TLS context was given. The port is the ephemeral one the
    // acceptor was bound to.
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(loop_.port()) + path;
  }
  // Returns a copy taken under the lock, so the test can inspect it while sessions keep appending.
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Subjects of the client certificates that TLS connections presented.
  std::vector<std::string> peer_subjects() const {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  // Each accepted socket gets its own detached coroutine, so a delayed or idle session never
  // blocks the next accept. The loop ends only when accept fails, for example once stop() has
  // closed the acceptor.
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, sock] = co_await loop_.acceptor().async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (tls_)
        asio::co_spawn(loop_.ioc(), tls_session(std::move(sock)), asio::detached);
      else
        asio::co_spawn(loop_.ioc(), plain_session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> plain_session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    co_await serve(stream);
  }

  asio::awaitable<void> tls_session(tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    // A failed handshake ends the connection silently, with nothing recorded in requests_ or
    // peers_.
    if (ec) co_return;
    // The get1 call returns a new reference, or null when the client sent no certificate. It is
    // freed right after the subject is copied. Subjects longer than the 255 characters that fit in
    // buf are truncated.
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      char buf[256];
      X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
      X509_free(peer);
      std::lock_guard lock(mu_);
      peers_.emplace_back(buf);
    }
    co_await serve(stream);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // The buffer lives across loop iterations because one read may pull in bytes of the next
    // pipelined request. A fresh buffer per request would lose them.
    beast::flat_buffer buffer;
    while (true) {
      Request req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req,
                                               asio::as_tuple(asio::use_awaitable));
      // Any read error ends the session, including the client closing the connection.
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the handler runs, so a request whose reply is delayed or
        // never written still shows up in requests().
        requests_.push_back(req);
      }
      Reply r = handler_(req);
      if (r.delay.count() > 0) {
        // The timer runs on this session's executor, so the delay suspends only this connection
        // while accepts and other sessions carry on on the same thread.
        asio::steady_timer t(co_await asio::this_coro::executor, r.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Whatever the handler set for version, keep-alive or length is overridden here. The
      // response is HTTP/1.1, echoes the client's keep-alive choice, and prepare_payload derives
      // Content-Length from the body.
      r.res.version(11);
      r.res.keep_alive(req.keep_alive());
      r.res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, r.res,
                                                  asio::as_tuple(asio::use_awaitable));
      // Ends after a failed write, or when the client did not ask to keep the connection.
      // Otherwise the loop waits for the next request on the same connection.
      if (wec || !req.keep_alive()) co_return;
    }
  }

  Handler handler_;
  std::shared_ptr<asio::ssl::context> tls_;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::string> peers_;
  Loopback loop_;  // last: its thread stops before the other members go
};

// Runs a client coroutine to completion on a fresh io_context with a bound
// of its own.
template <class T>
T run(asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(15)) {
  // Each call gets a fresh context, so nothing left from an earlier task runs here.
  asio::io_context ctx;
  // use_future needs a default-constructible result; carry it in an optional.
  auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  // With use_future, an exception thrown by the task is stored in the future and rethrown by
  // fut.get().
  auto fut = asio::co_spawn(ctx, wrap(std::move(task)), asio::use_future);
  // Returns as soon as the context runs out of work, which happens when the task finishes, or else
  // once bound has elapsed. In that case the future is not ready and the call throws.
  ctx.run_for(bound);
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("client task did not finish in time");
  // The optional is always engaged when get() returns normally, since wrap only ever yields an
  // engaged one.
  return std::move(*fut.get());
}

// The server side of the SCRAM login, played with the quillet primitives,
// and a bearer check for the ops. Hooks may alter the two login answers.
class ScramServer {
 public:
  ScramServer(std::string user, std::string password, std::string token = "tok-1234")
      : user_(std::move(user)), token_(std::move(token)) {
    // The fixed salt and 1000 iterations give the same credentials on every run. Only the derived
    // credentials are kept, never the password.
    quillet::auth::Bytes salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    creds_ = quillet::auth::derive_credentials(password, salt, 1000);
  }

  // Both hooks receive the finished reply just before it is returned, so a test can alter its
  // status or headers to play a misbehaving server.
  std::function<void(Reply&)> on_hello;
  std::function<void(Reply&)> on_scram;
  // Answers everything that is not about, once the bearer token checks out.
  std::function<Reply(const Request&)> on_op = [](const Request&) {
    // Default answer for ops: a grid with one column and one row.
    return reply(200, "ver:\"3.0\"\nok\nM\n");
  };

  const std::string& token() const { return token_; }

  Reply operator()(const Request& req) {
    namespace qa = quillet::auth;
    std::string authz(req[http::field::authorization]);
    std::string target(req.target());
    // This is a plain suffix match. "/api/about" counts, but "/about?x=1" does not.
    bool is_about = target.size() >= 6 && target.substr(target.size() - 6) == "/about";
    // Only HELLO and SCRAM headers on an about request enter the handshake. An about request with
    // a bearer token, or with no header, falls through to the bearer check below.
    if (is_about && (authz.rfind("HELLO", 0) == 0 || authz.rfind("SCRAM", 0) == 0)) {
      auto header = qa::parse_auth_header(authz);
      // A header that does not parse gets a 400 carrying the parser's own error text.
      if (!header) return reply(400, header.error().to_string(), "text/plain");
      if (auto* hello = std::get_if<qa::HelloHeader>(&*header)) {
        auto nonce = qa::extract_client_nonce(hello->data.value_or(""));
        // An unknown user and a missing nonce get the same bare 403.
        if (!nonce || hello->username != user_) return reply(403, "", "text/plain");
        auto first = qa::server_first_message(hello->username, *nonce, creds_);
        // Each hello gets a new handshake token, "hs-1", "hs-2" and so on. The token keys the
        // state kept in pending_ until the SCRAM step.
        std::string hs_token = "hs-" + std::to_string(++counter_);
        {
          std::lock_guard lock(mu_);
          pending_[hs_token] = first.handshake;
        }
        // The 401 has no Content-Type. The server-first message travels in WWW-Authenticate.
        Reply r = reply(401, "", "");
        r.res.set(http::field::www_authenticate,
                  qa::format_www_authenticate(hs_token, "SHA-256", first.message_b64));
        if (on_hello) on_hello(r);
        return r;
      }
      if (auto* scram = std::get_if<qa::ScramHeader>(&*header)) {
        // The handshake is removed on its first lookup, so a token works only once. Replaying the
        // same SCRAM header gets a 403.
        std::optional<qa::ScramHandshake> hs;
        {
          std::lock_guard lock(mu_);
          auto it = pending_.find(scram->handshake_token);
          if (it != pending_.end()) {
            hs = it->second;
            pending_.erase(it);
          }
        }
        if (!hs) return reply(403, "", "text/plain");
        auto sig = qa::server_verify_final(*hs, scram->data);
        // A proof that does not verify, for example one made from a wrong password, gets a 403.
        if (!sig) return reply(403, "", "text/plain");
        // The server signature is base64-encoded inside "v=…", and that text is base64-encoded
        // again into Authentication-Info next to the bearer token.
        std::string v = "v=" + qa::base64_encode(qa::as_bytes(*sig));
        Reply r = reply(200, "", "");
        r.res.set("Authentication-Info",
                  qa::format_auth_info(token_, qa::base64_encode(qa::as_bytes(v))));
        if (on_scram) on_scram(r);
        return r;
      }
    }
    // Every other request needs exactly "BEARER authToken=" followed by the token. Any other
    // value, a missing header included, gets a 401.
    if (authz != "BEARER authToken=" + token_) return reply(401, "", "text/plain");
    return on_op(req);
  }

 private:
  std::string user_;
  std::string token_;
  quillet::auth::ScramCredentials creds_;
  std::mutex mu_;
  // Maps each handshake token to the state saved between the hello and the SCRAM step.
  std::map<std::string, quillet::auth::ScramHandshake> pending_;
  int counter_ = 0;
};

}  // namespace pellory_test
