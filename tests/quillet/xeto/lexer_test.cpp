// Xeto lexer: tokens, positions in code points, refused characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/xeto/lexer.hpp"

using namespace quillet::xeto;
using lexer::Token;
using lexer::TokenType;
using TT = TokenType;

namespace {

// Tokenizes and records a test failure on error, returning an empty vector so the comparison fails
// instead of reading an absent value.
std::vector<Token> lex(std::string_view src) {
  auto r = lexer::XetoLexer(src).tokenize();
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : std::vector<Token>{};
}

// The counterpart for bad input: returns the error's display text, or "<ok>" (and a recorded
// failure) when tokenizing succeeds.
std::string lex_err(std::string_view src) {
  auto r = lexer::XetoLexer(src).tokenize();
  EXPECT_FALSE(r.has_value());
  return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace

TEST(XetoLexer, TokenTypeNamesInOrder) {
  const char* names[] = {"Colon",    "ColonColon", "LBrace", "RBrace", "LAngle", "RAngle",
                         "Comma",    "Dot",        "Question", "Star", "Ident",  "Str",
                         "Number",   "Comment",    "Newline",  "Eof"};
  // Casts each ordinal 0..15 to TokenType, so the name table must follow the enum order.
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(lexer::token_type_name(static_cast<TT>(i)), names[i]);
}

// Tokens compare by type, text, line and column, with lines and columns starting at 1.
TEST(XetoLexer, TokensWithPositions) {
  struct Case {
    const char* src;
    std::vector<Token> want;
  };
  // Runs of line breaks fold into one Newline token, placed at column 1 of the line where the run
  // starts. "\r\n" gives the text "\n". A comment token drops "//" and one space, and Eof sits
  // just past the last character. A number takes a leading "-", a unit glued to it and one
  // fractional part.
  const Case cases[] = {
      {"", {{TT::Eof, "", 1, 1}}},
      {"\n\n  \n", {{TT::Newline, "\n", 1, 1}, {TT::Eof, "", 4, 1}}},
      {"// a\n\n// b",
       {{TT::Comment, "a", 1, 1}, {TT::Newline, "\n", 1, 1}, {TT::Comment, "b", 3, 1},
        {TT::Eof, "", 3, 5}}},
      {"a::b", {{TT::Ident, "a", 1, 1}, {TT::ColonColon, "::", 1, 2}, {TT::Ident, "b", 1, 4},
                {TT::Eof, "", 1, 5}}},
      {"a: b", {{TT::Ident, "a", 1, 1}, {TT::Colon, ":", 1, 2}, {TT::Ident, "b", 1, 4},
                {TT::Eof, "", 1, 5}}},
      {"ab\r\ncd", {{TT::Ident, "ab", 1, 1}, {TT::Newline, "\n", 1, 1}, {TT::Ident, "cd", 2, 1},
                    {TT::Eof, "", 2, 3}}},
      {"{}<>,.?*", {{TT::LBrace, "{", 1, 1}, {TT::RBrace, "}", 1, 2}, {TT::LAngle, "<", 1, 3},
                    {TT::RAngle, ">", 1, 4}, {TT::Comma, ",", 1, 5}, {TT::Dot, ".", 1, 6},
                    {TT::Question, "?", 1, 7}, {TT::Star, "*", 1, 8}, {TT::Eof, "", 1, 9}}},
      {"-5", {{TT::Number, "-5", 1, 1}, {TT::Eof, "", 1, 3}}},
      {"12.5kW", {{TT::Number, "12.5kW", 1, 1}, {TT::Eof, "", 1, 7}}},
      {"12 kW", {{TT::Number, "12", 1, 1}, {TT::Ident, "kW", 1, 4}, {TT::Eof, "", 1, 6}}},
      {"1.5.2", {{TT::Number, "1.5", 1, 1}, {TT::Dot, ".", 1, 4}, {TT::Number, "2", 1, 5},
                 {TT::Eof, "", 1, 6}}},
      {"1.", {{TT::Number, "1", 1, 1}, {TT::Dot, ".", 1, 2}, {TT::Eof, "", 1, 3}}},
      // Units: degree sign, percent, slash, exponent with and without digits.
      {"72°F -5.5kW 100% 10m/s 1e3 1e 2E-4x",
       {{TT::Number, "72°F", 1, 1}, {TT::Number, "-5.5kW", 1, 6}, {TT::Number, "100%", 1, 13},
        {TT::Number, "10m/s", 1, 18}, {TT::Number, "1e3", 1, 24}, {TT::Number, "1e", 1, 28},
        {TT::Number, "2E-4x", 1, 31}, {TT::Eof, "", 1, 36}}},
      {"_x1 ångström", {{TT::Ident, "_x1", 1, 1}, {TT::Ident, "ångström", 1, 5},
                        {TT::Eof, "", 1, 13}}},
      // Columns count code points: the identifier after a 3-byte character.
      {"\"日本\" x", {{TT::Str, "日本", 1, 1}, {TT::Ident, "x", 1, 6}, {TT::Eof, "", 1, 7}}},
      // A tab and a carriage return each take one column.
      {"\t\rx", {{TT::Ident, "x", 1, 3}, {TT::Eof, "", 1, 4}}},
      // A comment drops one space only and ends at a carriage return.
      {"//  two\r\n//", {{TT::Comment, " two", 1, 1}, {TT::Newline, "\n", 1, 1},
                         {TT::Comment, "", 2, 1}, {TT::Eof, "", 2, 3}}},
      {"//\tx", {{TT::Comment, "\tx", 1, 1}, {TT::Eof, "", 1, 5}}},
      // A comment clears the newline fold: both breaks count.
      {"a\n// c\n\nb", {{TT::Ident, "a", 1, 1}, {TT::Newline, "\n", 1, 1},
                        {TT::Comment, "c", 2, 1}, {TT::Newline, "\n", 2, 1},
                        {TT::Ident, "b", 4, 1}, {TT::Eof, "", 4, 2}}},
      // A string spans lines; positions after it follow.
      {"\"a\nb\" c", {{TT::Str, "a\nb", 1, 1}, {TT::Ident, "c", 2, 4}, {TT::Eof, "", 2, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // Compares the whole token list, Eof included.
    EXPECT_EQ(lex(c.src), c.want);
  }
}

TEST(XetoLexer, StringEscapes) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {R"("a\"b")", "a\"b"},   {R"("a\\b")", "a\\b"},   {R"("a\nb")", "a\nb"},
      {R"("a\tb")", "a\tb"},   {R"("a\qb")", "a\\qb"},  {R"("\$x")", "\\$x"},
      {R"("\u0041")", "\\u0041"}, {"\"a\\\nb\"", "a\\\nb"}, {R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    auto toks = lex(c.src);
    // One Str token plus Eof.
    ASSERT_EQ(toks.size(), 2u);
    EXPECT_EQ(toks[0].token_type, TT::Str);
    EXPECT_EQ(toks[0].text, c.want);
  }
}

TEST(XetoLexer, Errors) {
  struct Case {
    const char* src;
    const char* want;
  };
  // A "-" starts a number only before a digit, so "-x" and "hot-water" fail at the hyphen. Columns
  // count code points ("ä = 1" fails at column 3). An unterminated string is reported where it
  // opens, not where the input ends.
  const Case cases[] = {
      {"x /* y */", "parse error at line 1, col 3: unexpected character: '/'"},
      {"+Spec", "parse error at line 1, col 1: unexpected character: '+'"},
      {"A & B", "parse error at line 1, col 3: unexpected character: '&'"},
      {"-x", "parse error at line 1, col 1: unexpected character: '-'"},
      {"hot-water", "parse error at line 1, col 4: unexpected character: '-'"},
      {"²", "parse error at line 1, col 1: unexpected character: '²'"},
      {"a /", "parse error at line 1, col 3: unexpected character: '/'"},
      {"%", "parse error at line 1, col 1: unexpected character: '%'"},
      {"ä = 1", "parse error at line 1, col 3: unexpected character: '='"},
      {"x\n  \"abc\ndef", "parse error at line 2, col 3: unterminated string literal"},
      {"\"abc\\", "parse error at line 1, col 1: unterminated escape sequence"},
      {"@", "parse error at line 1, col 1: unexpected character: '@'"},
      {"a\x01", "parse error at line 1, col 2: unexpected character: '\x01'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(lex_err(c.src), c.want);
  }
  // Every refused ASCII punctuation character.
  for (char ch : std::string_view("!#$%&'()+;=@[\\]^`|~\x7f")) {
    // Each character alone must fail at column 1. The loop's string_view stops at the literal's
    // terminating NUL, so NUL is tested separately below.
    const std::string src(1, ch);
    EXPECT_EQ(lex_err(src), "parse error at line 1, col 1: unexpected character: '" + src + "'");
  }
  // A NUL byte is a control character like any other.
  EXPECT_EQ(lex_err(std::string_view("a\0", 2)),
            std::string("parse error at line 1, col 2: unexpected character: '") + '\0' + "'");
}

// Covers a stray 0xFF byte after a line break, a lead byte cut off inside a string, an encoded
// UTF-16 surrogate and an overlong encoding. Each is reported at the first byte of the bad
// sequence, counted in code points.
TEST(XetoLexer, InvalidUtf8IsAnErrorAtItsPosition) {
  EXPECT_EQ(lex_err("ab\nc\xff"), "parse error at line 2, col 2: invalid UTF-8 sequence");
  EXPECT_EQ(lex_err("\"\xc3\""), "parse error at line 1, col 2: invalid UTF-8 sequence");
  EXPECT_EQ(lex_err("\xed\xa0\x80"), "parse error at line 1, col 1: invalid UTF-8 sequence");
  EXPECT_EQ(lex_err("\xc0\xaf"), "parse error at line 1, col 1: invalid UTF-8 sequence");
}

TEST(XetoError, DisplayTexts) {
  // Parse errors show line and column; resolve and load errors show only their prefix and message.
  EXPECT_EQ(XetoError::parse("m", 3, 4).to_string(), "parse error at line 3, col 4: m");
  EXPECT_EQ(XetoError{XetoError::Resolve{"r"}}.to_string(), "resolve error: r");
  EXPECT_EQ(XetoError::load("l").to_string(), "load error: l");
}
