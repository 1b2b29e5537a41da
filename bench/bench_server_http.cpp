// The HTTP server on loopback against a bare Beast server on the same cores.
//
//   bench_server_http [--cpus=0,1] [--seconds=1.5] [--rounds=5] [--conns=16]
//                     [--only=rps|star|mixed]
//
// Prints:
//   - keep-alive POST /api/read by id, requests per second over several
//     client connections, next to a bare Beast server that answers the same
//     bytes to every request (the machine's limit for this client), and the
//     ratio of the two;
//   - POST /api/read of filter "*" over 30,000 entities in Zinc and in JSON
//     (milliseconds per answer and MB/s of body);
//   - the time of small reads while large answers are written by the same
//     workers.
// Server, bare server and client all run in this process, pinned to the
// same cores (default: the first two that the process may use), so that
// both servers saturate the same cores.  Each figure is the median of
// `rounds` runs; the two servers alternate between runs.  127.0.0.1 only;
// the run takes well under a minute.  Other arguments (the Google
// Benchmark flags of `make bench`) are ignored.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "gen_grid.hpp"
#include "quillet/graph/entity_graph.hpp"
#include "quillet/graph/shared.hpp"
#include "zelvane/app.hpp"
#include "loopback_server.hpp"

namespace {

using Server = bench_support::LoopbackServer;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using quillet::graph::shared::SharedGraph;
using namespace std::chrono_literals;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kEntities = 30000;

struct Options {
  std::vector<int> cpus;
  double seconds = 1.5;
  int rounds = 5;
  int conns = 16;
  std::string only;  // "rps", "star" or "mixed": that part alone (for profiling)
};

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view key) -> const char* {
      return a.starts_with(key) ? argv[i] + key.size() : nullptr;
    };
    if (const char* v = value("--cpus=")) {
      std::string s(v);
      for (std::size_t p = 0; p < s.size();) {
        std::size_t q = s.find(',', p);
        o.cpus.push_back(std::stoi(s.substr(p, q - p)));
        p = q == std::string::npos ? s.size() : q + 1;
      }
    } else if (const char* v = value("--seconds=")) {
      o.seconds = std::clamp(std::stod(v), 0.2, 10.0);
    } else if (const char* v = value("--rounds=")) {
      o.rounds = std::clamp(std::stoi(v), 1, 9);
    } else if (const char* v = value("--only=")) {
      o.only = v;
    } else if (const char* v = value("--conns=")) {
      o.conns = std::clamp(std::stoi(v), 1, 256);
    }
  }
  if (o.cpus.empty()) {
    auto all = allowed_cpus();
    for (std::size_t i = 0; i < all.size() && i < 2; ++i) o.cpus.push_back(all[i]);
  }
  return o;
}

bool pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// A bare Beast server: one executor per core, an accept thread handing the
// connections out in turn, and per connection a loop that reads a request
// and answers a fixed body with keep-alive.
struct BareServer {
  BareServer(std::size_t workers, std::string content_type, std::string body)
      : content_type_(std::move(content_type)), body_(std::move(body)) {
    for (std::size_t i = 0; i < workers; ++i) {
      ctxs_.push_back(std::make_unique<net::io_context>(1));
      guards_.emplace_back(ctxs_.back()->get_executor());
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(1024);
    port = acceptor_.local_endpoint().port();
    net::co_spawn(accept_ctx_, accept_loop(), net::detached);
    for (auto& c : ctxs_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
    threads_.emplace_back([this] { accept_ctx_.run(); });
  }
  ~BareServer() {
    accept_ctx_.stop();
    for (auto& c : ctxs_) c->stop();
    for (auto& t : threads_) t.join();
  }

  net::awaitable<void> accept_loop() {
    for (std::size_t next = 0;; ++next) {
      auto& ctx = *ctxs_[next % ctxs_.size()];
      auto [ec, sock] = co_await acceptor_.async_accept(ctx, use_tuple);
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      net::co_spawn(ctx, session(std::move(sock)), net::detached);
    }
  }

  net::awaitable<void> session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      stream.expires_after(30s);
      auto [ec, n] = co_await http::async_read(stream, buf, req, use_tuple);
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, content_type_);
      res.body() = body_;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      if (wec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::uint16_t port = 0;

 private:
  std::string content_type_;
  std::string body_;
  net::io_context accept_ctx_{1};
  tcp::acceptor acceptor_{accept_ctx_};
  std::vector<std::unique_ptr<net::io_context>> ctxs_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

std::string post_read(std::string_view body, std::string_view accept) {
  std::string r = "POST /api/read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/zinc\r\n";
  if (!accept.empty()) r += "Accept: " + std::string(accept) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// Reads one answer with a Content-Length body from the buffer, filling it
// from the socket as needed; false on a failure or an answer without length.
net::awaitable<bool> read_answer(tcp::socket& sock, std::string& buf) {
  std::size_t head_end;
  for (;;) {
    head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    char tmp[16384];
    auto [ec, n] = co_await sock.async_read_some(net::buffer(tmp), use_tuple);
    if (ec) co_return false;
    buf.append(tmp, n);
  }
  std::string_view head(buf.data(), head_end);
  if (!head.starts_with("HTTP/1.1 200")) co_return false;
  std::size_t length = 0;
  bool found = false;
  for (std::size_t p = head.find("\r\n"); p != std::string_view::npos; p = head.find("\r\n", p + 2)) {
    std::string_view line = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
      found = true;
    }
  }
  if (!found) co_return false;
  const std::size_t total = head_end + 4 + length;
  while (buf.size() < total) {
    char tmp[16384];
    auto [ec, n] = co_await sock.async_read_some(net::buffer(tmp), use_tuple);
    if (ec) co_return false;
    buf.append(tmp, n);
  }
  buf.erase(0, total);
  co_return true;
}

// Keep-alive load: `conns` connections, one request in flight on each,
// cycling through `requests` until the time is up.
double requests_per_second(std::uint16_t port, const std::vector<std::string>& requests,
                           int conns, double seconds) {
  net::io_context ioc(1);
  std::atomic<bool> stop{false};
  std::uint64_t done = 0;
  bool failed = false;
  auto one = [&](int k) -> net::awaitable<void> {
    tcp::socket sock(ioc);
    auto [cec] = co_await sock.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port), use_tuple);
    if (cec) {
      failed = true;
      co_return;
    }
    sock.set_option(tcp::no_delay(true));
    std::string buf;
    for (std::size_t i = static_cast<std::size_t>(k); !stop.load(std::memory_order_relaxed); ++i) {
      const auto& req = requests[i % requests.size()];
      auto [wec, wn] = co_await net::async_write(sock, net::buffer(req), use_tuple);
      if (wec || !co_await read_answer(sock, buf)) {
        failed = true;
        co_return;
      }
      ++done;
    }
  };
  for (int k = 0; k < conns; ++k) net::co_spawn(ioc, one(k), net::detached);
  // Warm up, then count over the measured span.
  ioc.run_for(200ms);
  const std::uint64_t start_done = done;
  const auto t0 = Clock::now();
  ioc.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  const auto t1 = Clock::now();
  const std::uint64_t counted = done - start_done;
  stop = true;
  ioc.run_for(2s);
  if (failed) std::fprintf(stderr, "warning: a client connection failed\n");
  return static_cast<double>(counted) / std::chrono::duration<double>(t1 - t0).count();
}

// One request on a fresh blocking connection; the whole answer body.
struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  double seconds = 0;
  double first_byte = 0;  // until the head of the answer is read
};

Answer fetch(std::uint16_t port, const std::string& body, const std::string& accept) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::verb::post, "/api/read", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "text/zinc");
  if (!accept.empty()) req.set(http::field::accept, accept);
  req.body() = body;
  req.prepare_payload();
  const auto t0 = Clock::now();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read_header(stream, buf, parser);
  const auto th = Clock::now();
  http::read(stream, buf, parser);
  const auto t1 = Clock::now();
  Answer a;
  a.status = parser.get().result_int();
  a.content_type = std::string(parser.get()[http::field::content_type]);
  a.body = std::move(parser.get().body());
  a.seconds = std::chrono::duration<double>(t1 - t0).count();
  a.first_byte = std::chrono::duration<double>(th - t0).count();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return a;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Small reads timed while other connections fetch large answers, which the
// same workers encode and write.
double small_read_ms_under_large(std::uint16_t port, const std::string& small_req,
                                 const std::string& star_body, int large_clients, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> large;
  for (int i = 0; i < large_clients; ++i) {
    large.emplace_back([&] {
      while (!stop) (void)fetch(port, star_body, "text/zinc");
    });
  }
  std::this_thread::sleep_for(100ms);
  std::vector<double> times;
  net::io_context ioc(1);
  // A named closure: the coroutine refers to its captures through it.
  auto probe = [&]() -> net::awaitable<void> {
        tcp::socket sock(ioc);
        co_await sock.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                    net::use_awaitable);
        sock.set_option(tcp::no_delay(true));
        std::string buf;
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          auto [wec, wn] = co_await net::async_write(sock, net::buffer(small_req), use_tuple);
          if (wec || !co_await read_answer(sock, buf)) co_return;
          times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          net::steady_timer pause(ioc, 5ms);
          co_await pause.async_wait(use_tuple);
        }
      };
  net::co_spawn(ioc, probe(), net::detached);
  ioc.run();
  stop = true;
  for (auto& t : large) t.join();
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() * 99 / 100];
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_options(argc, argv);
  const bool pinned = pin(opt.cpus);
  std::string cpus;
  for (int c : opt.cpus) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
  std::printf("cores: %s%s; %d client connections; %d rounds of %.1f s\n", cpus.c_str(),
              pinned ? "" : " (pinning failed)", opt.conns, opt.rounds, opt.seconds);

  SharedGraph graph(quillet::graph::entity_graph::EntityGraph{});
  {
    auto g = gen_grid::entity_grid(kEntities);
    for (auto& row : g.rows) (void)graph.add(std::move(row));
  }
  Server server(graph);

  // Read by id: a handful of point ids, one per request.
  std::vector<std::string> requests;
  for (int i = 1; i <= 19; ++i) {
    requests.push_back(post_read("ver:\"3.0\"\nid\n@p." + std::to_string(i * 1000 + i) + "\n", ""));
  }
  // The bare server answers every request with the bytes of one such answer.
  const Answer sample = fetch(server.port, "ver:\"3.0\"\nid\n@p.1001\n", "");
  if (sample.status != 200) {
    std::fprintf(stderr, "read by id failed: %u\n", sample.status);
    return 1;
  }
  BareServer bare(opt.cpus.size(), sample.content_type, sample.body);

  auto part = [&](std::string_view name) { return opt.only.empty() || opt.only == name; };
  if (part("rps")) {
    std::vector<double> ours, theirs, ratios;
    for (int r = 0; r < opt.rounds; ++r) {
      theirs.push_back(requests_per_second(bare.port, requests, opt.conns, opt.seconds));
      ours.push_back(requests_per_second(server.port, requests, opt.conns, opt.seconds));
      ratios.push_back(ours.back() / theirs.back());
    }
    std::printf(
        "read by id, keep-alive:  server %8.0f req/s   bare Beast %8.0f req/s   ratio %.2f "
        "(median of the rounds' ratios; range %.2f-%.2f)\n",
        median(ours), median(theirs), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
  }

  const std::string star = "ver:\"3.0\"\nfilter\n\"*\"\n";
  for (const char* accept : {"text/zinc", "application/json"}) {
    if (!part("star")) break;
    (void)fetch(server.port, star, accept);  // warm
    std::vector<double> secs, heads;
    Answer last;
    for (int r = 0; r < std::max(7, opt.rounds); ++r) {
      last = fetch(server.port, star, accept);
      secs.push_back(last.seconds);
      heads.push_back(last.first_byte);
    }
    const double s = median(secs);
    std::printf(
        "read \"*\" %zu entities, %-17s %7.1f ms  %7.1f MB/s  (head after %.1f ms; %zu bytes, "
        "fnv %016llx)\n",
        kEntities, accept, s * 1e3, static_cast<double>(last.body.size()) / 1e6 / s,
        median(heads) * 1e3, last.body.size(), static_cast<unsigned long long>(fnv1a(last.body)));
  }

  if (part("mixed")) {
    const double p99 = small_read_ms_under_large(server.port, requests[0], star, 2, 2.0);
    std::printf("read by id while 2 clients read \"*\": p99 %.1f ms\n", p99);
  }
  return 0;
}
