/*
 * Builds an HTTP client that presents a client certificate, and uses it to log in and then serve
 * requests. from_files loads the PEM text of the certificate, the key and an optional CA into
 * TlsConfig. build_tls_client parses that text with OpenSSL, checks that the key matches the leaf
 * certificate, and installs the leaf, chain, key and extra CAs into a verifying context.
 * connect_with_tls authenticates with that client and hands the same client, with a request
 * timeout, to the transport. OpenSSL's error queue is cleared after each handled failure so stale
 * errors do not leak into later messages.
 */
#include "pellory/tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "pellory/auth.hpp"
#include "transport/http_impl.hpp"

namespace pellory::tls {

namespace {

// The system's text for an error number, with the number: "No such file or
// directory (os error 2)".
std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being reported.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The text of the most recent OpenSSL error (the queue is cleared), or
// `fallback` when there is none.
std::string openssl_error(std::string_view fallback) {
  // Uses the newest queued error and then empties the whole queue, so the next OpenSSL call starts
  // clean.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr memory_bio(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so larger text is refused; a null result, whether from
  // this check or from a failed allocation, is reported as too large. The BIO reads pem in place,
  // so pem must outlive it.
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Every CERTIFICATE block of the PEM text, in order; other blocks are skipped.
std::expected<std::vector<X509Ptr>, std::string> read_certs(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  if (!bio) return std::unexpected(std::string("PEM data too large"));
  std::vector<X509Ptr> certs;
  ERR_clear_error();
  // Each parsed certificate is owned by an X509Ptr right away, so every return path frees it.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    certs.emplace_back(x);
  unsigned long err = ERR_peek_last_error();
  // Running out of blocks ends the loop with "no start line"; anything else
  // is a damaged block.
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE))
    return std::unexpected(openssl_error("malformed PEM certificate"));
  ERR_clear_error();
  if (certs.empty()) return std::unexpected(std::string("no certificate found in PEM data"));
  return certs;
}

std::expected<PkeyPtr, std::string> read_key(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  if (!bio) return std::unexpected(std::string("PEM data too large"));
  ERR_clear_error();
  // A passphrase callback that supplies nothing: encrypted keys fail.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  // With no queued error, or only the end-of-blocks error, the text simply holds no key; any other
  // error is a damaged or encrypted key.
  if (key == nullptr) {
    unsigned long err = ERR_peek_last_error();
    if (err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
      ERR_clear_error();
      return std::unexpected(std::string("no private key found in PEM data"));
    }
    return std::unexpected(openssl_error("malformed PEM private key"));
  }
  ERR_clear_error();
  return PkeyPtr(key);
}

}  // namespace

std::expected<TlsConfig, std::string> TlsConfig::from_files(
    const std::string& cert_path, const std::string& key_path,
    const std::optional<std::string>& ca_path) {
  TlsConfig config;
  auto cert = read_file(cert_path);
  if (!cert) return std::unexpected(fmt::format("reading cert '{}': {}", cert_path, cert.error()));
  config.cert = std::move(*cert);
  auto key = read_file(key_path);
  if (!key) return std::unexpected(fmt::format("reading key '{}': {}", key_path, key.error()));
  config.key = std::move(*key);
  if (ca_path) {
    auto ca = read_file(*ca_path);
    if (!ca) return std::unexpected(fmt::format("reading CA '{}': {}", *ca_path, ca.error()));
    config.ca = std::move(*ca);
  }
  return config;
}

ClientResult<HttpClient> build_tls_client(const TlsConfig& config) {
  // The identity: certificate bytes directly followed by key bytes, read as
  // leaf certificate, chain, private key.
  std::string identity;
  // Joining the two files lets either one hold the key or extra certificates. The first
  // CERTIFICATE block across both becomes the leaf, and the first private key found is used.
  identity.reserve(config.cert.size() + config.key.size());
  identity.append(config.cert);
  identity.append(config.key);
  auto certs = read_certs(identity);
  if (!certs)
    return std::unexpected(
        ClientError::connection(fmt::format("invalid client certificate: {}", certs.error())));
  auto key = read_key(identity);
  if (!key)
    return std::unexpected(
        ClientError::connection(fmt::format("invalid client certificate: {}", key.error())));
  // The key must pair with the leaf, which is the first certificate; a mismatch fails here, before
  // any context is built.
  if (X509_check_private_key((*certs)[0].get(), key->get()) != 1) {
    ERR_clear_error();
    return std::unexpected(ClientError::connection(
        "invalid client certificate: private key does not match the certificate"));
  }

  std::vector<X509Ptr> cas;
  if (config.ca) {
    auto parsed = read_certs(*config.ca);
    if (!parsed)
      return std::unexpected(
          ClientError::connection(fmt::format("invalid CA certificate: {}", parsed.error())));
    cas = std::move(*parsed);
  }

  try {
    auto ctx = transport::http::make_verifying_context();
    SSL_CTX* native = ctx.native_handle();
    // These OpenSSL calls take their own references, so the vectors' unique pointers can still
    // free their copies when this function returns.
    if (SSL_CTX_use_certificate(native, (*certs)[0].get()) != 1)
      throw std::runtime_error(openssl_error("certificate rejected"));
    for (size_t i = 1; i < certs->size(); ++i)
      if (SSL_CTX_add1_chain_cert(native, (*certs)[i].get()) != 1)
        throw std::runtime_error(openssl_error("chain certificate rejected"));
    if (SSL_CTX_use_PrivateKey(native, key->get()) != 1)
      throw std::runtime_error(openssl_error("private key rejected"));
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (auto& ca : cas) {
      // A CA already in the store is tolerated. Any other failure throws and is turned into a
      // connection error by the catch below.
      if (X509_STORE_add_cert(store, ca.get()) != 1) {
        unsigned long err = ERR_peek_last_error();
        // The same root already trusted by the system is not a failure.
        if (!(ERR_GET_LIB(err) == ERR_LIB_X509 &&
              ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE))
          throw std::runtime_error(openssl_error("CA certificate rejected"));
        ERR_clear_error();
      }
    }
    // The context is shared read-only, so the login client and the later transport client use the
    // same TLS setup.
    auto setup = std::make_shared<const transport::http::TlsSetup>(std::move(ctx));
    return HttpClient::from_tls(std::move(setup), std::nullopt);
  } catch (const std::exception& e) {
    // Clears whatever errors the thrown step left queued, including exceptions thrown by
    // make_verifying_context.
    ERR_clear_error();
    return std::unexpected(
        ClientError::connection(fmt::format("TLS client build failed: {}", e.what())));
  }
}

awaitable<ClientResult<HaystackClient<HttpTransport>>> connect_with_tls(std::string url,
                                                                       std::string username,
                                                                       std::string password,
                                                                       TlsConfig config) {
  // Runs before any TLS object is created.
  client::ensure_crypto_provider();
  auto login_client = build_tls_client(config);
  if (!login_client) co_return std::unexpected(std::move(login_client.error()));
  auto token = co_await auth::authenticate(*login_client, url, std::move(username),
                                           std::move(password));
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The client that performed the login is reused for requests, now with the transport's request
  // timeout; only its timeout changes.
  co_return HaystackClient<HttpTransport>(HttpTransport(
      url, std::move(*token),
      login_client->with_request_timeout(HttpTransport::kRequestTimeout)));
}

}  // namespace pellory::tls
