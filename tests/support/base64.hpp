// Base64 of test texts, as the authentication messages carry them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quillet/auth.hpp"

namespace test_support {

inline std::string b64(std::string_view s) {
  return quillet::auth::base64_encode(quillet::auth::as_bytes(s));
}

// The decoded text; a failure to decode fails the test.
inline std::string unb64(std::string_view s) {
  auto r = quillet::auth::base64_decode(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r ? std::string(r->begin(), r->end()) : std::string();
}

}  // namespace test_support
