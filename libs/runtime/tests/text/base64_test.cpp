/*
 * Checks add_b64_encoded and add_b64_decoded, which append to an existing string the padded
 * standard-alphabet base64 form of some bytes, or the bytes a text encodes. Decoding takes pieces
 * split by blanks, tabs and line breaks and raises base64_exception on malformed text, after
 * earlier pieces have been appended.
 */
#include "runtime/text/base64.h"

#include "runtime/exceptions/kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using runtime::lstr_t;

std::string encoded(const std::string& in) {
  std::string out;
  runtime::add_b64_encoded(lstr_t(in), out);
  return out;
}

std::string decoded(const std::string& in) {
  std::string out;
  runtime::add_b64_decoded(lstr_t(in), out);
  return out;
}

TEST(Base64, EncodesRfc4648Vectors) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"ab", "YWI="},
      {"\xff\xfe\xfd", "//79"}, {std::string("\0\0", 2), "AAA="},
  };
  // Each vector is checked both ways.
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.in), c.out) << c.in;
    EXPECT_EQ(decoded(c.out), c.in) << c.out;
  }
}

TEST(Base64, LongInputStaysOnOneLineAndAppends) {
  std::string out = "x:";
  runtime::add_b64_encoded(lstr_t(std::string(60, 'a')), out);
  // 60 bytes make 80 characters, plus the 2 already there.
  EXPECT_EQ(out.size(), 82u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  // 100000 leaves a remainder of 1 after groups of 3, so the last group is padded.
  EXPECT_EQ(decoded(encoded(big)), big);
}

TEST(Base64, DecodesPiecesCutByWhiteSpace) {
  EXPECT_EQ(decoded("YWJj ZGVm"), "abcdef");
  EXPECT_EQ(decoded("YWJj\r\nZGVm"), "abcdef");
  // A piece may end in padding and the next piece still decodes.
  EXPECT_EQ(decoded(" \tYWI=\nZGVm\r\n"), "abdef");
  EXPECT_EQ(decoded(" \r\n "), "");
  std::string out = "kept";
  runtime::add_b64_decoded(lstr_t("YWJj"), out);
  EXPECT_EQ(out, "keptabc");
}

TEST(Base64, MalformedTextRaisesAndKeepsEarlierPieces) {
  struct {
    std::string in, message, kept;
  } const cases[] = {
      {"YWJ", "invalid base64 text at position 4", ""},          // cut short
      {"YWJj YW", "invalid base64 text at position 8", "abc"},  // second piece cut short
      {"YW*j", "invalid base64 text at position 3", ""},         // not in the alphabet
      {"YW=j", "invalid base64 text at position 4", ""},         // data after padding
      {"Y===", "invalid base64 text at position 4", ""},         // three padding characters
      {"====", "invalid base64 text at position 3", ""},
      {"YWJj-_8=", "invalid base64 text at position 5", ""},     // the URL alphabet is not accepted
  };
  // Positions count from 1, so the '*' in "YW*j" is at 3, and a piece cut short reports the
  // position just past its end.
  for (const auto& c : cases) {
    std::string out;
    try {
      runtime::add_b64_decoded(lstr_t(c.in), out);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const exceptions_namespace::base64_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.in;
      EXPECT_EQ(out, c.kept) << c.in;
    }
  }
}

TEST(Base64, ErrorsAreApiErrors) {
  // A decoding error can also be caught as api_exception.
  EXPECT_THROW(decoded("!!!!"), exceptions_namespace::api_exception::shell);
}

}  // namespace
