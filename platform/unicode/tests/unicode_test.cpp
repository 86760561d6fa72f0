/*
 * Checks the unicode conversions between UTF-8, wide and UTF-16 text, and that bytes which are not
 * valid UTF-8 survive them. It also covers replacing such bytes, case mapping, case-blind
 * comparison and locale set-up. All inputs are byte strings, and each test stands alone, apart
 * from the locale the last one sets.
 */
#include "unicode/unicode.h"

#include <gtest/gtest.h>

namespace {

// The explicit length of 11 fixes the size of the byte sequence, so the string is not cut short by
// a terminator.
const std::string k_invalid = std::string("a\xff\xc3(b\xed\xa0\x80z\xf0\x9f", 11);

TEST(Unicode, Utf8RoundTripsThroughWideAndUtf16) {
  const std::string text = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80";  // Grüße € 😀
  const std::wstring wide = unicode::from_utf8_to_unicode(text);
  ASSERT_EQ(wide.size(), 9u);
  EXPECT_EQ(wide[2], L'\u00fc');
  EXPECT_EQ(static_cast<char32_t>(wide[8]), U'\U0001F600');
  EXPECT_EQ(unicode::from_unicode_to_utf8(wide), text);

  const std::u16string u16 = unicode::local_2_utf16(text);
  // Nine characters plus one extra unit for the second half of the pair.
  EXPECT_EQ(u16.size(), 10u);  // the emoji takes a surrogate pair
  EXPECT_EQ(unicode::utf16_2_local(u16), text);
}

TEST(Unicode, WideAndUtf16) {
  // Putting 0x1F600 in one element assumes a 32-bit wchar_t.
  const std::wstring wide = {L'a', static_cast<wchar_t>(0x1F600), static_cast<wchar_t>(0xD800), L'b'};
  const std::u16string u16 = unicode::unicode_2_utf16(wide);
  EXPECT_EQ(u16, (std::u16string{u'a', 0xD83D, 0xDE00, 0xD800, u'b'}));  // a lone surrogate passes as it is
  EXPECT_EQ(unicode::utf16_2_unicode(u16), wide);
}

TEST(Unicode, InvalidBytesSurviveRoundTrips) {
  EXPECT_EQ(unicode::from_unicode_to_utf8(unicode::from_utf8_to_unicode(k_invalid)), k_invalid);
  EXPECT_EQ(unicode::unicode_2_local(unicode::local_2_unicode(k_invalid)), k_invalid);
  EXPECT_EQ(unicode::utf16_2_local(unicode::local_2_utf16(k_invalid)), k_invalid);
  EXPECT_EQ(unicode::lower_string(k_invalid), std::string("a\xff\xc3(b\xed\xa0\x80z\xf0\x9f", 11));
}

TEST(Unicode, ReplaceInvalidUtf8) {
  std::string text = k_invalid;
  // \xff, \xc3, the three bytes of the encoded surrogate, and the truncated tail.
  EXPECT_EQ(unicode::replace_invalid_utf8(text), 7u);
  // Each of the 7 counted sequences becomes EF BF BD, the UTF-8 form of U+FFFD, while the valid
  // bytes stay in place.
  EXPECT_EQ(text, "a\xef\xbf\xbd\xef\xbf\xbd(b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  std::string ok = "plain \xc3\xa9";
  EXPECT_EQ(unicode::replace_invalid_utf8(ok), 0u);
  EXPECT_EQ(ok, "plain \xc3\xa9");
}

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(unicode::upper_string(std::string("abc \xc3\xa9\xc3\xbc")), "ABC \xc3\x89\xc3\x9c");
  EXPECT_EQ(unicode::lower_string(std::string("ABC \xc3\x89")), "abc \xc3\xa9");
  EXPECT_EQ(unicode::notitle_string(std::string("Connection refused")), "connection refused");
  EXPECT_EQ(unicode::notitle_string(std::string("")), "");
  // A single byte above 0x7F is no character of UTF-8: it maps to itself.
  EXPECT_EQ(unicode::upper_string(std::string("\xe9")), "\xe9");
  EXPECT_EQ(unicode::str_cmp_ic(L"Hello", L"hELLO"), 0);
  EXPECT_LT(unicode::str_cmp_ic(L"abc", L"ABD"), 0);
  // With an equal prefix, the longer string compares greater.
  EXPECT_GT(unicode::str_cmp_ic(L"abcd", L"ABC"), 0);
}

// Text of ASCII alone maps as the characters one by one map: the letters, and nothing else.
TEST(Unicode, CaseMappingOfAscii) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::string lower, upper;
  for (const char c : all) {
    const std::string one(1, c);
    // The appended two-byte letter makes the text non-ASCII, so the leading byte goes through the
    // wide mapping; substr(0, 1) takes that mapped byte back.
    const std::string with_wide = one + "\xc3\xa9";  // mapped through the wide form
    lower += unicode::lower_string(with_wide).substr(0, 1);
    upper += unicode::upper_string(with_wide).substr(0, 1);
  }
  EXPECT_EQ(unicode::lower_string(all), lower);
  EXPECT_EQ(unicode::upper_string(all), upper);
  EXPECT_EQ(unicode::lower_string(std::string("Dir/File-01.BIN")), "dir/file-01.bin");
  EXPECT_EQ(unicode::upper_string(std::string("")), "");
}

TEST(Unicode, LocaleSetUp) {
  // The locale tests need a C.UTF-8 locale on the host; ASSERT ends the test when it is missing.
  ASSERT_TRUE(unicode::locale::set("C.UTF-8"));
  EXPECT_EQ(unicode::locale::charset(), "UTF-8");
  EXPECT_EQ(unicode::locale::name(), "C.UTF-8");
  EXPECT_FALSE(unicode::locale::set("no_such_locale.XYZ"));
  EXPECT_TRUE(unicode::have_multibyte_char(std::string("a\xc3\xa9")));
  EXPECT_FALSE(unicode::have_multibyte_char(std::string("ascii")));
}

}  // namespace
