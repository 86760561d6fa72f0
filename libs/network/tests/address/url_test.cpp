/*
 * Checks that url_encode appends to its output and leaves letters, digits, '/', '.', '-', '_' and
 * '~' as they are. Every other byte, '%' included, becomes % and two upper-case hex digits.
 */
#include "network/address/url.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UrlEncode, EscapesWhatCouldChangeThePath) {
  const struct {
    std::string text;
    const char* encoded;
  } cases[] = {
      {"a b", "a%20b"},
      {"\t", "%09"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"/diffs/base-1.2_x~y/avp.kdc", "/diffs/base-1.2_x~y/avp.kdc"},
      {"a?b#c&d=e", "a%3Fb%23c%26d%3De"},
      {"100%", "100%25"},
      {"%41", "%2541"},
      {"a+b;c:d@e", "a%2Bb%3Bc%3Ad%40e"},
  };
  for (const auto& c : cases) {
    // The output starts non-empty to show that the encoded text is appended after it, not put in
    // its place.
    std::string out = "http://host";
    network::url_encode(out, runtime::lstr_t(c.text));
    EXPECT_EQ(out, std::string("http://host") + c.encoded) << c.text;
  }
}

}  // namespace
