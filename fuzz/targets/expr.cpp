/*
 * Feeds each input to the expression parser, discarding the result.
 */
#include "common.hpp"
#include "quillet/expr/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quillet::expr::parse_expr(tarnwick_fuzz::as_text(data, size));
  return 0;
}
