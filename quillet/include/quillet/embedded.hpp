// The standard texts carried in the library, embedded at build time.
#pragma once

#include <string_view>

namespace quillet::embedded {

std::string_view units_txt();
std::string_view defs_trio();
// The source of one of the twelve standard Xeto libraries ("sys", "ph.equips"...);
// empty when there is no such library.
std::string_view xeto_source(std::string_view lib_name);

}  // namespace quillet::embedded
