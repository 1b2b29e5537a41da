// Proleptic Gregorian day arithmetic over 64-bit day numbers.
#pragma once

#include <cstdint>

namespace quillet::util {

// Days since 1970-01-01 of (y, m, d); any 64-bit-safe year.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so a leap day falls last in its year; for example 2000-02-29
  // becomes year 1999.
  y -= m <= 2;
  // Floor division, because `/` truncates toward zero: y = -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: m = 3 gives 0, and m = 1 gives (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, so 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m;
  unsigned d;
};

constexpr Civil civil_from_days(int64_t z) {
  z += 719468;
  // Floor division again: any z below zero falls into a negative era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Subtracts the era's leap days so that yoe stays in [0, 399].
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year.
  return Civil{y + (m <= 2), m, d};
}

// Floor division and modulo for negative instants.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Truncation rounds toward zero, so -7 / 2 gives -3; when the signs differ and there is a
  // remainder, the quotient steps down to -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// Has the sign of b: floor_mod(-7, 2) is 1.
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

}  // namespace quillet::util
