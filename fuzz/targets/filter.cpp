/*
 * Parses each input as a filter and, on success, also renders its debug form.
 */
#include "common.hpp"
#include "quillet/filter/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto node = quillet::filter::parse_filter(tarnwick_fuzz::as_text(data, size));
  if (node) (void)quillet::filter::ast::debug(*node);
  return 0;
}
