// The server's error: a message and the HTTP status it is answered with.
//
// Handlers and the request middleware fail with a `HaystackError`; the
// server answers it as an error grid (meta `err` and `dis`, no columns, no
// rows) encoded in Zinc, whatever the request's Accept header asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillet/data/grid.hpp"

namespace zelvane::error {

struct HaystackError {
  std::string message;
  std::uint16_t status = 500;

  HaystackError() = default;
  HaystackError(std::string_view msg, std::uint16_t st) : message(msg), status(st) {}

  static HaystackError bad_request(std::string_view msg) { return {msg, 400}; }
  static HaystackError unauthorized(std::string_view msg) { return {msg, 401}; }
  static HaystackError forbidden(std::string_view msg) { return {msg, 403}; }
  static HaystackError not_found(std::string_view msg) { return {msg, 404}; }
  static HaystackError internal(std::string_view msg) { return {msg, 500}; }

  // The message alone.
  const std::string& to_string() const { return message; }
  // The record form: HaystackError { message: "...", status: 500 }.
  std::string debug() const;

  friend bool operator==(const HaystackError&, const HaystackError&) = default;
};

// The error grid of a message: meta `err` (Marker) and `dis` (Str), no
// columns, no rows.
quillet::data::HGrid error_grid(std::string_view message);

// An error answer ready to send: the status, the content type ("text/zinc",
// or "text/plain" when even Zinc fails) and the body.
struct ErrorBody {
  std::uint16_t status = 500;
  std::string content_type;
  std::string body;
};
ErrorBody error_body(const HaystackError& err);

}  // namespace zelvane::error
