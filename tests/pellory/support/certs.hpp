// Throw-away certificates for the TLS tests: a CA, and leaf certificates
// signed by it (EC P-256), all as PEM text.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pellory_test {

struct Identity {
  // shared_ptr with the OpenSSL free functions as deleters (set in make_identity), so copies of an
  // Identity share one key and one certificate. The PEM strings are what the TLS contexts and
  // TlsConfig take.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {

// Copies the memory BIO's bytes into a string and then frees the BIO, which takes ownership of the
// caller's BIO. The copy has to come first, because data points into the BIO.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting the issuer lets extensions that refer to the signer be built. No config database is
  // used.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Throws when OpenSSL rejects the extension text. X509_add_ext copies the extension, so the
  // local copy is freed afterward.
  if (ext == nullptr) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace detail

// A CA when `issuer` is null; otherwise a leaf signed by it, with an IP
// address name when `ip_san` is given.
inline Identity make_identity(const char* cn, const Identity* issuer, const char* ip_san = nullptr) {
  // A process-wide counter, so every certificate made in one run gets its own serial number.
  static long serial = 1;
  Identity id;
  id.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  id.cert.reset(X509_new(), X509_free);
  X509* x = id.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from one hour ago to one day from now, so small clock differences cannot make a fresh
  // certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, id.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate signs itself: its issuer name is its own subject, and the key
  // chosen below is its own.
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    // A critical CA:TRUE together with keyCertSign lets this certificate sign the leaves that TLS
    // verification checks.
    detail::add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    detail::add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    detail::add_ext(x, signer, NID_basic_constraints, "CA:FALSE");
    // The IP address name is what host verification matches against when connecting to 127.0.0.1.
    if (ip_san) detail::add_ext(x, signer, NID_subject_alt_name, (std::string("IP:") + ip_san).c_str());
  }
  X509_sign(x, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());

  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  id.cert_pem = detail::bio_text(b);
  b = BIO_new(BIO_s_mem());
  // Written without a cipher or passphrase, so the key loads directly from PEM.
  PEM_write_bio_PrivateKey(b, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  id.key_pem = detail::bio_text(b);
  return id;
}

}  // namespace pellory_test
