// The server under faulty clients on 127.0.0.1: peers that go away in the
// middle of a request or of a streamed answer, a client that sends its head
// a byte at a time, many idle connections, and bodies that inflate far past
// the limit.  After each fault the server must keep answering, and where a
// peer could make it buffer without end its memory stays bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "quillet/graph/entity_graph.hpp"
#include "zelvane/faults/memory.hpp"
#include "zelvane/server/support.hpp"

using namespace server_test;
using quillet::data::HDict;
using quillet::graph::shared::SharedGraph;
using quillet::kinds::HRef;
using quillet::kinds::Kind;
using quillet::kinds::Marker;
using quillet::kinds::Number;
using zelvane::app::HaystackServer;

namespace {

using Clock = std::chrono::steady_clock;

// Points enough for a streamed "*" answer (more than 25,000 rows).
SharedGraph large_graph(std::size_t n) {
  SharedGraph g(quillet::graph::entity_graph::EntityGraph{});
  for (std::size_t i = 0; i < n; ++i) {
    (void)g.add(HDict::from_entries({{"id", Kind(HRef("p" + std::to_string(i)))},
                                     {"point", Kind(Marker{})},
                                     {"dis", Kind("Point number " + std::to_string(i))},
                                     {"curVal", Kind(Number(double(i), std::string("kW")))}}));
  }
  return g;
}

const std::string kStar = "ver:\"3.0\"\nfilter\n\"*\"\n";

std::string read_by_id_body(const std::string& id) { return "ver:\"3.0\"\nid\n@" + id + "\n"; }

// The server still answers: the open about op and a read by id.
void expect_serving(std::uint16_t port) {
  auto about = get(port, "/api/about");
  EXPECT_EQ(about.status, 200) << about.error;
  auto r = post(port, "/api/read", read_by_id_body("p7"));
  ASSERT_EQ(r.status, 200) << r.error;
  auto g = r.grid();
  ASSERT_EQ(g.rows.size(), 1u);
  EXPECT_NE(g.rows[0].get("point"), nullptr);
}

// A blocking socket to the server with a bounded receive wait.
struct Conn {
  net::io_context ioc;
  tcp::socket sock{ioc};
  explicit Conn(std::uint16_t port) {
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    net::write(sock, net::buffer(bytes), ec);
  }
  // Bytes until `want` are read, the peer closes, or the wait runs out.
  std::string receive(std::size_t want) {
    std::string out;
    std::array<char, 65536> buf;
    while (out.size() < want) {
      boost::system::error_code ec;
      std::size_t n = sock.read_some(net::buffer(buf), ec);
      out.append(buf.data(), n);
      if (ec) break;
    }
    return out;
  }
  // Whether the server has closed the connection: a read ends with EOF or
  // a reset (rather than the receive wait running out).
  bool closed_by_server() {
    std::array<char, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      sock.read_some(net::buffer(buf), ec);
      if (ec == net::error::eof || ec == net::error::connection_reset) return true;
      if (ec) return false;
    }
  }
};

// Restores the connection time limits when a test ends.
struct TimeoutsGuard {
  zelvane::app::Timeouts saved = zelvane::app::timeouts();
  explicit TimeoutsGuard(zelvane::app::Timeouts t) { zelvane::app::set_timeouts(t); }
  ~TimeoutsGuard() { zelvane::app::set_timeouts(saved); }
};

}  // namespace

TEST(ServerFaults, PeerLeavesMidRequest) {
  RunningServer srv{HaystackServer(large_graph(100))};
  const auto port = srv.port();
  const std::string body = read_by_id_body("p1");
  const std::string head =
      "POST /api/read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/zinc\r\n";
  const std::string cases[] = {
      "POS",                                                         // inside the request line
      "POST /api/read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty",    // inside a header
      head + "Content-Length: 1000\r\n\r\n" + body,                  // body cut short
      head + "Transfer-Encoding: chunked\r\n\r\n5\r\nver:\"",        // inside a chunk
      head + "Content-Length: 2000000\r\nExpect: 100-continue\r\n\r\n",  // waits for 100
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      Conn conn(port);
      conn.send(c);
      conn.sock.close();
    }
  }
  expect_serving(port);
}

TEST(ServerFaults, PeerLeavesMidStream) {
  RunningServer srv{HaystackServer(large_graph(26'000))};
  const auto port = srv.port();
  const std::string req = "POST /api/read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/zinc\r\n"
                          "Content-Length: " + std::to_string(kStar.size()) + "\r\n\r\n" + kStar;
  for (const char* accept : {"text/zinc", "application/json"}) {
    for (int i = 0; i < 3; ++i) {
      Conn conn(port);
      conn.send(req.substr(0, req.find("\r\n\r\n")) + "\r\nAccept: " + accept + "\r\n\r\n" + kStar);
      // Some of the answer, then gone without reading the rest.
      auto got = conn.receive(64 * 1024);
      EXPECT_GE(got.size(), 1024u) << accept;
      conn.sock.close();
    }
  }
  expect_serving(port);
  // A whole streamed answer still arrives complete.
  auto all = post(port, "/api/read", kStar);
  ASSERT_EQ(all.status, 200) << all.error;
  EXPECT_TRUE(all.chunked);
  EXPECT_EQ(all.grid().rows.size(), 26'000u);
}

TEST(ServerFaults, SlowHeadIsClosedAfterTheLimit) {
  TimeoutsGuard limits({std::chrono::milliseconds(1'000), 60s, 60s});
  RunningServer srv{HaystackServer(large_graph(100))};
  const auto port = srv.port();

  // One byte of the head every 200 ms: the whole head would take seconds.
  Conn slow(port);
  const std::string head = "GET /api/about HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const auto t0 = Clock::now();
  bool closed = false;
  std::size_t sent = 0;
  while (Clock::now() - t0 < 8s) {
    boost::system::error_code ec;
    net::write(slow.sock, net::buffer(head.data() + sent % head.size(), 1), ec);
    ++sent;
    if (ec) {
      closed = true;
      break;
    }
    // Others are served meanwhile.
    auto about = get(port, "/api/about");
    EXPECT_EQ(about.status, 200) << about.error;
    // Has the server closed it yet?
    pollfd pfd{slow.sock.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 200) > 0) {
      closed = slow.closed_by_server();
      if (closed) break;
    }
  }
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(closed) << "a head sent a byte at a time must not hold the connection open";
  EXPECT_GE(took, 900ms);
  expect_serving(port);
}

TEST(ServerFaults, ManyIdleConnections) {
  // Each connection costs two descriptors here (client and server side).
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2'300 && lim.rlim_max >= 2'300) {
    lim.rlim_cur = 2'300;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  const std::size_t want = std::min<std::size_t>(1'000, (lim.rlim_cur - 200) / 2);
  TimeoutsGuard limits({std::chrono::milliseconds(1'500), 60s, 60s});
  RunningServer srv{HaystackServer(large_graph(100))};
  const auto port = srv.port();

  fault_test::MemoryWatch memory;
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (std::size_t i = 0; i < want; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    boost::system::error_code ec;
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
    idle.push_back(std::move(s));
  }
  // Served while they sit there, at a bounded cost each.
  expect_serving(port);
  if (fault_test::kMemoryIsMeaningful) {
    EXPECT_LT(memory.growth(), 64 * fault_test::kMiB) << want << " idle connections";
  }
  // The head limit closes every one of them.
  std::size_t closed = 0;
  const auto deadline = Clock::now() + 10s;
  for (auto& s : idle) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{s->native_handle(), POLLIN, static_cast<short>(0)};
    if (::poll(&pfd, 1, std::max<int>(0, static_cast<int>(left.count()))) > 0) {
      std::array<char, 16> buf;
      boost::system::error_code ec;
      s->read_some(net::buffer(buf), ec);
      if (ec) ++closed;
    }
  }
  EXPECT_EQ(closed, want);
  idle.clear();
  expect_serving(port);
}

TEST(ServerFaults, BodiesThatInflateFarPastTheLimit) {
  RunningServer srv{HaystackServer(large_graph(100))};
  const auto port = srv.port();
  // 128 MiB (64 times the limit) of one repeated request row, compressed:
  // inflating any one of them whole would pass the memory bound below.
  const std::size_t inflated = 128u << 20;
  std::string plain = "ver:\"3.0\"\nid\n";
  const std::string row = "@p1\n";
  plain.reserve(1 << 20);
  while (plain.size() < (1u << 20)) plain += row;

  auto zstd_bomb = [&] {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    std::string out(ZSTD_compressBound(plain.size()) * 2 + (1 << 16), '\0');
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    for (std::size_t done = 0; done < inflated; done += plain.size()) {
      ZSTD_inBuffer ib{plain.data(), plain.size(), 0};
      while (ib.pos < ib.size) {
        if (ob.size - ob.pos < (1 << 16)) {
          out.resize(out.size() * 2);
          ob.dst = out.data();
          ob.size = out.size();
        }
        ZSTD_compressStream2(cctx.get(), &ob, &ib, ZSTD_e_continue);
      }
    }
    ZSTD_inBuffer empty{nullptr, 0, 0};
    while (ZSTD_compressStream2(cctx.get(), &ob, &empty, ZSTD_e_end) != 0) {
      out.resize(out.size() * 2);
      ob.dst = out.data();
      ob.size = out.size();
    }
    out.resize(ob.pos);
    return out;
  };
  auto zlib_bomb = [&](int window_bits) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    std::array<char, 1 << 16> buf;
    for (std::size_t done = 0; done < inflated; done += plain.size()) {
      const bool last = done + plain.size() >= inflated;
      zs.next_in = reinterpret_cast<Bytef*>(plain.data());
      zs.avail_in = static_cast<uInt>(plain.size());
      do {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = buf.size();
        deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - zs.avail_out);
      } while (zs.avail_out == 0 || (last && zs.avail_in > 0));
    }
    deflateEnd(&zs);
    return out;
  };

  struct Case {
    const char* encoding;
    std::string body;
  };
  const Case cases[] = {{"zstd", zstd_bomb()}, {"gzip", zlib_bomb(15 + 16)}, {"deflate", zlib_bomb(15)}};
  fault_test::MemoryWatch memory;
  for (const auto& c : cases) {
    ASSERT_LT(c.body.size(), 2u << 20) << c.encoding;
    auto r = post(port, "/api/read", c.body, {{"Content-Encoding", c.encoding}});
    EXPECT_EQ(r.status, 413) << c.encoding << " " << r.error;
  }
  if (fault_test::kMemoryIsMeaningful) {
    EXPECT_LT(memory.growth(), 64 * fault_test::kMiB) << "bodies inflated past the limit?";
  }
  expect_serving(port);
}
