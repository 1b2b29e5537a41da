// Float <-> text in the few layouts the system needs.  Locale-independent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::util {

enum class FloatStyle {
  // Shortest round-trip digits, always positional, no ".0" for whole values,
  // "-0" for negative zero; NaN/inf/-inf as "NaN", "inf", "-inf".
  Plain,
  // JSON v4 / JSON-LD: positional with at least one fraction digit when the
  // decimal exponent is in [-5, 15] ("5.0", "0.00001"), else exponent form
  // with a signed exponent ("1e+16", "1.5e-7").  Non-finite as in Plain.
  Json,
  // Debug notation: "5.0"; exponent form ("1e16", "1e-5") when |x| >= 1e16
  // or below 1e-4 and not zero.
  Debug,
};

void append_float(std::string& out, double v, FloatStyle style);
std::string float_text(double v, FloatStyle style);

// Text to float: optional sign ('+' accepted), digits with optional fraction
// and exponent; the whole text must be consumed.  "nan(...)", hex floats and
// words are refused.  Out-of-range values become +-inf or +-0.
std::optional<double> parse_float(std::string_view s);

}  // namespace quillet::util
