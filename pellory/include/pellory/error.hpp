// The client's error type: eight kinds with fixed display texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace pellory::error {

struct ClientError {
  enum class Kind : uint8_t {
    Auth,
    Server,
    Transport,
    Connection,
    Codec,
    ConnectionClosed,
    Timeout,
    TooManyInFlight,
  };

  Kind kind = Kind::Transport;
  std::string message;                // Auth .. Codec only
  std::chrono::nanoseconds timeout{};  // Timeout only

  static ClientError auth(std::string m) { return {Kind::Auth, std::move(m), {}}; }
  static ClientError server(std::string m) { return {Kind::Server, std::move(m), {}}; }
  static ClientError transport(std::string m) { return {Kind::Transport, std::move(m), {}}; }
  static ClientError connection(std::string m) { return {Kind::Connection, std::move(m), {}}; }
  static ClientError codec(std::string m) { return {Kind::Codec, std::move(m), {}}; }
  static ClientError connection_closed() { return {Kind::ConnectionClosed, {}, {}}; }
  static ClientError timed_out(std::chrono::nanoseconds d) { return {Kind::Timeout, {}, d}; }
  static ClientError too_many_in_flight() { return {Kind::TooManyInFlight, {}, {}}; }

  // "authentication failed: {}", "server error: {}", "transport error: {}",
  // "connection error: {}", "codec error: {}", "connection closed",
  // "request timed out after {}", "too many in-flight requests".
  std::string to_string() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// A duration in its short form: "30s", "1.5s", "250ms", "12µs", "7ns"; the
// fraction is written only when it is not zero, without trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace pellory::error

namespace pellory {
using error::ClientError;
using error::ClientResult;
}  // namespace pellory
