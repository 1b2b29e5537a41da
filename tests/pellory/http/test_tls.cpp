// Client certificates and the extra CA: file reading, PEM checks before any
// traffic, and a full mutual-TLS login and op against a local server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pellory/tls.hpp"
#include "pellory/support/certs.hpp"
#include "pellory/support/test_server.hpp"

using namespace pellory_test;
using pellory::ClientError;
using pellory::tls::TlsConfig;
namespace fs = std::filesystem;

namespace {

struct Pki {
  Identity ca = make_identity("Test CA", nullptr);
  Identity server = make_identity("server", &ca, "127.0.0.1");
  Identity client = make_identity("client", &ca);
  Identity other_ca = make_identity("Other CA", nullptr);
};

const Pki& pki() {
  // Built on the first call and never freed, so keys are generated only once and every test sees
  // the same identities for the whole run.
  static const Pki* p = new Pki();
  return *p;
}

// Serves the test server's chain and key. When require_client_cert is set, it trusts only the test
// CA and aborts any handshake where the client shows no certificate.
std::shared_ptr<asio::ssl::context> server_tls(bool require_client_cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(pki().server.cert_pem));
  ctx->use_private_key(asio::buffer(pki().server.key_pem), asio::ssl::context::pem);
  if (require_client_cert) {
    ctx->add_certificate_authority(asio::buffer(pki().ca.cert_pem));
    ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

// Keeps the shared ScramServer alive inside the handler, as in the login tests.
Handler scram_handler(std::shared_ptr<ScramServer> s) {
  return [s](const Request& r) { return (*s)(r); };
}

// Fields in the order cert, key, CA. The CA is the test root, so the server's certificate chains
// to it.
TlsConfig good_config() { return {pki().client.cert_pem, pki().client.key_pem, pki().ca.cert_pem}; }

class TempDir {
 public:
  TempDir() {
    // The process id plus a per-process counter keep directories apart, both between test
    // processes and between TempDirs in one process.
    path_ = fs::temp_directory_path() /
            ("pellory-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before its path is returned. Binary mode writes the text unchanged.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  // Shared by every TempDir in the process.
  static inline int counter_ = 0;
  fs::path path_;
};

}  // namespace

TEST(TlsConfig, FromFilesReadsInOrder) {
  TempDir dir;
  std::string cert = dir.write("cert.pem", "CERT");
  std::string key = dir.write("key.pem", "KEY");
  std::string ca = dir.write("ca.pem", "CA");
  std::string empty = dir.write("empty.pem", "");

  // Reads cert, key and CA in that order. When several files are missing, the first one is the one
  // named in the error.
  auto cfg = TlsConfig::from_files(cert, key, ca);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->cert, "CERT");
  EXPECT_EQ(cfg->key, "KEY");
  EXPECT_EQ(cfg->ca, "CA");
  // An empty file is accepted as empty text. Passing nullopt for the CA leaves ca unset.
  cfg = TlsConfig::from_files(empty, key, std::nullopt);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->cert, "");
  EXPECT_FALSE(cfg->ca.has_value());

  std::string missing = dir.path("missing.pem");
  // The message joins the role, the path in quotes, the OS text and the error code.
  EXPECT_EQ(TlsConfig::from_files(missing, missing, missing).error(),
            "reading cert '" + missing + "': No such file or directory (os error 2)");
  EXPECT_EQ(TlsConfig::from_files(cert, missing, missing).error(),
            "reading key '" + missing + "': No such file or directory (os error 2)");
  EXPECT_EQ(TlsConfig::from_files(cert, key, missing).error(),
            "reading CA '" + missing + "': No such file or directory (os error 2)");
  // path("") is the directory itself, and reading it fails with "Is a directory".
  EXPECT_EQ(TlsConfig::from_files(dir.path(""), key, std::nullopt).error(),
            "reading cert '" + dir.path("") + "': Is a directory (os error 21)");
}

// Every faulty PEM is reported before anything reaches the server.
TEST(ConnectWithTls, BadPemFailsBeforeAnyRequest) {
  TestServer server([](const Request&) { return reply(200); });
  std::string damaged = pki().client.cert_pem;
  // Replacing one character in the middle of the PEM body damages the certificate without touching
  // its BEGIN/END lines.
  damaged[damaged.size() / 2] = '*';
  struct Case {
    const char* name;
    TlsConfig cfg;
    // A prefix match only, because some OpenSSL messages vary. Fixed messages are spelled out in
    // full.
    std::string prefix;
  };
  const Case cases[] = {
      {"empty cert", {"", pki().client.key_pem, std::nullopt}, "invalid client certificate: "},
      {"no key", {pki().client.cert_pem, "", std::nullopt}, "invalid client certificate: "},
      {"damaged cert", {damaged, pki().client.key_pem, std::nullopt},
       "invalid client certificate: "},
      {"key of another cert", {pki().client.cert_pem, pki().server.key_pem, std::nullopt},
       "invalid client certificate: private key does not match the certificate"},
      {"ca not pem", {pki().client.cert_pem, pki().client.key_pem, "not a certificate"},
       "invalid CA certificate: no certificate found in PEM data"},
      {"ca is a key", {pki().client.cert_pem, pki().client.key_pem, pki().ca.key_pem},
       "invalid CA certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = run(pellory::tls::connect_with_tls(server.url(), "alice", "secret", c.cfg));
    ASSERT_FALSE(res);
    // Every bad PEM case gives Connection, and to_string adds "connection error: " in front of the
    // message.
    EXPECT_EQ(res.error().kind, ClientError::Kind::Connection);
    EXPECT_EQ(res.error().message.rfind(c.prefix, 0), 0u) << res.error().message;
    EXPECT_EQ(res.error().to_string().rfind("connection error: " + c.prefix, 0), 0u);
  }
  // No case sent a single request, so the PEM checks come before any traffic.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ConnectWithTls, MutualTlsLoginAndOps) {
  auto s = std::make_shared<ScramServer>("alice", "secret");
  // This server refuses any handshake without a client certificate signed by the test CA.
  TestServer server(scram_handler(s), server_tls(true));
  auto client = run(pellory::tls::connect_with_tls(server.url("/api/"), "alice", "secret",
                                                   good_config()));
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->transport.base_url(), server.url("/api"));
  // connect_with_tls keeps the same 30-second request limit as the default transport.
  EXPECT_EQ(client->transport.client().timeout(), std::chrono::nanoseconds(std::chrono::seconds(30)));
  auto grid = run(client->about());
  ASSERT_TRUE(grid) << grid.error().to_string();
  // Both login requests and the op presented the client certificate.
  auto peers = server.peer_subjects();
  // Three requests: the two login requests and the about op, each showing the client leaf's
  // subject.
  ASSERT_EQ(peers.size(), 3u);
  for (const auto& p : peers) EXPECT_EQ(p, "/CN=client");

  // Valid TLS material with a wrong password: the login's error.
  auto bad = run(pellory::tls::connect_with_tls(server.url(), "alice", "nope", good_config()));
  ASSERT_FALSE(bad);
  // Once the TLS material is valid, a bad password shows up as Auth, not Connection.
  EXPECT_EQ(bad.error().kind, ClientError::Kind::Auth) << bad.error().to_string();
}

TEST(ConnectWithTls, ServerCertificateMustChainToTrustedRoots) {
  auto s = std::make_shared<ScramServer>("alice", "secret");
  // No client certificate is required here, so the failures below come only from the client
  // refusing the server.
  TestServer server(scram_handler(s), server_tls(false));
  // Without the extra CA, or with another one, the server is not trusted.
  for (std::optional<std::string> ca : {std::optional<std::string>(),
                                        std::optional<std::string>(pki().other_ca.cert_pem)}) {
    TlsConfig cfg{pki().client.cert_pem, pki().client.key_pem, ca};
    auto res = run(pellory::tls::connect_with_tls(server.url(), "alice", "secret", cfg));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ClientError::Kind::Transport);
    // The verification failure is reported as a Transport error whose message contains OpenSSL's
    // verify text.
    EXPECT_NE(res.error().message.find("certificate verify failed"), std::string::npos)
        << res.error().message;
  }
  // The plain constructor trusts the system's roots only.
  auto plain = run(pellory::transport::http::connect(server.url(), "alice", "secret"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ClientError::Kind::Transport);
  // None of the three attempts got past the handshake to the handler.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ConnectWithTls, HostNameIsVerified) {
  // A certificate for 127.0.0.2 does not serve 127.0.0.1.
  Identity wrong = make_identity("server", &pki().ca, "127.0.0.2");
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(wrong.cert_pem));
  ctx->use_private_key(asio::buffer(wrong.key_pem), asio::ssl::context::pem);
  auto s = std::make_shared<ScramServer>("alice", "secret");
  TestServer server(scram_handler(s), ctx);
  auto res = run(pellory::tls::connect_with_tls(server.url(), "alice", "secret", good_config()));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ClientError::Kind::Transport) << res.error().to_string();
  // A host mismatch also appears as "certificate verify failed", so the name check is part of
  // certificate verification.
  EXPECT_NE(res.error().message.find("certificate verify failed"), std::string::npos)
      << res.error().message;
  EXPECT_TRUE(server.requests().empty());
}
