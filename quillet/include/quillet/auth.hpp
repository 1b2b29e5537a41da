// SCRAM-SHA-256 as the Haystack login uses it, and the grammar of the
// Authorization, WWW-Authenticate and Authentication-Info header values.
//
// The exchange is stateless here: the server keeps a ScramHandshake between
// its two steps, the client keeps its nonce. Every message crosses the wire
// in base64 (standard alphabet, "=" fill, canonical form only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::auth {

// Overwrites `n` bytes with zeros in a way the optimiser keeps.
void wipe(void* p, size_t n) noexcept;

// An allocator that zeroes each block over its whole size before freeing it,
// so that key material never lingers in freed memory (old buffers left behind
// by growth included).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

using Bytes = std::vector<uint8_t>;
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
template <class A>
inline ByteView as_bytes(const std::vector<uint8_t, A>& v) noexcept {
  return {v.data(), v.size()};
}

// ---- errors -------------------------------------------------------------------

struct AuthError {
  enum class Kind { InvalidCredentials, InvalidHeader, HandshakeFailed, Base64Decode };
  Kind kind = Kind::InvalidCredentials;
  std::string detail;  // empty for InvalidCredentials

  static AuthError invalid_credentials() { return {Kind::InvalidCredentials, {}}; }
  static AuthError invalid_header(std::string d) { return {Kind::InvalidHeader, std::move(d)}; }
  static AuthError handshake_failed(std::string d) {
    return {Kind::HandshakeFailed, std::move(d)};
  }
  static AuthError base64_decode(std::string d) { return {Kind::Base64Decode, std::move(d)}; }

  // "invalid credentials", "invalid auth header: {}", "handshake failed: {}",
  // "base64 decode error: {}".
  std::string to_string() const;
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

// ---- text helpers shared with the users file and the client ------------------

// Standard base64 with the "=" fill.
std::string base64_encode(ByteView data);
// Canonical standard base64 only; the error is the decoder's fault
// description ("Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding").
std::expected<Bytes, std::string> base64_decode(std::string_view text);
// The same, into wiping storage.
std::expected<SecretBytes, std::string> base64_decode_secret(std::string_view text);

// Removes leading and trailing characters of the Unicode White_Space
// property. A text that is not UTF-8 is trimmed of ASCII white space only
// around its invalid parts.
std::string_view trim(std::string_view s) noexcept;

// Checks that the bytes are UTF-8; the error is "invalid utf-8 sequence of
// {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
std::expected<void, std::string> check_utf8(std::string_view s);

// An unsigned 32-bit decimal: digits with one optional leading "+". Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::expected<uint32_t, std::string> parse_u32(std::string_view s);

// ---- SCRAM-SHA-256 -------------------------------------------------------------

// A stored SCRAM verifier. Both keys live in wiping storage, so every copy
// zeroes them when it is released.
struct ScramCredentials {
  Bytes salt;
  SecretBytes stored_key;
  SecretBytes server_key;
  uint32_t iterations = 0;
};

// The server's state of one exchange between its two steps.
struct ScramHandshake {
  std::string username;
  std::string client_nonce;
  std::string server_nonce;
  Bytes salt;
  std::string auth_message;
  Bytes server_signature;
  SecretBytes stored_key;
  uint32_t iterations = 0;
};

struct DerivedKeys {
  SecretBytes client_key;
  SecretBytes stored_key;
  SecretBytes server_key;
};

// 24 characters of base64 over 18 random bytes from the thread's CSPRNG.
std::string generate_nonce();

Bytes sha256(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);
// PBKDF2-HMAC-SHA-256, one 32-byte block. Any count is taken as it is; 0
// gives the same key as 1.
SecretBytes pbkdf2_sha256(ByteView password, ByteView salt, uint32_t iterations);
DerivedKeys derive_keys(ByteView salted_password);
ScramCredentials derive_credentials(std::string_view password, ByteView salt,
                                    uint32_t iterations);
// Byte-wise exclusive or; both operands must have the same length.
Bytes xor_bytes(ByteView a, ByteView b);

// "n={},r={}".
std::string make_client_first_bare(std::string_view username, std::string_view client_nonce);

struct ClientFirst {
  std::string client_nonce;
  std::string message_b64;
};
ClientFirst client_first_message(std::string_view username);

AuthResult<std::string> extract_client_nonce(std::string_view client_first_b64);

struct ServerFirst {
  ScramHandshake handshake;
  std::string message_b64;
};
ServerFirst server_first_message(std::string_view username, std::string_view client_nonce,
                                 const ScramCredentials& credentials);

// The most PBKDF2 iterations a server may demand of a client: the server
// picks the cost, so it is bounded like any other cost a peer controls.
inline constexpr uint32_t kMaxClientIterations = 10'000'000;

struct ClientFinal {
  std::string message_b64;
  Bytes server_signature;  // what the server's final answer must carry
};
AuthResult<ClientFinal> client_final_message(std::string_view password,
                                             std::string_view client_nonce,
                                             std::string_view server_first_b64,
                                             std::string_view username);

// The server signature to send back on success.
AuthResult<Bytes> server_verify_final(const ScramHandshake& handshake,
                                      std::string_view client_final_b64);

// The value after a two-character prefix such as "r=" in a trimmed attribute.
AuthResult<std::string> parse_scram_param(std::string_view part, std::string_view prefix);

// ---- header grammar --------------------------------------------------------------

struct HelloHeader {
  std::string username;
  std::optional<std::string> data;
  friend bool operator==(const HelloHeader&, const HelloHeader&) = default;
};
struct ScramHeader {
  std::string handshake_token;
  std::string data;
  friend bool operator==(const ScramHeader&, const ScramHeader&) = default;
};
struct BearerHeader {
  std::string auth_token;
  friend bool operator==(const BearerHeader&, const BearerHeader&) = default;
};
using AuthHeader = std::variant<HelloHeader, ScramHeader, BearerHeader>;

AuthResult<AuthHeader> parse_auth_header(std::string_view value);
// "SCRAM handshakeToken={}, hash={}, data={}".
std::string format_www_authenticate(std::string_view handshake_token, std::string_view hash,
                                    std::string_view data);
// "authToken={}, data={}".
std::string format_auth_info(std::string_view auth_token, std::string_view data);

}  // namespace quillet::auth
