// The SCRAM-SHA-256 primitives and message steps, with the published test
// vectors of HMAC, PBKDF2 and the SCRAM-SHA-256 exchange.
#include <gtest/gtest.h>

#include <quillet/auth.hpp>

#include <set>
#include "support/base64.hpp"

namespace qa = quillet::auth;
using test_support::b64;
using test_support::unb64;

namespace quillet::auth::detail {
// Declared here to reach the hand-written PBKDF2 chain, which writes the derived key to out. Every
// call in this file hands it a 32-byte buffer.
void pbkdf2_long(ByteView password, ByteView salt, uint32_t iterations, uint8_t* out);
}

namespace {

// Each byte becomes two lowercase digits, high nibble first: 0xab gives d[10] and then d[11],
// which is "ab".
std::string hex(qa::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
// Lets vectors with any allocator print through the ByteView overload.
template <class A>
std::string hex(const std::vector<uint8_t, A>& v) {
  return hex(qa::as_bytes(v));
}

// Copies the characters byte for byte. It is used for salts and for expected xor results.
qa::Bytes bytes(std::string_view s) { return qa::Bytes(s.begin(), s.end()); }

// The SCRAM-SHA-256 example exchange of RFC 7677.
constexpr std::string_view kUser = "user";
constexpr std::string_view kPassword = "pencil";
constexpr std::string_view kClientNonce = "rOprNGfwEbeRWgbNEkqO";
constexpr std::string_view kServerNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
// Its r= value is kClientNonce followed by kServerNonce. Its i=4096 matches the count that
// rfc_credentials derives with.
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view kServerSignature = "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

qa::ScramCredentials rfc_credentials() {
  // value() needs the literal to be canonical base64, because the decoder accepts nothing else.
  auto salt = qa::base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==").value();
  return qa::derive_credentials(kPassword, qa::as_bytes(salt), 4096);
}

// The handshake the server would hold after answering with kServerFirst.
qa::ScramHandshake rfc_handshake() {
  auto cred = rfc_credentials();
  // The auth message joins three texts with commas: client-first-bare, the server-first message,
  // and the client-final message without its proof. The expected server signature is the HMAC of
  // this text under the server key.
  std::string auth = "n=user,r=rOprNGfwEbeRWgbNEkqO," + std::string(kServerFirst) +
                     ",c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  auto sig = qa::hmac_sha256(qa::as_bytes(cred.server_key), qa::as_bytes(auth));
  // The fields are given in this order: user, client nonce, server nonce, salt, auth message,
  // expected server signature, stored key, iterations.
  return qa::ScramHandshake{std::string(kUser), std::string(kClientNonce),
                            std::string(kServerNonce), cred.salt, auth, sig,
                            cred.stored_key, cred.iterations};
}

}  // namespace

TEST(ScramHash, KnownVectors) {
  EXPECT_EQ(hex(qa::sha256(qa::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 cases 1 and 6 (a key longer than the block is hashed first).
  EXPECT_EQ(hex(qa::hmac_sha256(qa::Bytes(20, 0x0b), qa::as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(qa::hmac_sha256(
                qa::Bytes(131, 0xaa),
                qa::as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key and an empty message still give a full digest.
  EXPECT_EQ(hex(qa::hmac_sha256(qa::ByteView(), qa::ByteView())),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ScramHash, Pbkdf2VectorsOnBothPaths) {
  struct Case {
    const char* password;
    const char* salt;
    uint32_t count;
    const char* key;
  };
  const Case cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  // Each case runs through both pbkdf2_sha256 and pbkdf2_long, so the two paths must give the same
  // key for the same vector.
  for (const auto& c : cases) {
    auto key = qa::pbkdf2_sha256(qa::as_bytes(c.password), qa::as_bytes(c.salt), c.count);
    EXPECT_EQ(hex(key), c.key);
    // The hand-written chain used for counts beyond the library's range.
    qa::Bytes out(32);
    qa::detail::pbkdf2_long(qa::as_bytes(c.password), qa::as_bytes(c.salt), c.count,
                            out.data());
    EXPECT_EQ(hex(out), c.key);
  }
  // 0 is taken as 1; empty password and salt are accepted.
  EXPECT_EQ(qa::pbkdf2_sha256(qa::as_bytes("p"), qa::as_bytes("s"), 0),
            qa::pbkdf2_sha256(qa::as_bytes("p"), qa::as_bytes("s"), 1));
  // Even with no password and no salt, the derived key is 32 bytes.
  EXPECT_EQ(qa::pbkdf2_sha256(qa::ByteView(), qa::ByteView(), 2).size(), 32u);
  qa::Bytes out(32);
  qa::detail::pbkdf2_long(qa::ByteView(), qa::ByteView(), 2, out.data());
  EXPECT_EQ(hex(out), hex(qa::pbkdf2_sha256(qa::ByteView(), qa::ByteView(), 2)));
  // A long key is hashed first on both paths.
  std::string long_pw(100, 'k');
  // 100 bytes is above the 64-byte block of HMAC-SHA-256, so this call goes down the branch that
  // hashes the key.
  qa::detail::pbkdf2_long(qa::as_bytes(long_pw), qa::as_bytes("salt"), 3, out.data());
  EXPECT_EQ(hex(out), hex(qa::pbkdf2_sha256(qa::as_bytes(long_pw), qa::as_bytes("salt"), 3)));
}

TEST(ScramKeys, DeriveCredentials) {
  auto salt = bytes("NaCl");
  auto cred = qa::derive_credentials("secret", qa::as_bytes(salt), 16);
  EXPECT_EQ(cred.salt, salt);
  EXPECT_EQ(cred.iterations, 16u);
  // The keys are rebuilt by hand: stored_key is the SHA-256 of HMAC(salted, "Client Key"), and
  // server_key is HMAC(salted, "Server Key").
  auto salted = qa::pbkdf2_sha256(qa::as_bytes("secret"), qa::as_bytes(salt), 16);
  auto client_key = qa::hmac_sha256(qa::as_bytes(salted), qa::as_bytes("Client Key"));
  EXPECT_EQ(hex(cred.stored_key), hex(qa::sha256(client_key)));
  EXPECT_EQ(hex(cred.server_key),
            hex(qa::hmac_sha256(qa::as_bytes(salted), qa::as_bytes("Server Key"))));
  // A count of 0 derives the same keys as a count of 1, yet the credentials still record 0.
  auto zero = qa::derive_credentials("secret", qa::as_bytes(salt), 0);
  auto one = qa::derive_credentials("secret", qa::as_bytes(salt), 1);
  EXPECT_EQ(zero.stored_key, one.stored_key);
  EXPECT_EQ(zero.server_key, one.server_key);
  EXPECT_EQ(zero.iterations, 0u);
  // The xor works byte by byte: 0x0f^0xff is 0xf0, and 0xf0^0xff is 0x0f.
  EXPECT_EQ(qa::xor_bytes(qa::as_bytes("\x0f\xf0"), qa::as_bytes("\xff\xff")), bytes("\xf0\x0f"));
}

TEST(ScramNonce, TwentyFourBase64CharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto n = qa::generate_nonce();
    // ASSERT stops the loop on a wrong length before the alphabet is checked. The allowed set has
    // no '=', so a padded nonce would also fail.
    ASSERT_EQ(n.size(), 24u);
    EXPECT_EQ(n.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    seen.insert(n);
  }
  // All fifty draws must differ for the set to reach 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ScramClient, FirstMessageAndNonceExtraction) {
  auto first = qa::client_first_message("user");
  EXPECT_EQ(first.client_nonce.size(), 24u);
  // The message is the base64 of the "n,," GS2 header followed by n=<name>,r=<nonce>.
  EXPECT_EQ(unb64(first.message_b64), "n,,n=user,r=" + first.client_nonce);
  EXPECT_EQ(qa::extract_client_nonce(first.message_b64).value(), first.client_nonce);
  // Names are not escaped.
  auto odd = qa::client_first_message("a,b=c");
  EXPECT_EQ(unb64(odd.message_b64), "n,,n=a,b=c,r=" + odd.client_nonce);
  EXPECT_EQ(qa::make_client_first_bare("a,b=c", "N"), "n=a,b=c,r=N");

  EXPECT_EQ(qa::extract_client_nonce(b64("n,,n=u,r=abc")).value(), "abc");
  EXPECT_EQ(qa::extract_client_nonce(b64("n,,n=u,r=")).value(), "");
  // Only the first r= attribute is taken.
  EXPECT_EQ(qa::extract_client_nonce(b64("n,,r=x,n=u,r=y")).value(), "x");

  // "n,,n=u,r=ab" is 11 bytes, which leaves 2 bytes in the last group, so its encoding ends in one
  // '='. Dropping that '=' makes the text non-canonical.
  std::string unfilled = b64("n,,n=u,r=ab");
  ASSERT_EQ(unfilled.back(), '=');
  unfilled.pop_back();
  struct Case {
    std::string input;
    const char* error;
  };
  // Only the "n,," header is accepted. Attribute names are matched without trimming, so " r=x" is
  // not found. The UTF-8 index counts within the decoded text, where \xff follows the five bytes
  // "n,,r=".
  const Case cases[] = {
      {b64("y,,n=u,r=abc"), "handshake failed: missing GS2 header in client-first"},
      {b64("n,"), "handshake failed: missing GS2 header in client-first"},
      {b64("n,,n=u"), "handshake failed: missing r= nonce in client-first-message"},
      {b64("n,,n=u, r=x"), "handshake failed: missing r= nonce in client-first-message"},
      {unfilled, "base64 decode error: Invalid padding"},
      {b64("n,,r=\xff"), "handshake failed: invalid utf-8 sequence of 1 bytes from index 5"},
  };
  for (const auto& c : cases) {
    auto r = qa::extract_client_nonce(c.input);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The error kind is checked as well as the text: a bad GS2 header is HandshakeFailed.
  EXPECT_EQ(qa::extract_client_nonce(b64("y,,")).error().kind,
            qa::AuthError::Kind::HandshakeFailed);
}

TEST(ScramVectors, Rfc7677ClientSide) {
  // The arguments are the password, the client nonce, the base64 server-first message and the user
  // name. The result holds the base64 client-final message and the raw server signature the client
  // should expect.
  auto r = qa::client_final_message(kPassword, kClientNonce, b64(kServerFirst), kUser);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(unb64(r->message_b64), kClientFinal);
  EXPECT_EQ(qa::base64_encode(qa::as_bytes(r->server_signature)), kServerSignature);
}

TEST(ScramVectors, Rfc7677ServerSide) {
  auto hs = rfc_handshake();
  // On success the server returns the signature bytes it sends back, and these must match the
  // published value.
  auto r = qa::server_verify_final(hs, b64(kClientFinal));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(qa::base64_encode(qa::as_bytes(*r)), kServerSignature);
}

TEST(ScramExchange, FullRoundTripAndWrongPassword) {
  // Names containing commas or equals signs, and an empty name, go through the whole exchange
  // unescaped.
  for (std::string_view name : {"alice", "o,d=d", ""}) {
    auto salt = bytes("0123456789abcdef");
    auto cred = qa::derive_credentials("s3cret", qa::as_bytes(salt), 64);
    auto first = qa::client_first_message(name);
    auto nonce = qa::extract_client_nonce(first.message_b64).value();
    auto server = qa::server_first_message(name, nonce, cred);
    EXPECT_EQ(server.handshake.server_nonce.size(), 24u);
    // The server-first message has the form r=<client nonce><server nonce>,s=<base64
    // salt>,i=<count>.
    EXPECT_EQ(unb64(server.message_b64),
              "r=" + nonce + server.handshake.server_nonce + ",s=" +
                  qa::base64_encode(qa::as_bytes(salt)) + ",i=64");
    auto client = qa::client_final_message("s3cret", first.client_nonce, server.message_b64, name);
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    auto verified = qa::server_verify_final(server.handshake, client->message_b64);
    ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
    EXPECT_EQ(*verified, client->server_signature);

    // The client cannot tell that the password is wrong and still builds a final message. Only the
    // server's proof check refuses it.
    auto wrong = qa::client_final_message("guess", first.client_nonce, server.message_b64, name);
    ASSERT_TRUE(wrong.has_value());
    auto refused = qa::server_verify_final(server.handshake, wrong->message_b64);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "invalid credentials");
  }
}

TEST(ScramClient, FinalMessageFaults) {
  const std::string cn = "abc";
  // Runs client_final_message on a base64 server-first text with client nonce "abc". It returns
  // the error text, or an empty string on an unexpected success.
  auto fail = [&](std::string_view server_first) {
    auto r = qa::client_final_message("pw", cn, b64(server_first), "u");
    EXPECT_FALSE(r.has_value()) << server_first;
    return r ? std::string() : r.error().to_string();
  };
  EXPECT_EQ(fail("r=xyz,s=QUJD,i=1"),
            "handshake failed: combined nonce does not start with client nonce");
  // The attributes must come in the order r, s, i.
  EXPECT_EQ(fail("s=QUJD,r=abcx,i=1"), "handshake failed: expected prefix 'r=' but got 's=QUJD'");
  EXPECT_EQ(fail("r=abcx,i=1,s=QUJD"), "handshake failed: expected prefix 's=' but got 'i=1'");
  EXPECT_EQ(fail("r=abcx,s=QUJD"), "handshake failed: invalid server-first-message format");
  // Only two parts is a format error, but here the trailing ",e=x" stays in the count text "1,e=x"
  // and fails as a digit error.
  EXPECT_EQ(fail("r=abcx,s=QUJD,i=1,e=x"), "handshake failed: invalid digit found in string");
  EXPECT_EQ(fail("r=abcx,s=QUJD,i="), "handshake failed: cannot parse integer from empty string");
  EXPECT_EQ(fail("r=abcx,s=QUJD,i=-1"), "handshake failed: invalid digit found in string");
  // 4294967296 is one past the largest uint32_t value.
  EXPECT_EQ(fail("r=abcx,s=QUJD,i=4294967296"),
            "handshake failed: number too large to fit in target type");
  // The server picks the PBKDF2 cost; past the client's limit nothing is derived.
  EXPECT_EQ(fail("r=abcx,s=QUJD,i=4294967295"),
            "handshake failed: iteration count 4294967295 is above the limit of 10000000");
  // One past the limit is already refused.
  EXPECT_EQ(fail("r=abcx,s=QUJD,i=10000001"),
            "handshake failed: iteration count 10000001 is above the limit of 10000000");
  // The salt is decoded strictly as well.
  EXPECT_EQ(fail("r=abcx,s=QUJ,i=1"), "base64 decode error: Invalid padding");
  // Text that is not base64 at all fails with the Base64Decode kind.
  auto r = qa::client_final_message("pw", cn, "not base64!", "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, qa::AuthError::Kind::Base64Decode);
  // Spaces around the parts, a leading "+" and an empty server share pass.
  EXPECT_TRUE(qa::client_final_message("pw", cn, b64(" r=abc , s=QUJD ,\ti=+2 "), "u"));
}

TEST(ScramServer, VerifyFinalFaults) {
  auto hs = rfc_handshake();
  const std::string good_nonce = std::string(kClientNonce) + std::string(kServerNonce);
  const std::string proof = "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
  // Same shape as the client-side helper, run against the handshake from rfc_handshake.
  auto fail = [&](std::string_view client_final) {
    auto r = qa::server_verify_final(hs, b64(client_final));
    EXPECT_FALSE(r.has_value()) << client_final;
    return r ? std::string() : r.error().to_string();
  };
  // Exactly three attributes are required: c, r and p.
  EXPECT_EQ(fail("c=biws,r=" + good_nonce), "handshake failed: invalid client-final-message format");
  EXPECT_EQ(fail("x=biws,r=" + good_nonce + "," + proof),
            "handshake failed: expected prefix 'c=' but got 'x=biws'");
  // Only the channel-binding value used in kClientFinal is accepted.
  EXPECT_EQ(fail("c=eSws,r=" + good_nonce + "," + proof), "handshake failed: unexpected channel binding");
  EXPECT_EQ(fail("c=biws,n=" + good_nonce + "," + proof),
            "handshake failed: expected prefix 'r=' but got 'n=" + good_nonce + "'");
  std::string one_off = good_nonce;
  one_off.back() = '1';
  // The nonce must equal the client nonce plus the server nonce exactly. A changed last character,
  // an extra character, or the client part alone all fail.
  EXPECT_EQ(fail("c=biws,r=" + one_off + "," + proof), "handshake failed: nonce mismatch");
  EXPECT_EQ(fail("c=biws,r=" + good_nonce + "x," + proof), "handshake failed: nonce mismatch");
  EXPECT_EQ(fail("c=biws,r=" + std::string(kClientNonce) + "," + proof),
            "handshake failed: nonce mismatch");
  // The third part keeps the rest of the text, so an extra attribute before p= shows up inside the
  // prefix error.
  EXPECT_EQ(fail("c=biws,r=" + good_nonce + ",e=1," + proof),
            "handshake failed: expected prefix 'p=' but got 'e=1,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ='");
  // After the proof, ",e=1" becomes part of the base64 value, so the proof's '=' fill at offset 43
  // is no longer at the end.
  EXPECT_EQ(fail("c=biws,r=" + good_nonce + "," + proof + ",e=1"),
            "base64 decode error: Invalid symbol 61, offset 43.");
  // Input that is not base64 at all gives the Base64Decode kind.
  EXPECT_EQ(qa::server_verify_final(hs, "%%%").error().kind, qa::AuthError::Kind::Base64Decode);
  // Spaces around the attributes pass.
  EXPECT_TRUE(qa::server_verify_final(hs, b64(" c=biws , r=" + good_nonce + " , " + proof + " ")));
}

TEST(ScramServer, ProofOfWrongLengthIsRefused) {
  auto hs = rfc_handshake();
  const std::string nonce = std::string(kClientNonce) + std::string(kServerNonce);
  // Proofs of 0, 31, 33 and 64 bytes are refused as invalid credentials, not as format or decode
  // errors.
  for (size_t n : {0u, 31u, 33u, 64u}) {
    std::string proof = qa::base64_encode(qa::Bytes(n, 0x42));
    auto r = qa::server_verify_final(hs, b64("c=biws,r=" + nonce + ",p=" + proof));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().to_string(), "invalid credentials");
  }
  // A stored key of another length never matches.
  hs.stored_key.resize(31);
  EXPECT_EQ(qa::server_verify_final(hs, b64(kClientFinal)).error().to_string(),
            "invalid credentials");
}

TEST(ScramServer, ParseScramParam) {
  // The input is trimmed before the prefix is checked, and an empty value after the prefix is
  // allowed.
  EXPECT_EQ(qa::parse_scram_param("  r=abc ", "r=").value(), "abc");
  EXPECT_EQ(qa::parse_scram_param("r=", "r=").value(), "");
  // The error quotes the input after trimming.
  EXPECT_EQ(qa::parse_scram_param(" s=1 ", "r=").error().to_string(),
            "handshake failed: expected prefix 'r=' but got 's=1'");
  EXPECT_EQ(qa::parse_scram_param("r", "r=").error().to_string(),
            "handshake failed: expected prefix 'r=' but got 'r'");
}
