// Number and time texts shared by the Zinc writer, both JSON codecs and the
// display text of Number.

#include "quillet/codecs/shared.hpp"

#include <cmath>

#include "quillet/util/float_text.hpp"

namespace quillet::codecs::shared {

namespace {

constexpr uint32_t kNanosPerSecond = 1'000'000'000;

void append_two_digits(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void append_number_val(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "INF" : "-INF";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  util::append_float(out, v, util::FloatStyle::Plain);
}

std::string format_number_val(double v) {
  std::string out;
  append_number_val(out, v);
  return out;
}

void append_frac_seconds(std::string& out, uint32_t nanos) {
  // A leap second carries its fraction above one second; the text shows
  // only the fraction of the second.
  nanos %= kNanosPerSecond;
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(len));
}

std::string format_frac_seconds(uint32_t nanos) {
  std::string out;
  append_frac_seconds(out, nanos);
  return out;
}

void append_time(std::string& out, const kinds::Time& t) {
  append_two_digits(out, t.hour());
  out.push_back(':');
  append_two_digits(out, t.minute());
  out.push_back(':');
  // A leap second (second 59 carrying a second's worth of extra nanoseconds)
  // shows as second 60.
  const uint32_t sec = t.nanos >= kNanosPerSecond ? t.second() + 1 : t.second();
  append_two_digits(out, sec);
  append_frac_seconds(out, t.nanos);
}

std::string format_time(const kinds::Time& t) {
  std::string out;
  append_time(out, t);
  return out;
}

}  // namespace quillet::codecs::shared
