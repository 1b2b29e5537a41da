/*
 * Formats durations and client errors as readable text, with the unit of a duration picked by its
 * size.
 */
#include "pellory/error.hpp"

#include <fmt/format.h>

namespace pellory::error {

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration clamps to zero and prints as "0ns".
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  uint64_t whole;
  uint64_t frac;
  int digits;
  const char* unit;
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000;
    frac = ns % 1'000'000'000;
    digits = 9;
    unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000;
    frac = ns % 1'000'000;
    digits = 6;
    unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000;
    frac = ns % 1'000;
    digits = 3;
    unit = "\xC2\xB5s";
  } else {
    return fmt::format("{}ns", ns);
  }
  // The largest unit of at least one whole is chosen. Example: 2'000'000'000 ns gives "2s", with
  // no fractional part.
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  // The fraction is zero-padded to the unit's width and trailing zeros are dropped. Example:
  // 1'500'000 ns gives whole 1 and frac 500000, written "500000" and cut to "5", so the result is
  // "1.5ms".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

std::string ClientError::to_string() const {
  switch (kind) {
    case Kind::Auth:
      return "authentication failed: " + message;
    case Kind::Server:
      return "server error: " + message;
    case Kind::Transport:
      return "transport error: " + message;
    case Kind::Connection:
      return "connection error: " + message;
    case Kind::Codec:
      return "codec error: " + message;
    case Kind::ConnectionClosed:
      return "connection closed";
    case Kind::Timeout:
      return "request timed out after " + format_duration(timeout);
    case Kind::TooManyInFlight:
      return "too many in-flight requests";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "unknown client error";
}

}  // namespace pellory::error
