// SCRAM-SHA-256: the hash primitives, the key derivation and the four
// message steps of both sides.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <random>

#include "quillet/auth.hpp"

namespace quillet::auth {

namespace {

// Length in bytes of every SHA-256 digest, HMAC and derived key here; the buffers handed to
// hmac_into, sha256_into and pbkdf2_long must hold this many bytes.
constexpr size_t kKeyLen = 32;
// Must open every client-first message; extract_client_nonce accepts only this exact header, so a
// message that opens with any other header is refused.
constexpr std::string_view kGs2Header = "n,,";
// Written into both sides' auth message and the client-final message; server_verify_final accepts
// only this exact attribute.
constexpr std::string_view kChannelBinding = "c=biws";
constexpr std::string_view kClientKeyLabel = "Client Key";
constexpr std::string_view kServerKeyLabel = "Server Key";

// OpenSSL refuses null pointers for empty buffers in places; point at a
// harmless byte instead.
const uint8_t kNothing = 0;
// The sizes passed alongside stay zero for an empty view, so the library reads no bytes from
// kNothing.
const uint8_t* ptr_or_dummy(ByteView v) { return v.empty() ? &kNothing : v.data(); }

// Writes kKeyLen bytes to `out`. The key length is narrowed to int for OpenSSL.
void hmac_into(ByteView key, ByteView data, uint8_t* out) {
  unsigned int out_len = 0;
  if (HMAC(EVP_sha256(), ptr_or_dummy(key), static_cast<int>(key.size()), ptr_or_dummy(data),
           data.size(), out, &out_len) == nullptr ||
      out_len != kKeyLen) {
    // Only a broken crypto library gets here; leave a defined (zero) value.
    std::memset(out, 0, kKeyLen);
  }
}

void sha256_into(ByteView data, uint8_t* out) {
  unsigned int out_len = 0;
  if (EVP_Digest(ptr_or_dummy(data), data.size(), out, &out_len, EVP_sha256(), nullptr) != 1) {
    std::memset(out, 0, kKeyLen);
  }
}

// HMAC-SHA-256 with the key's inner and outer states computed once, for the
// long PBKDF2 chains OpenSSL's own routine cannot count.
class KeyedHmac {
 public:
  // Follows HMAC's key rule: a key longer than the 64-byte SHA-256 block is replaced by its hash,
  // and a shorter one is zero-padded to the block. An empty key leaves the block all zero.
  explicit KeyedHmac(ByteView key) {
    std::array<uint8_t, 64> block{};
    if (key.size() > block.size()) {
      sha256_into(key, block.data());
    } else if (!key.empty()) {
      std::memcpy(block.data(), key.data(), key.size());
    }
    std::array<uint8_t, 64> pad{};
    // Inner pad: the padded key XOR 0x36, absorbed once into inner_.
    for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    EVP_DigestInit_ex(inner_.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(inner_.get(), pad.data(), pad.size());
    // Outer pad: the padded key XOR 0x5c, absorbed once into outer_.
    for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    EVP_DigestInit_ex(outer_.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(outer_.get(), pad.data(), pad.size());
    // Only the two digest states keep anything derived from the key after construction.
    wipe(block.data(), block.size());
    wipe(pad.data(), pad.size());
  }

  // Each call copies the prepared states into work_, so a MAC costs only the data and two
  // finishing steps, however long the key was.
  void mac(ByteView data, uint8_t* out) {
    uint8_t inner_hash[kKeyLen];
    unsigned int n = 0;
    EVP_MD_CTX_copy_ex(work_.get(), inner_.get());
    EVP_DigestUpdate(work_.get(), ptr_or_dummy(data), data.size());
    EVP_DigestFinal_ex(work_.get(), inner_hash, &n);
    EVP_MD_CTX_copy_ex(work_.get(), outer_.get());
    EVP_DigestUpdate(work_.get(), inner_hash, sizeof inner_hash);
    // `data` is fully absorbed before `out` is written, so `out` may point into `data`.
    // pbkdf2_long relies on this when it passes the same buffer as both.
    EVP_DigestFinal_ex(work_.get(), out, &n);
    wipe(inner_hash, sizeof inner_hash);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // inner_ and outer_ are never finished, only copied from; work_ is the one context that is
  // finished.
  std::unique_ptr<EVP_MD_CTX, Free> inner_{EVP_MD_CTX_new()};
  std::unique_ptr<EVP_MD_CTX, Free> outer_{EVP_MD_CTX_new()};
  std::unique_ptr<EVP_MD_CTX, Free> work_{EVP_MD_CTX_new()};
};

}  // namespace

namespace detail {
// Exposed for the tests, which cannot afford counts above INT_MAX.
void pbkdf2_long(ByteView password, ByteView salt, uint32_t iterations, uint8_t* out);
}  // namespace detail
using detail::pbkdf2_long;

// Derives one kKeyLen-byte block, which is all a 32-byte key needs. T = U1 ^ U2 ^ ... ^ Un, where
// U1 = HMAC(password, salt || 00 00 00 01) and each later U is the HMAC of the one before. Any
// count of 0 or 1 yields U1 alone.
void detail::pbkdf2_long(ByteView password, ByteView salt, uint32_t iterations, uint8_t* out) {
  KeyedHmac prf(password);
  SecretBytes first(salt.begin(), salt.end());
  // The block index 1, as four big-endian bytes, follows the salt.
  for (uint8_t b : {0, 0, 0, 1}) first.push_back(b);
  std::array<uint8_t, kKeyLen> u{};
  prf.mac(as_bytes(first), u.data());
  std::memcpy(out, u.data(), kKeyLen);
  // Each round overwrites u with the next U in place and folds it into out.
  for (uint32_t i = 1; i < iterations; ++i) {
    prf.mac(ByteView(u.data(), u.size()), u.data());
    for (size_t k = 0; k < kKeyLen; ++k) out[k] ^= u[k];
  }
  wipe(u.data(), u.size());
}

namespace {

// The decoded text of a base64 message, or the error of either step.
AuthResult<std::string> decode_text(std::string_view b64) {
  // Fails with a base64 error for bad encoding, and with a handshake error when the decoded bytes
  // are not UTF-8.
  auto bytes = base64_decode(b64);
  if (!bytes) return std::unexpected(AuthError::base64_decode(std::move(bytes.error())));
  std::string text(bytes->begin(), bytes->end());
  if (auto ok = check_utf8(text); !ok) {
    return std::unexpected(AuthError::handshake_failed(std::move(ok.error())));
  }
  return text;
}

AuthError wrong_prefix(std::string_view prefix, std::string_view got) {
  return AuthError::handshake_failed(
      fmt::format("expected prefix '{}' but got '{}'", prefix, got));
}

// Splits at the first two commas; fewer than three parts gives nothing.
bool split3(std::string_view text, std::string_view (&parts)[3]) {
  // Only the first two commas split. "r=a,s=b,i=4,x" gives a third part of "i=4,x", which the
  // caller then fails to parse as a count.
  size_t a = text.find(',');
  if (a == std::string_view::npos) return false;
  size_t b = text.find(',', a + 1);
  if (b == std::string_view::npos) return false;
  parts[0] = text.substr(0, a);
  parts[1] = text.substr(a + 1, b - a - 1);
  parts[2] = text.substr(b + 1);
  return true;
}

// Differing lengths return at once, so only the length is compared openly; equal-length contents
// go through CRYPTO_memcmp. Two empty views are equal.
bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ---- primitives ------------------------------------------------------------------

std::string generate_nonce() {
  // 18 random bytes encode to exactly 24 base64 symbols with no "=" fill, because 18 is a multiple
  // of 3.
  std::array<uint8_t, 18> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The generator is seeded from the operating system; should it ever
    // fail, draw from the operating system's source directly.
    std::random_device os;
    for (auto& b : raw) b = static_cast<uint8_t>(os());
  }
  return base64_encode(ByteView(raw.data(), raw.size()));
}

Bytes sha256(ByteView data) {
  Bytes out(kKeyLen);
  sha256_into(data, out.data());
  return out;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out(kKeyLen);
  hmac_into(key, data, out.data());
  return out;
}

SecretBytes pbkdf2_sha256(ByteView password, ByteView salt, uint32_t iterations) {
  SecretBytes out(kKeyLen);
  // U1 is always computed, so a count of 0 means 1.
  const uint32_t count = iterations == 0 ? 1 : iterations;
  // OpenSSL's routine takes int lengths and counts. A larger count or length, or a failure of the
  // routine, falls through to the local loop, which gives the same result.
  if (count <= static_cast<uint32_t>(INT_MAX) && password.size() <= INT_MAX &&
      salt.size() <= INT_MAX) {
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr_or_dummy(password)),
                          static_cast<int>(password.size()), ptr_or_dummy(salt),
                          static_cast<int>(salt.size()), static_cast<int>(count), EVP_sha256(),
                          static_cast<int>(kKeyLen), out.data()) == 1) {
      return out;
    }
  }
  pbkdf2_long(password, salt, count, out.data());
  return out;
}

// ClientKey = HMAC(salted, "Client Key"), StoredKey = SHA-256(ClientKey), ServerKey = HMAC(salted,
// "Server Key").
DerivedKeys derive_keys(ByteView salted_password) {
  DerivedKeys k{SecretBytes(kKeyLen), SecretBytes(kKeyLen), SecretBytes(kKeyLen)};
  hmac_into(salted_password, as_bytes(kClientKeyLabel), k.client_key.data());
  sha256_into(as_bytes(k.client_key), k.stored_key.data());
  hmac_into(salted_password, as_bytes(kServerKeyLabel), k.server_key.data());
  return k;
}

ScramCredentials derive_credentials(std::string_view password, ByteView salt,
                                    uint32_t iterations) {
  // Only the salt, StoredKey, ServerKey and the iteration count are returned: enough to verify a
  // proof and sign the reply, but not to form a proof.
  SecretBytes salted = pbkdf2_sha256(as_bytes(password), salt, iterations);
  DerivedKeys keys = derive_keys(as_bytes(salted));
  // `salted` and `keys.client_key` wipe themselves on release.
  return ScramCredentials{Bytes(salt.begin(), salt.end()), std::move(keys.stored_key),
                          std::move(keys.server_key), iterations};
}

Bytes xor_bytes(ByteView a, ByteView b) {
  // Uses the shorter length, so an empty input gives an empty result.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
  return out;
}

// ---- messages ------------------------------------------------------------------------

std::string make_client_first_bare(std::string_view username, std::string_view client_nonce) {
  return fmt::format("n={},r={}", username, client_nonce);
}

ClientFirst client_first_message(std::string_view username) {
  // The nonce is returned unencoded beside the message; the caller must keep it for
  // client_final_message.
  std::string nonce = generate_nonce();
  std::string message = std::string(kGs2Header) + make_client_first_bare(username, nonce);
  return ClientFirst{std::move(nonce), base64_encode(as_bytes(message))};
}

AuthResult<std::string> extract_client_nonce(std::string_view client_first_b64) {
  auto text = decode_text(client_first_b64);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view t = *text;
  // The header check is exact, so a client-first message that opens with any other header is
  // refused here.
  if (!t.starts_with(kGs2Header)) {
    return std::unexpected(AuthError::handshake_failed("missing GS2 header in client-first"));
  }
  std::string_view rest = t.substr(kGs2Header.size());
  // Scans the comma-separated attributes for the first "r=". For "n,,n=bob,r=abc" it returns
  // "abc". A message with no such attribute, including an empty one, ends in the error below.
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (piece.starts_with("r=")) return std::string(piece.substr(2));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::unexpected(
      AuthError::handshake_failed("missing r= nonce in client-first-message"));
}

ServerFirst server_first_message(std::string_view username, std::string_view client_nonce,
                                 const ScramCredentials& credentials) {
  std::string server_nonce = generate_nonce();
  // The combined nonce is the client's nonce with the server's appended; the client checks that
  // prefix and the server compares the whole of it at the final step.
  std::string combined = fmt::format("{}{}", client_nonce, server_nonce);
  std::string server_first = fmt::format("r={},s={},i={}", combined,
                                         base64_encode(as_bytes(credentials.salt)),
                                         credentials.iterations);
  // The bare part is rebuilt from the name given at HELLO and the nonce, never
  // taken from what the client sent.
  std::string auth_message =
      fmt::format("{},{},{},r={}", make_client_first_bare(username, client_nonce), server_first,
                  kChannelBinding, combined);
  // The server signature is computed now and kept in the handshake. server_verify_final returns it
  // only after the proof checks out.
  Bytes signature = hmac_sha256(as_bytes(credentials.server_key), as_bytes(auth_message));
  // The handshake keeps the stored key, not the server key. It holds everything the final step
  // needs, so nothing from this call has to be recomputed then.
  ScramHandshake hs{std::string(username),
                    std::string(client_nonce),
                    std::move(server_nonce),
                    credentials.salt,
                    std::move(auth_message),
                    std::move(signature),
                    credentials.stored_key,
                    credentials.iterations};
  return ServerFirst{std::move(hs), base64_encode(as_bytes(server_first))};
}

AuthResult<ClientFinal> client_final_message(std::string_view password,
                                             std::string_view client_nonce,
                                             std::string_view server_first_b64,
                                             std::string_view username) {
  // The server-first text must hold r=, s= and i=, in that order, each possibly padded with white
  // space.
  auto text = decode_text(server_first_b64);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view parts[3];
  if (!split3(*text, parts)) {
    return std::unexpected(AuthError::handshake_failed("invalid server-first-message format"));
  }
  static constexpr std::string_view kPrefixes[3] = {"r=", "s=", "i="};
  std::string_view values[3];
  // A part in the wrong place fails with the prefix that was expected. For example, "s=..." in
  // first position reports that "r=" was expected.
  for (int i = 0; i < 3; ++i) {
    std::string_view p = trim(parts[i]);
    if (!p.starts_with(kPrefixes[i])) return std::unexpected(wrong_prefix(kPrefixes[i], p));
    values[i] = p.substr(2);
  }
  const std::string_view combined = values[0];
  // The server may append anything, but it must keep the client's nonce as the prefix.
  if (!combined.starts_with(client_nonce)) {
    return std::unexpected(
        AuthError::handshake_failed("combined nonce does not start with client nonce"));
  }
  auto salt = base64_decode(values[1]);
  if (!salt) return std::unexpected(AuthError::base64_decode(std::move(salt.error())));
  auto iterations = parse_u32(values[2]);
  if (!iterations) return std::unexpected(AuthError::handshake_failed(std::move(iterations.error())));
  // Bounds the key-derivation work a server can demand of the client. A count of 0 passes here and
  // is derived as 1.
  if (*iterations > kMaxClientIterations) {
    return std::unexpected(AuthError::handshake_failed(fmt::format(
        "iteration count {} is above the limit of {}", *iterations, kMaxClientIterations)));
  }

  DerivedKeys keys;
  {
    // `salted` lives only in this block and is released as soon as the keys exist.
    SecretBytes salted = pbkdf2_sha256(as_bytes(password), as_bytes(*salt), *iterations);
    keys = derive_keys(as_bytes(salted));
  }
  // The server-first text goes in exactly as it came.
  std::string auth_message = fmt::format("{},{},{},r={}", make_client_first_bare(username, client_nonce),
                                         *text, kChannelBinding, combined);
  // The client signature is HMAC(StoredKey, AuthMessage); the proof is ClientKey XOR that
  // signature. Both are 32 bytes, so the proof is too.
  Bytes client_signature = hmac_sha256(as_bytes(keys.stored_key), as_bytes(auth_message));
  Bytes proof = xor_bytes(as_bytes(keys.client_key), as_bytes(client_signature));
  // The expected server signature is handed back so that the caller can compare it with the
  // server's final reply.
  Bytes server_signature = hmac_sha256(as_bytes(keys.server_key), as_bytes(auth_message));
  keys = DerivedKeys{};  // wipes the client key now
  std::string client_final =
      fmt::format("{},r={},p={}", kChannelBinding, combined, base64_encode(as_bytes(proof)));
  return ClientFinal{base64_encode(as_bytes(client_final)), std::move(server_signature)};
}

AuthResult<std::string> parse_scram_param(std::string_view part, std::string_view prefix) {
  std::string_view p = trim(part);
  // Returns everything after the prefix, possibly empty: "r=" gives "". Leading and trailing white
  // space is trimmed first.
  if (p.size() >= 2 && p.starts_with(prefix)) return std::string(p.substr(prefix.size()));
  return std::unexpected(wrong_prefix(prefix, p));
}

AuthResult<Bytes> server_verify_final(const ScramHandshake& handshake,
                                      std::string_view client_final_b64) {
  auto text = decode_text(client_final_b64);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view parts[3];
  if (!split3(*text, parts)) {
    return std::unexpected(AuthError::handshake_failed("invalid client-final-message format"));
  }
  // A wrong attribute name and a wrong channel-binding value get different errors; only the exact
  // value passes.
  std::string_view binding = trim(parts[0]);
  if (!binding.starts_with("c=")) return std::unexpected(wrong_prefix("c=", binding));
  if (binding != kChannelBinding) {
    return std::unexpected(AuthError::handshake_failed("unexpected channel binding"));
  }
  auto nonce = parse_scram_param(parts[1], "r=");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // Must equal the combined nonce sent in server-first, compared byte for byte.
  std::string expected = handshake.client_nonce + handshake.server_nonce;
  if (!equal_constant_time(as_bytes(*nonce), as_bytes(expected))) {
    return std::unexpected(AuthError::handshake_failed("nonce mismatch"));
  }
  auto proof_text = parse_scram_param(parts[2], "p=");
  if (!proof_text) return std::unexpected(std::move(proof_text.error()));
  // Decoded into SecretBytes, because the proof together with the signature yields the client key.
  auto proof = base64_decode_secret(*proof_text);
  if (!proof) return std::unexpected(AuthError::base64_decode(std::move(proof.error())));

  SecretBytes client_signature(kKeyLen);
  // Recomputes the client signature from the stored key and the auth message built at server-first
  // time.
  hmac_into(as_bytes(handshake.stored_key), as_bytes(handshake.auth_message),
            client_signature.data());
  // A proof of another length cannot be combined with the signature: it is
  // a failed proof, answered like a wrong password.
  if (proof->size() != client_signature.size()) {
    return std::unexpected(AuthError::invalid_credentials());
  }
  SecretBytes client_key(kKeyLen);
  // proof XOR signature recovers the ClientKey; its SHA-256 must equal the stored key.
  for (size_t i = 0; i < kKeyLen; ++i) client_key[i] = (*proof)[i] ^ client_signature[i];
  SecretBytes computed(kKeyLen);
  sha256_into(as_bytes(client_key), computed.data());
  if (!equal_constant_time(as_bytes(computed), as_bytes(handshake.stored_key))) {
    return std::unexpected(AuthError::invalid_credentials());
  }
  // Reached only once the proof has matched. The caller sends this signature back in server-final.
  return handshake.server_signature;
}

}  // namespace quillet::auth
