/*
 * Tests percent-style quoting. quote_string escapes blanks, percent signs, line breaks, control
 * bytes and high bytes, using letter codes for common cases and two hex digits for the rest, and
 * dequote_string reverses this. On a bad escape dequote_string raises a quoted-format exception
 * and keeps what it had already decoded. quote_spaces and dequote_spaces handle only blanks and
 * percent signs, and d_decode_qp decodes quoted-printable =XX pairs.
 */
#include "runtime/text/quote.h"

#include "runtime/exceptions/kinds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using runtime::lstr_t;

// The size is cast to unsigned because the pointer form takes an unsigned length; the output
// starts empty, so the result is only the quoted text.
std::string quote_of(const std::string& in) {
  std::string out;
  runtime::quote_string(in.data(), static_cast<unsigned>(in.size()), out);
  return out;
}

std::string dequote_of(const std::string& in) {
  // Starting from "garbage" shows that dequote_string replaces its output rather than appending,
  // since the empty case must come back as "".
  std::string out = "garbage";
  runtime::dequote_string(lstr_t(in), out);
  return out;
}

// A CR LF pair becomes %L and ", " becomes %M, but a lone CR, a lone LF or a comma without a blank
// gets plain hex. For example, "\r\r\n, , " gives %0D for the first CR (no LF follows it), then
// %L, then %M twice.
TEST(Quote, Table) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"", "%Z"},
      {"a b%c", "a%Sb%Pc"},
      {"x, y", "x%My"},
      {"\r\n", "%L"},
      {"\r", "%0D"},
      {"\rx\n", "%0Dx%0A"},
      {"\xE9", "%E9"},
      {"a,b", "a,b"},
      {"a,", "a,"},
      {std::string("\0\x1F\x7F!$&~", 7), "%00%1F%7F!$&~"},
      {"\r\r\n, , ", "%0D%L%M%M"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_of(c.in), c.out) << c.in;
}

// The pointer form returns the number of bytes written and adds no terminator: "\x01\x02" fills
// six bytes and buffer[6] is still '#'. Empty input writes the two bytes "%Z". The string form
// appends after "prefix:".
TEST(Quote, BufferFormWritesNoMoreThanThreeBytesPerInputByte) {
  char buffer[9];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(runtime::quote_string("\x01\x02", 2, buffer), 6u);
  EXPECT_EQ(std::string(buffer, 7), "%01%02#");
  EXPECT_EQ(runtime::quote_string("", 0, buffer), 2u);
  EXPECT_EQ(std::string(buffer, 2), "%Z");
  std::string out = "prefix:";
  runtime::quote_string("a b", 3, out);
  EXPECT_EQ(out, "prefix:a%Sb");
}

// Decoding accepts hex in either case and the letter codes N, R and T, which quote_string itself
// never produces.
TEST(Dequote, Table) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"", ""},
      {"%Z", ""},
      {"%41%4a%N", "AJ\n"},
      {"%P%S%L%M%N%R%T", "% \r\n, \n\r\t"},
      {"plain, text", "plain, text"},
      {"%e9%E9", "\xE9\xE9"},
      {"%P", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(dequote_of(c.in), c.out) << c.in;
}

// The reported position is the index just past the offending pair: "%QQ" at 3, "%41%4G" at 6. "%Z"
// stands for empty only as the whole input, so "ab%Z" fails. kept shows that bytes decoded before
// the error stay in out.
TEST(Dequote, MalformedEscapesRaiseAndKeepTheBytesBefore) {
  struct {
    std::string in, message, kept;
  } const cases[] = {
      {"%", "single % at end: \"%\"", ""},
      {"ab%", "single % at end: \"ab%\"", "ab"},
      {"%Q", "single char after %: \"%Q\"", ""},
      {"ab%Z", "single char after %: \"ab%Z\"", "ab"},
      {"%QQ", "invalid quoted string \"%QQ\" at 3", ""},
      {"ab%Zc", "invalid quoted string \"ab%Zc\" at 5", "ab"},
      {"%41%4G", "invalid quoted string \"%41%4G\" at 6", "A"},
  };
  for (const auto& c : cases) {
    std::string out;
    try {
      runtime::dequote_string(lstr_t(c.in), out);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const exceptions_namespace::quoted_format_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(out, c.kept) << c.in;
    }
  }
}

TEST(Quote, RoundTripsEveryInput) {
  // The fixed seed makes each run draw the same inputs.
  std::mt19937 random(7);
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // All 256 byte values in one string.
  EXPECT_EQ(dequote_of(quote_of(all)), all);
  for (int round = 0; round < 200; ++round) {
    // Small alphabets make the pairs CR LF and ", " frequent.
    static const char alphabet[] = "\r\n, %ZSz\x00\xff";
    // Lengths 0 to 19, so empty input is drawn too.
    std::string in(random() % 20, '\0');
    // sizeof counts the final terminator, so subtracting one leaves the embedded \x00 selectable
    // without adding a second NUL.
    for (char& c : in) c = alphabet[random() % (sizeof alphabet - 1)];
    const std::string q = quote_of(in);
    // Quoted text must never contain a blank, CR or LF, whatever the input.
    EXPECT_EQ(q.find_first_of(" \r\n"), std::string::npos) << q;
    EXPECT_EQ(dequote_of(q), in);
  }
}

// dequote_spaces passes unknown or dangling escapes through unchanged, and treats %Z as empty only
// when it is the whole input.
TEST(QuoteSpaces, EscapesOnlyBlanksAndPercent) {
  EXPECT_EQ(runtime::quote_spaces(lstr_t("a b%")), "a%Sb%P");
  EXPECT_EQ(runtime::quote_spaces(lstr_t("")), "%Z");
  EXPECT_EQ(runtime::quote_spaces(lstr_t("\r\n,x")), "\r\n,x");
  EXPECT_EQ(runtime::dequote_spaces(lstr_t("a%Sb%P")), "a b%");
  EXPECT_EQ(runtime::dequote_spaces(lstr_t("%x%")), "%x%");
  EXPECT_EQ(runtime::dequote_spaces(lstr_t("%Z")), "");
  EXPECT_EQ(runtime::dequote_spaces(lstr_t("a%Z")), "a%Z");
}

// An '=' without hex after it is kept, and a single hex digit is decoded on its own: "a=b" gives
// \x0b and "=4=41" gives \x04 then A. A trailing '=' is dropped, but "=\r\n" is kept as is.
TEST(QuotedPrintable, Table) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"a=3Db", "a=b"},
      {"a=3db", "a=b"},
      {"a=x", "a=x"},
      {"a=b", std::string("a\x0b")},
      {"=4x", std::string("\x04x")},
      {"abc=", "abc"},
      {"=\r\n", "=\r\n"},
      {"==41", "=A"},
      {"=4=41", std::string("\x04") + "A"},
      {"=C3=A9", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::d_decode_qp(lstr_t(c.in)), c.out) << c.in;
}

}  // namespace
