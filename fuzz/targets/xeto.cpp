/*
 * Parses arbitrary text as Xeto source; only crashes count.
 */
#include "common.hpp"
#include "quillet/xeto/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quillet::xeto::parser::parse_xeto(tarnwick_fuzz::as_text(data, size));
  return 0;
}
