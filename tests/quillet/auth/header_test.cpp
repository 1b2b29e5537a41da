// The Authorization header grammar and the two answer headers.
#include <gtest/gtest.h>

#include <quillet/auth.hpp>
#include "support/base64.hpp"

namespace qa = quillet::auth;
using test_support::b64;

namespace {


// The message after EXPECT_TRUE is built only when the check fails, so r.error() is read only when
// there is an error. On failure a default AuthHeader is returned, which makes the caller's
// comparison fail as well rather than stopping the test.
qa::AuthHeader parsed(std::string_view v) {
  auto r = qa::parse_auth_header(v);
  EXPECT_TRUE(r.has_value()) << v << ": " << r.error().to_string();
  return r ? *r : qa::AuthHeader{};
}

// Returns the error text, or an empty string if the parse unexpectedly succeeds; that empty string
// cannot equal any expected message.
std::string failure(std::string_view v) {
  auto r = qa::parse_auth_header(v);
  EXPECT_FALSE(r.has_value()) << v;
  return r ? std::string() : r.error().to_string();
}

}  // namespace

TEST(AuthHeader, Hello) {
  const std::string name = b64("alice");
  // Surrounding spaces and tabs are trimmed, and parameters may come in any order with spaces
  // around the commas. username is base64-decoded, while data is kept exactly as sent.
  EXPECT_EQ(parsed("  HELLO  data=Zm9v ,  username=" + name + "  \t"),
            qa::AuthHeader(qa::HelloHeader{"alice", "Zm9v"}));
  EXPECT_EQ(parsed("HELLO username=" + name),
            qa::AuthHeader(qa::HelloHeader{"alice", std::nullopt}));
  // A repeated username keeps the later one, and the unknown x is ignored. An empty data= yields
  // an empty string rather than nullopt.
  EXPECT_EQ(parsed("HELLO username=" + b64("bob") + ", username=" + name + ", x=1, data="),
            qa::AuthHeader(qa::HelloHeader{"alice", ""}));
  // An empty username value decodes to an empty name, and the parameter still counts as present.
  EXPECT_EQ(parsed("HELLO username="), qa::AuthHeader(qa::HelloHeader{"", std::nullopt}));
  EXPECT_EQ(parsed("HELLO username=" + b64("caf\xc3\xa9")),
            qa::AuthHeader(qa::HelloHeader{"caf\xc3\xa9", std::nullopt}));
}

TEST(AuthHeader, Scram) {
  // The hash parameter is read past but is not kept in ScramHeader.
  EXPECT_EQ(parsed("SCRAM hash=SHA-256, handshakeToken=t, data=x"),
            qa::AuthHeader(qa::ScramHeader{"t", "x"}));
  // Later duplicates win here too, and the space after "handshakeToken=" is trimmed from the
  // value.
  EXPECT_EQ(parsed("SCRAM data=a, handshakeToken=t1 , data=b,handshakeToken= t2"),
            qa::AuthHeader(qa::ScramHeader{"t2", "b"}));
}

TEST(AuthHeader, Bearer) {
  // The token takes the rest of the text, commas included, trimmed at both ends.
  EXPECT_EQ(parsed("BEARER authToken=  abc, def  "), qa::AuthHeader(qa::BearerHeader{"abc, def"}));
  EXPECT_EQ(parsed("BEARER    authToken=tok"), qa::AuthHeader(qa::BearerHeader{"tok"}));
  EXPECT_EQ(parsed("BEARER authToken="), qa::AuthHeader(qa::BearerHeader{""}));
}

TEST(AuthHeader, Faults) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::string unfilled = "YWxpY2U";  // "alice" without its fill
  // Parameter names and the scheme are case-sensitive. A bad username fails with the decoder's own
  // error kind, not as a header error. A scheme with no parameters at all counts as unrecognized,
  // and that message quotes the input after trimming.
  const Case cases[] = {
      {"HELLO data=x", "invalid auth header: missing username= in HELLO"},
      {"HELLO Username=YQ==", "invalid auth header: missing username= in HELLO"},
      {"HELLO username=" + unfilled, "base64 decode error: Invalid padding"},
      {"HELLO username=Y-E=", "base64 decode error: Invalid symbol 45, offset 1."},
      {"HELLO username=Y_E=", "base64 decode error: Invalid symbol 95, offset 1."},
      {"HELLO username=" + b64("\xff"),
       "invalid auth header: invalid utf-8 sequence of 1 bytes from index 0"},
      {"SCRAM data=x", "invalid auth header: missing handshakeToken= in SCRAM"},
      {"SCRAM handshakeToken=t", "invalid auth header: missing data= in SCRAM"},
      {"BEARER token=abc", "invalid auth header: missing authToken= in BEARER"},
      {"hello username=YQ==", "invalid auth header: unrecognized auth scheme: hello username=YQ=="},
      {" Bearer authToken=x ", "invalid auth header: unrecognized auth scheme: Bearer authToken=x"},
      {"Basic dXNlcjpwdw==", "invalid auth header: unrecognized auth scheme: Basic dXNlcjpwdw=="},
      {"HELLO", "invalid auth header: unrecognized auth scheme: HELLO"},
      {"SCRAM   ", "invalid auth header: unrecognized auth scheme: SCRAM"},
      {"BEARER ", "invalid auth header: unrecognized auth scheme: BEARER"},
      {"", "invalid auth header: unrecognized auth scheme: "},
  };
  // Because failure returns an empty string on an unexpected success, each mismatch is reported
  // together with its input.
  for (const auto& c : cases) EXPECT_EQ(failure(c.input), c.error) << c.input;
}

TEST(AuthHeader, FormatsAnswers) {
  // Parameters are written in the order handshakeToken, hash, data with no quoting, so empty
  // values leave a bare "name=".
  EXPECT_EQ(qa::format_www_authenticate("T", "SHA-256", "D"),
            "SCRAM handshakeToken=T, hash=SHA-256, data=D");
  EXPECT_EQ(qa::format_www_authenticate("", "", ""), "SCRAM handshakeToken=, hash=, data=");
  EXPECT_EQ(qa::format_auth_info("T", "D"), "authToken=T, data=D");
  // What the server writes, the grammar reads back.
  auto hello = "HELLO username=" + b64("u") + ", data=" + b64("n,,n=u,r=x");
  EXPECT_TRUE(std::holds_alternative<qa::HelloHeader>(parsed(hello)));
}
