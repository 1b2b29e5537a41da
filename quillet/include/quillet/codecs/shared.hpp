// Number and time texts shared by the Zinc writer, both JSON codecs and the
// display text of Number.
#pragma once

#include <cstdint>
#include <string>

#include "quillet/kinds/kind.hpp"

namespace quillet::codecs::shared {

// "INF", "-INF", "NaN", or the shortest positional decimal ("5", "72.5", "-0").
std::string format_number_val(double v);
void append_number_val(std::string& out, double v);
// "" for 0, else "." and up to nine digits without trailing zeros.
std::string format_frac_seconds(uint32_t nanos);
void append_frac_seconds(std::string& out, uint32_t nanos);
// "HH:MM:SS" plus the fraction when the nanoseconds are not zero.
std::string format_time(const kinds::Time& t);
void append_time(std::string& out, const kinds::Time& t);

}  // namespace quillet::codecs::shared
