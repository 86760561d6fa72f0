/*
 * Tests the brotli_t wrapper in its whole-string and streaming forms. The tests cover round trips,
 * the exact-size rule on expansion, restarting each direction, error codes for garbage, traced
 * allocation, and exchange with the external brotli command-line tool both ways. stream_compress
 * produces a stream through the incremental API, and its output is expanded with the whole-string
 * or pointer-based expand.
 */
#include "runtime/codecs/brotli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "runtime/init/tunables.h"

namespace {

using runtime::brotli_t;

// Drives the streaming encoder over the whole input in small steps.
std::string stream_compress(brotli_t& b, const std::string& in) {
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  uint8_t area[777];
  // Each pass refills a fixed 777-byte buffer and appends the written part (sizeof area -
  // avail_out), so large output takes many passes. The loop asks for process while input remains
  // and finish once it is used up, and it stops only when the encoder reports the stream finished.
  while (!b.compress_finished()) {
    uint8_t* next_out = area;
    size_t avail_out = sizeof area;
    EXPECT_TRUE(b.compress(avail_in > 0 ? brotli_t::process : brotli_t::finish, &avail_in, &next_in, &avail_out,
                           &next_out));
    out.append(reinterpret_cast<const char*>(area), sizeof area - avail_out);
  }
  return out;
}

TEST(Brotli, WholeStringsRoundTrip) {
  brotli_t b;
  std::string packed;
  // Even empty input yields a non-empty stream.
  ASSERT_TRUE(b.compress("", packed));
  EXPECT_FALSE(packed.empty());
  std::string back = "x";
  // Expanding with size 0 turns "x" into "", so expand overwrites its output instead of appending.
  EXPECT_TRUE(b.expand(packed, 0, back));
  EXPECT_EQ(back, "");

  const std::string plain = codec_test::sample_data(500000, 59);
  ASSERT_TRUE(b.compress(plain, packed));
  // sample_data(500000, 59) must pack to under half its size.
  EXPECT_LT(packed.size(), plain.size() / 2);
  EXPECT_TRUE(b.expand(packed, static_cast<uint32_t>(plain.size()), back));
  EXPECT_TRUE(back == plain);
  // The expected size must be exact.
  EXPECT_FALSE(b.expand(packed, static_cast<uint32_t>(plain.size() + 1), back));
  // The failed expansion still leaves back sized to the requested length, plain.size() + 1.
  EXPECT_EQ(back.size(), plain.size() + 1);
  EXPECT_FALSE(b.expand(packed, static_cast<uint32_t>(plain.size() - 1), back));
  // A stream cut in half fails even with the right size.
  EXPECT_FALSE(b.expand(packed.substr(0, packed.size() / 2), static_cast<uint32_t>(plain.size()), back));
}

TEST(Brotli, StreamsAndRestarts) {
  brotli_t b(5, true);
  EXPECT_FALSE(b.compress_finished());
  // A fresh instance reports error code 0.
  EXPECT_EQ(b.expand_error_code(), 0);
  b.size_hint((uint64_t{1} << 32) + 5);  // taken as 4294967295

  const std::string plain = codec_test::sample_data(100000, 61);
  const std::string packed = stream_compress(b, plain);
  EXPECT_TRUE(b.compress_finished());
  // A restarted encoder starts a new stream (without the size hint given to the old one).
  b.compress_restart();
  EXPECT_FALSE(b.compress_finished());
  std::string again;
  // Both streams, before and after the restart, must expand to the same plain text.
  EXPECT_TRUE(b.expand(stream_compress(b, plain), static_cast<uint32_t>(plain.size()), again));
  EXPECT_TRUE(again == plain);

  std::string back(plain.size(), '\0');
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  size_t avail_in = packed.size();
  uint8_t* next_out = reinterpret_cast<uint8_t*>(back.data());
  size_t avail_out = back.size();
  // The pointer form fills a buffer of exactly plain.size(), and avail_out reaching 0 shows it is
  // full. The stream made before the restart is used here.
  EXPECT_TRUE(b.expand(&avail_in, &next_in, &avail_out, &next_out));
  EXPECT_EQ(avail_out, 0u);
  EXPECT_TRUE(back == plain);

  // Garbage is reported by the result and the error code.
  b.expand_restart();
  const std::string junk = "this is not a brotli stream at all";
  next_in = reinterpret_cast<const uint8_t*>(junk.data());
  avail_in = junk.size();
  next_out = reinterpret_cast<uint8_t*>(back.data());
  avail_out = back.size();
  EXPECT_FALSE(b.expand(&avail_in, &next_in, &avail_out, &next_out));
  // Garbage gives a negative code, whose text differs from the one for 0.
  EXPECT_LT(b.expand_error_code(), 0);
  EXPECT_STRNE(brotli_t::expand_error_text(b.expand_error_code()), "NO_ERROR");
  EXPECT_STREQ(brotli_t::expand_error_text(0), "NO_ERROR");
  // version() shifted right by 24 bits must equal 1.
  EXPECT_EQ(brotli_t::version() >> 24, 1u);
}

TEST(Brotli, TracedAllocationKeepsInstancesWorking) {
  // The flag is on only while b is built, so this checks that an instance made under traced
  // allocation keeps working after the flag is cleared, without leaving the flag set for other
  // tests.
  runtime::brotli::MEMORY_DEBUG = true;
  brotli_t b;
  runtime::brotli::MEMORY_DEBUG = false;
  const std::string plain = codec_test::sample_data(100000, 103);
  std::string back;
  EXPECT_TRUE(b.expand(stream_compress(b, plain), static_cast<uint32_t>(plain.size()), back));
  EXPECT_TRUE(back == plain);
}

TEST(Brotli, TheBrotliToolReadsWhatWeWriteAndBack) {
  codec_test::scratch_dir dir;
  const std::string plain = codec_test::sample_data(300000, 67);
  brotli_t b;
  std::string whole;
  ASSERT_TRUE(b.compress(plain, whole));
  codec_test::write_file(dir / "whole.br", whole);
  // "brotli -dc" writes the decoded file to standard output, so both the whole-string and the
  // streamed output must decode to plain.
  EXPECT_TRUE(codec_test::tool_output(dir, {"brotli", "-dc", dir / "whole.br"}) == plain);
  codec_test::write_file(dir / "stream.br", stream_compress(b, plain));
  EXPECT_TRUE(codec_test::tool_output(dir, {"brotli", "-dc", dir / "stream.br"}) == plain);

  codec_test::write_file(dir / "plain", plain);
  // The tool's own stream at quality 9 must expand here with the exact size.
  const std::string theirs = codec_test::tool_output(dir, {"brotli", "-c", "-q", "9", dir / "plain"});
  std::string back;
  EXPECT_TRUE(b.expand(theirs, static_cast<uint32_t>(plain.size()), back));
  EXPECT_TRUE(back == plain);
}

}  // namespace
