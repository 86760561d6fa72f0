/*
 * Checks the archive's number coding and its byte layout: round trips of encoded numbers, the
 * limits of decoding, and two whole archives compared byte for byte with images built by the
 * fixture. The expected images are assembled from the frame header, the records and the trailer. A
 * change to the layout therefore shows up as a size or content mismatch.
 */
#include "runtime/kstar/format.h"

#include <gtest/gtest.h>

#include "kstar/kar_fixture.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/kstar/archive.h"

namespace {

using namespace kar_test;
using runtime::kstar::expand_num;
using runtime::kstar::store_num;

TEST(KarNumbers, EncodeAndDecode) {
  // Numbers are big-endian groups of seven bits, with the high bit set on every byte but the last.
  // For example, 300 = 2·128 + 44 gives 0x82 0x2C, and 2^64−1 needs ten bytes.
  struct {
    std::uint64_t value;
    std::string encoded;
  } const cases[] = {
      {0, bytes({0x00})},
      {20, bytes({0x14})},
      {127, bytes({0x7F})},
      {128, bytes({0x81, 0x00})},
      {255, bytes({0x81, 0x7F})},
      {300, bytes({0x82, 0x2C})},
      {16383, bytes({0xFF, 0x7F})},
      {16384, bytes({0x81, 0x80, 0x00})},
      {1048576, bytes({0xC0, 0x80, 0x00})},
      {4294967295u, bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
      {4294967296ull, bytes({0x90, 0x80, 0x80, 0x80, 0x00})},
      {1ull << 63, bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
      {~0ull, bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const auto& c : cases) {
    unsigned char buf[10];
    const unsigned n = store_num(c.value, buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), c.encoded) << c.value;
    // back starts non-zero, so a decoder that left it untouched would fail the check.
    std::uint64_t back = 1;
    EXPECT_EQ(expand_num(back, reinterpret_cast<const unsigned char*>(c.encoded.data()), c.encoded.size()), n);
    EXPECT_EQ(back, c.value);
  }
}

TEST(KarNumbers, DecodingStopsAtTheLastByteAndRefusesACutNumber) {
  const std::string three = bytes({0x81, 0x00, 0x7F});
  std::uint64_t value = 0;
  // Only the first number is read: two bytes, leaving 0x7F unread.
  EXPECT_EQ(expand_num(value, reinterpret_cast<const unsigned char*>(three.data()), 3), 2u);
  EXPECT_EQ(value, 128u);
  // Empty input consumes nothing and sets the value to zero.
  EXPECT_EQ(expand_num(value, nullptr, 0), 0u);
  EXPECT_EQ(value, 0u);
  try {
    // 0x81 promises another byte, so a single byte alone trips the bounds assertion.
    expand_num(value, reinterpret_cast<const unsigned char*>(three.data()), 1);
    FAIL() << "a cut number was decoded";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "assertion failed: p < e");
  }
}

TEST(KarFormat, EmptyArchiveIsTheFrameAndTheDigestOfNothing) {
  kst_testing::temp_dir_t dir;
  {
    runtime::kstar::ar_t ar(dir / "empty", false);
    ASSERT_TRUE(ar.create());
  }
  const std::string image = kst_testing::read_file(dir / "empty.kar");
  // The 62 bytes are the 20-byte frame header, the control record (one length byte, one type byte
  // and a 20-byte digest of no headers) and the 20-byte trailer.
  EXPECT_EQ(image.size(), 62u);
  EXPECT_EQ(image, archive(""));
}

// Two files with the same three bytes, stored raw: the second is a back reference.
TEST(KarFormat, WorkedExampleIsByteExact) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "a", "abc");
  kst_testing::write_file(dir / "b", "abc");
  {
    cwd_guard cwd(dir.path());
    runtime::kstar::ar_t ar("example.kar", false);
    ASSERT_TRUE(ar.create());
    EXPECT_EQ(ar.add_file("a", 3, 9, false, true, false, false, false, nullptr), 100u);
    EXPECT_EQ(ar.add_file("b", 3, 9, false, true, false, false, false, nullptr), 0u);
  }
  // Each file starts with a header record (flags 1, size 3, name) and a type-5 record. a then has
  // its data and digest. b instead has a type-4 record holding 0x19 = 25, the offset just past the
  // 20-byte frame and a's 5-byte header. The total is 105 bytes.
  const std::string expected = frame_header() + bytes({0x03, 0x01, 0x01, 0x03, 'a'}) + bytes({0x01, 0x05, 0x00}) +
                               bytes({0x03, 0x02, 'a', 'b', 'c'}) + bytes({0x14, 0x03}) + sha1("abc") +
                               bytes({0x03, 0x01, 0x01, 0x03, 'b'}) + bytes({0x01, 0x04, 0x19}) + bytes({0x14, 0x00}) +
                               sha1(bytes({0x01, 0x03, 'a', 0x01, 0x03, 'b'})) + frame_trailer();
  const std::string image = kst_testing::read_file(dir / "example.kar");
  EXPECT_EQ(image.size(), 105u);
  EXPECT_EQ(image, expected);

  const auto entries = list(dir / "example.kar", true);
  ASSERT_EQ(entries.size(), 2u);
  // Both entries report position 25, because b points back to a's bytes.
  EXPECT_EQ(entries[0].pos, 25u);
  EXPECT_EQ(entries[1].pos, 25u);
}

}  // namespace
