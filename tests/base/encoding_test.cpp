/*
 * Pins down the text forms that the hex and Base64 helpers produce and accept. Encoding is
 * compared with fixed strings, while decoding is checked both for the bytes it returns and for the
 * inputs it must answer with nullopt. The Base64 cases vary alphabet and padding separately, since
 * a decoder has to refuse text written for the other setting. A final sweep feeds the encoder's
 * output back to the decoder under the same settings.
 */
#include "src/base/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolva::base {
namespace {

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hex_encode(""), "");
  // The explicit length 4 matters: the first byte is NUL, so building the string from the bare
  // literal would give an empty one.
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
}

// Upper case is refused unless the second argument is true. "abc" fails for its odd length, while
// "zz" and " a" have an even length and so fail on their characters alone.
TEST(Hex, Decodes) {
  EXPECT_EQ(hex_decode("0001abff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hex_decode(""), "");
  EXPECT_EQ(hex_decode("ABFF"), std::nullopt);
  EXPECT_EQ(hex_decode("ABFF", true), std::string("\xab\xff"));
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
  EXPECT_EQ(hex_decode(" a"), std::nullopt);
}

TEST(Hex, IsLowerHex) {
  EXPECT_TRUE(is_lower_hex("e3b0", 4));
  EXPECT_FALSE(is_lower_hex("E3b0", 4));
  EXPECT_FALSE(is_lower_hex("e3b0", 64));
  EXPECT_FALSE(is_lower_hex("e3g0", 4));
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  struct Case { const char* plain; const char* padded; const char* unpadded; };
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(c.plain), c.padded);
    EXPECT_EQ(base64_encode(c.plain, Base64Alphabet::standard, Base64Padding::unpadded), c.unpadded);
    // The decoder's optional is compared with the text itself, so a nullopt fails even in the row
    // whose plain text is empty.
    EXPECT_EQ(base64_decode(c.padded), c.plain);
    EXPECT_EQ(base64_decode(c.unpadded, Base64Alphabet::standard, Base64Padding::unpadded), c.plain);
  }
}

TEST(Base64, UrlSafeAlphabet) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::unpadded), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::url_safe, Base64Padding::unpadded), bytes);
  EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::standard), std::nullopt);
  EXPECT_EQ(base64_decode("+/+/", Base64Alphabet::url_safe, Base64Padding::padded), std::nullopt);
  // 32 random bytes as the OAuth verifier: 43 characters, no padding.
  EXPECT_EQ(base64_encode(std::string(32, '\x01'), Base64Alphabet::url_safe, Base64Padding::unpadded).size(), 43u);
}

// One byte sequence may have only one accepted spelling. "A" is 01000001, giving 010000 and
// 010000, or "QQ"; the last four bits are filler, and "QR" ends in 010001, so it is refused. A
// lone fifth character carries six bits, too few for a byte.
TEST(Base64, CanonicalFormOnly) {
  struct Case { const char* name; const char* text; Base64Alphabet alphabet; Base64Padding padding; bool ok; };
  const auto S = Base64Alphabet::standard;
  const auto U = Base64Alphabet::url_safe;
  const auto P = Base64Padding::padded;
  const auto N = Base64Padding::unpadded;
  const Case kCases[] = {
      {"QQ== accepted", "QQ==", S, P, true},
      {"QR== has unused bits set", "QR==", S, P, false},
      {"QUE= accepted", "QUE=", S, P, true},
      {"QUF= has unused bits set", "QUF=", S, P, false},
      {"QR unpadded has unused bits set", "QR", S, N, false},
      {"QQ unpadded accepted", "QQ", S, N, true},
      {"missing padding", "QQ", S, P, false},
      {"padding where none is allowed", "QQ==", S, N, false},
      {"too much padding", "QQ===", S, P, false},
      {"padding on a full group", "QUFB====", S, P, false},
      {"one padding where two are needed", "QQ=", S, P, false},
      {"padding in the middle", "QQ==QUFB", S, P, false},
      {"three padding characters", "Q===", S, P, false},
      {"length 1 modulo 4", "QUFBQ", S, N, false},
      {"white space", "QUFB\n", S, P, false},
      {"inner space", "QU FB", S, N, false},
      {"url-safe character in standard", "-_-_", S, P, false},
      {"standard character in url-safe", "+/+/", U, N, false},
      {"non-ASCII", "QUF\xc3\xa9", S, N, false},
      {"empty padded", "", S, P, true},
      {"padding alone", "====", S, P, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding).has_value(), c.ok);
  }
  EXPECT_EQ(base64_decode("QQ=="), "A");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // At the top of each pass bytes holds exactly n bytes, so lengths 0 to 69 cover every remainder
  // modulo 3.
  for (int n = 0; n < 70; ++n) {
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
      for (auto padding : {Base64Padding::padded, Base64Padding::unpadded}) {
        auto text = base64_encode(bytes, alphabet, padding);
        EXPECT_EQ(base64_decode(text, alphabet, padding), bytes) << n;
      }
    }
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace tolva::base
