/*
 * Pins down the UTF-8 helpers with byte strings written out by hand, so the expected values do not
 * depend on the code under test. Validation, counting and decoding work on whole scalars, and the
 * trimming and control-character checks are held to the same view, not to single bytes. Malformed
 * input has its own expected answer in several tests: no count, kept when trimming, reported as a
 * control character.
 */
#include "src/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolva::base {
namespace {

TEST(Utf8, Validation) {
  struct Case { const char* name; std::string bytes; bool valid; };
  // Cases sit on both sides of a limit: F4 8F BF BF is U+10FFFF and passes, F4 90 80 80 would be
  // U+110000 and fails. The NUL case passes its length, since a plain literal would end at the
  // NUL.
  const Case kCases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two-byte", "\xc3\xa9", true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"largest scalar", "\xf4\x8f\xbf\xbf", true},
      {"U+FFFF", "\xef\xbf\xbf", true},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong C1", "\xc1\xbf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"surrogate D800", "\xed\xa0\x80", false},
      {"surrogate DFFF", "\xed\xbf\xbf", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xe2\x82", false},
      {"bad continuation", "\xe2\x28\xa1", false},
      {"latin-1", "\xe9", false},
      {"FF", "\xff", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, ScalarCount) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("\xc3\xa9t\xc3\xa9"), 3u);
  EXPECT_EQ(scalar_count("\xf0\x9f\x98\x80"), 1u);
  EXPECT_EQ(scalar_count("e\xcc\x81"), 2u);  // e + combining acute: two scalars
  // Malformed text gives no count rather than 0, which is the answer for empty text.
  EXPECT_EQ(scalar_count("\xff"), std::nullopt);
}

TEST(Utf8, NextScalarAndAppend) {
  std::string text = "a\xc3\xa9\xf0\x9f\x98\x80";
  // The decoder moves this offset past each scalar it returns: 0, 1, 3, then 7, the size of the
  // text, where the next call yields nothing.
  std::size_t pos = 0;
  EXPECT_EQ(next_scalar(text, pos), U'a');
  EXPECT_EQ(next_scalar(text, pos), U'\u00e9');
  EXPECT_EQ(next_scalar(text, pos), U'\U0001f600');
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(next_scalar(text, pos), std::nullopt);
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001f600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  std::string replaced;
  // A surrogate is no scalar value, so U+FFFD is appended in its place and the output stays valid
  // UTF-8.
  append_utf8(replaced, 0xd800);
  EXPECT_EQ(replaced, "\xef\xbf\xbd");
}

TEST(Utf8, WhiteSpaceTrim) {
  struct Case { const char* name; std::string text; std::string want; };
  // Hair space E2 80 8A is trimmed while zero width space E2 80 8B stays, so the last byte
  // decides. In the final case the space stays because the invalid byte after it ends the
  // trimming.
  const Case kCases[] = {
      {"ASCII spaces", " \t\n\x0b\x0c\r a b \r\n", "a b"},
      {"no-break space", "\xc2\xa0x\xc2\xa0", "x"},
      {"next line U+0085", "\xc2\x85x", "x"},
      {"ideographic space", "\xe3\x80\x80x\xe3\x80\x80", "x"},
      {"en quad and hair space", "\xe2\x80\x80x\xe2\x80\x8a", "x"},
      {"line and paragraph separators", "\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"narrow no-break and medium math", "\xe2\x80\xafx\xe2\x81\x9f", "x"},
      {"ogham space mark", "\xe1\x9a\x80x", "x"},
      {"zero width space is not white space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"mongolian vowel separator is not", "\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},
      {"all white space", " \xc2\xa0 ", ""},
      {"inner space kept", "a \xe3\x80\x80 b", "a \xe3\x80\x80 b"},
      {"invalid byte at the end is kept", "x \xff", "x \xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.want);
  }
  EXPECT_EQ(trim_white_space_start("  a  "), "a  ");
  EXPECT_EQ(trim_white_space_end("  a  "), "  a");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xe3\x80\x80\n"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Utf8, ControlCharacters) {
  for (char32_t c : {U'\0', U'\t', U'\n', U'\x1f', U'\x7f', U'\u0080', U'\u0085', U'\u009f'}) {
    EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  }
  // Neighbours of the control ranges: space follows 1F, tilde precedes 7F, and U+00A0 follows
  // U+009F.
  for (char32_t c : {U' ', U'a', U'~', U'\u00a0', U'\u200b', U'\u2028', U'\ufeff'}) {
    EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(contains_control("plain text \xc3\xa9"));
  EXPECT_TRUE(contains_control("tab\there"));
  // U+0085 is encoded as C2 85, so a search for bytes below 20 or equal to 7F would miss it.
  EXPECT_TRUE(contains_control("c1 \xc2\x85"));
  EXPECT_TRUE(contains_control("del \x7f"));
  EXPECT_TRUE(contains_control("invalid \xff"));
}

}  // namespace
}  // namespace tolva::base
