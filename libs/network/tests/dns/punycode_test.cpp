/*
 * Checks to_punycode and from_punycode on whole names. Each dot-separated label outside ASCII
 * becomes an xn-- label and back again, ASCII labels pass unchanged, and a final dot is dropped.
 * Length limits hold for the whole name and for each label. failure runs one direction and returns
 * the dns_exception message. That lets the limit and bad-input tables compare messages directly.
 */
#include "network/dns/punycode.h"

#include <string>

#include <gtest/gtest.h>

#include "network/exceptions/kinds.h"

namespace {

// Returns "(converted)" when nothing is thrown, so a missing error shows as a mismatch rather than
// a crash.
std::string failure(std::string (*convert)(const runtime::lstr_t&), const std::string& text) {
  try {
    convert(runtime::lstr_t(text));
  } catch (const exceptions_namespace::dns_exception::shell& e) {
    return e.what();
  }
  return "(converted)";
}

// Encodings as Python's punycode codec gives them.
TEST(Punycode, BothDirections) {
  const struct {
    const char* utf8;
    const char* ascii;
  } cases[] = {
      {"b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "xn--r8jz45g.xn--zckzah"},
      {"3\xE5\xB9\xB4"
       "b\xE7\xB5\x84\xE9\x87\x91\xE5\x85\xAB\xE5\x85\x88\xE7\x94\x9F",
       "xn--3b-ww4c5e180e575a65lsy2b"},
      {"\xD9\x84\xD9\x8A\xD9\x87\xD9\x85\xD8\xA7\xD8\xA8\xD8\xAA\xD9\x83\xD9\x84\xD9\x85\xD9\x88\xD8\xB4\xD8\xB9\xD8"
       "\xB1"
       "\xD8\xA8\xD9\x8A\xD8\x9F",
       "xn--egbpdaj6bu4bxfgehfvwxn"},
      {"Host.Example", "Host.Example"},  // ASCII keeps its case both ways
      {"", ""},
  };
  for (const auto& c : cases) {
    // Each pair is checked in both directions, so decoding must restore the exact UTF-8 bytes.
    EXPECT_EQ(to_punycode(c.utf8), c.ascii) << c.ascii;
    EXPECT_EQ(from_punycode(c.ascii), c.utf8) << c.ascii;
  }
}

TEST(Punycode, Labels) {
  // A label outside ASCII is lower-cased first: both forms give one name.
  EXPECT_EQ(to_punycode("M\xC3\x9Cnchen"), "xn--mnchen-3ya");
  EXPECT_EQ(to_punycode("m\xC3\xBCnchen"), "xn--mnchen-3ya");
  // A final dot is dropped both ways; empty labels stay.
  EXPECT_EQ(to_punycode("b\xC3\xBC"
                        "cher.example."),
            "xn--bcher-kva.example");
  EXPECT_EQ(from_punycode("xn--bcher-kva.example."),
            "b\xC3\xBC"
            "cher.example");
  EXPECT_EQ(to_punycode("a..b"), "a..b");
  // Only the lower-case prefix marks an encoded label; upper-case basic code points survive.
  EXPECT_EQ(from_punycode("XN--bcher-kva"), "XN--bcher-kva");
  EXPECT_EQ(from_punycode("xn--3B-ww4c5e180e575a65lsy2b"),
            "3\xE5\xB9\xB4"
            "B\xE7\xB5\x84\xE9\x87\x91\xE5\x85\xAB\xE5\x85\x88\xE7\x94\x9F");
}

TEST(Punycode, Limits) {
  // 255 bytes is the longest name allowed; 256 fails on the name's length before any label is
  // encoded.
  EXPECT_EQ(to_punycode(std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(failure(to_punycode, std::string(256, 'a')), "Unable convert to punycode, because domain name too long");
  EXPECT_EQ(failure(to_punycode, std::string(62, 'a') + "\xC3\xA9"),
            "Unable convert to punycode, because of output becomes too long");
  // 60 basic characters, the delimiter and three digits pass 63 by one; 59 fit exactly.
  EXPECT_EQ(failure(to_punycode, std::string(60, 'a') + "\xC3\xA9"),
            "Unable convert to punycode, because of output becomes too long");
  // 4 bytes for "xn--" plus a label of exactly 63 bytes.
  EXPECT_EQ(to_punycode(std::string(59, 'a') + "\xC3\xA9").size(), 4u + 63u);
}

TEST(Punycode, BadInput) {
  const struct {
    std::string (*convert)(const runtime::lstr_t&);
    std::string text;
    const char* message;
  } cases[] = {
      // A lead byte announcing more bytes than the label holds.
      {to_punycode, "ab\xE4\xBE",
       "Unable to convert `ab\xE4\xBE` to punycode because of met illegal char near 4 symbol"},
      {to_punycode, "a\xF7\xBF\xBF\xBF",
       "Unable to convert `a\xF7\xBF\xBF\xBF` to punycode because of met illegal char near 5 symbol"},
      {from_punycode, "xn--b\xC3\xBC-kva", "Unable to convert from punycode, because of bad input xn--b\xC3\xBC-kva"},
      {from_punycode, "xn--bcher-kv!", "Unable to convert from punycode, because of decoded illegal char"},
      {from_punycode, "xn--bcher-k",
       "Unable to convert from punycode, because of bad input, probably, label isn't full"},
      {from_punycode, "xn--" + std::string(64, 'a') + "-kva",
       "Unable to convert from punycode, because of output becomes too long"},
      {from_punycode, "xn--99999999999", "Unable to convert from punycode, because of decoded illegal char"},
      {from_punycode, "xn--9999z", "Unable convert from punycode, because of decoded too big value"},
  };
  // Messages quote the input; the two to_punycode cases are 4 and 5 bytes long, and the reported
  // positions are 4 and 5. The 64-byte basic part alone passes 63, so that label overflows before
  // decoding ends.
  for (const auto& c : cases) EXPECT_EQ(failure(c.convert, c.text), c.message) << c.text;
}

}  // namespace
