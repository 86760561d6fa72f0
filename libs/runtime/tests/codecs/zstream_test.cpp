/*
 * Tests the zlib wrapper z_stream_t against zlib itself. Its static check turns zlib result codes
 * into exceptions with readable texts and stream positions, error gives fixed texts for codes, and
 * unpack inflates a whole buffer. The holder object drives deflate and inflate directly. Reference
 * streams come from zlib's own compress2 and from the gzip program, so unpack is checked against
 * producers outside the wrapper. The global MEMORY_DEBUG flag is switched on around a single call
 * only.
 */
#include "runtime/codecs/zstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "codec_test_util.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/init/tunables.h"

namespace {

using namespace exceptions_namespace;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs fn and returns the message of the Kind exception it throws. Any other std::exception yields
// a text prefixed with "wrong kind: ", so EXPECT_EQ fails with a readable value instead of the
// exception escaping. A normal return yields "(no error)".
template <class Kind>
std::string raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const typename Kind::shell& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "(no error)";
}

// compressBound gives the worst-case output size. compress2 writes the real length back through
// size, and the buffer is trimmed to it. The result is a zlib stream at level 9, with its header
// and Adler-32 trailer.
std::string zlib_packed(const std::string& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                      static_cast<uLong>(plain.size()), 9),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(ZStream, CheckTurnsResultsIntoTexts) {
  using runtime::z_stream_t;
  // Z_OK returns without throwing, whatever the message and counters are.
  EXPECT_NO_THROW(z_stream_t::check(Z_OK, "inflate", "ignored", 10, 4));

  // code is the zlib result and message is the stream's text or null. total and avail are the
  // counters check turns into a position.
  struct text_case {
    int code;
    const char* message;
    uint32_t total, avail;
    std::string text;
  };
  // The position is total minus avail: 10 - 4 gives #6, 3 - 1 gives #2 and 5 - 5 gives #0. With
  // total 0 and avail 1 the position part is left out. A non-null message goes inside the
  // parentheses ahead of the position, and an unknown code such as 7 is printed by number.
  const std::vector<text_case> stream_errors = {
      {Z_DATA_ERROR, nullptr, 10, 4, "inflate data stream error (position #6)"},
      {Z_DATA_ERROR, "invalid stored block lengths", 10, 4,
       "inflate data stream error (invalid stored block lengths, position #6)"},
      {Z_DATA_ERROR, nullptr, 0, 1, "inflate data stream error"},
      {Z_DATA_ERROR, "bad", 0, 1, "inflate data stream error (bad)"},
      {Z_STREAM_END, nullptr, 5, 5, "inflate stream end (position #0)"},
      {Z_NEED_DICT, nullptr, 0, 1, "inflate stream needs dictionary"},
      {Z_STREAM_ERROR, nullptr, 0, 1, "inflate stream state is inconsistent"},
      {7, nullptr, 10, 4, "unknown inflate init return code 7 (position #6)"},
  };
  // Each stream-data code must raise zstream_error_exception with exactly the listed text.
  for (const text_case& c : stream_errors)
    EXPECT_EQ(raised<zstream_error_exception>([&] { z_stream_t::check(c.code, "inflate", c.message, c.total, c.avail); }),
              c.text);

  // Memory and buffer errors belong to the compress_exception kind instead, and the operation name
  // is placed into the text.
  EXPECT_EQ(raised<compress_exception>([] { z_stream_t::check(Z_MEM_ERROR, "deflate", nullptr, 0, 1); }),
            "no enough memory for deflate init");
  EXPECT_EQ(raised<compress_exception>([] { z_stream_t::check(Z_BUF_ERROR, "inflate", nullptr, 3, 1); }),
            "no inflate progress is possible (position #2)");
  // A library version mismatch is raised as the BUG kind.
  EXPECT_EQ(raised<BUG_exception>([] { z_stream_t::check(Z_VERSION_ERROR, "inflate", nullptr, 0, 1); }),
            "inflate invalid library version");
  // The Z_ERRNO text includes a description of the current errno, so errno is set first and only
  // the fixed prefix is compared.
  errno = ENOSPC;
  EXPECT_THAT(raised<compress_exception>([] { z_stream_t::check(Z_ERRNO, "deflate", "write", 0, 1); }),
              StartsWith("deflate filesystem error (write), "));
  // Both families stand under the I/O error kind.
  EXPECT_THROW(z_stream_t::check(Z_DATA_ERROR, "inflate", nullptr, 0, 0), io_error_exception::shell);
  EXPECT_THROW(z_stream_t::check(Z_MEM_ERROR, "inflate", nullptr, 0, 0), io_error_exception::shell);
}

TEST(ZStream, ErrorTexts) {
  using runtime::z_stream_t;
  // Each text is a fixed phrase followed by the numeric code. An unrecognised code such as 42
  // still shows its number.
  EXPECT_EQ(z_stream_t::error(0), "No error (zlib error code 0)");
  EXPECT_EQ(z_stream_t::error(Z_DATA_ERROR), "Corrupted data stream (zlib error code -3)");
  EXPECT_EQ(z_stream_t::error(Z_BUF_ERROR), "No buffer to do any output (zlib error code -5)");
  EXPECT_EQ(z_stream_t::error(42), "unknown error (zlib error code 42)");
  // For Z_ERRNO the text depends on errno, so only its start is checked.
  EXPECT_THAT(z_stream_t::error(Z_ERRNO), StartsWith("System error ("));
  // version reports the zlib linked at run time, not the header's version.
  EXPECT_STREQ(z_stream_t::version(), zlibVersion());
}

TEST(ZStream, UnpackInflatesWholeBuffers) {
  using runtime::z_stream_t;
  // An empty buffer yields an empty string without any zlib header.
  EXPECT_EQ(z_stream_t::unpack(runtime::lstr_t()), "");
  const std::string plain = codec_test::sample_data(1 << 20, 43);  // more than one output area
  const std::string packed = zlib_packed(plain);
  EXPECT_EQ(z_stream_t::unpack(packed), plain);
  // Bytes after the end of the zlib stream are ignored, so unpack stops at the stream end rather
  // than requiring all input to be used.
  EXPECT_EQ(z_stream_t::unpack(packed + "trailing"), plain);
  // A compressed empty input is a real, non-empty stream, and it must also unpack to an empty
  // string.
  EXPECT_EQ(z_stream_t::unpack(zlib_packed("")), "");
}

TEST(ZStream, UnpackRefusesDamagedAndTruncatedBuffers) {
  using runtime::z_stream_t;
  const std::string plain = codec_test::sample_data(100000, 47);
  const std::string packed = zlib_packed(plain);

  // A cut stream is an error, never a short result.
  for (size_t cut : {size_t{1}, size_t{2}, packed.size() / 2, packed.size() - 1})
    EXPECT_THAT(raised<zstream_error_exception>([&] { z_stream_t::unpack(packed.substr(0, cut)); }),
                StartsWith("inflate data stream error (unexpected end of stream, position #"))
        << cut;

  // A gzip buffer is not a zlib buffer.
  codec_test::scratch_dir dir;
  // The plain text goes through the gzip program. Its output begins with a gzip header, which
  // fails zlib's header check at position 2, right after the two header bytes.
  codec_test::write_file(dir / "plain", plain);
  const std::string gz = codec_test::tool_output(dir, {"gzip", "-c", dir / "plain"});
  EXPECT_EQ(raised<zstream_error_exception>([&] { z_stream_t::unpack(gz); }),
            "inflate data stream error (incorrect header check, position #2)");

  // Flipping a byte of the trailer leaves the compressed data decodable. The failure is therefore
  // the final checksum comparison, reported at a position equal to the whole input length.
  std::string damaged = packed;
  damaged[packed.size() - 2] = static_cast<char>(damaged[packed.size() - 2] ^ 0xFF);  // the Adler-32 trailer
  EXPECT_EQ(raised<zstream_error_exception>([&] { z_stream_t::unpack(damaged); }),
            "inflate data stream error (incorrect data check, position #" + std::to_string(packed.size()) + ")");
}

TEST(ZStream, TracedAllocationKeepsStreamsWorking) {
  // MEMORY_DEBUG is a global flag, so it is set around the one unpack call only and cleared before
  // the result is checked.
  runtime::zlib::MEMORY_DEBUG = true;
  const std::string plain = codec_test::sample_data(200000, 101);
  const std::string back = runtime::z_stream_t::unpack(zlib_packed(plain));
  runtime::zlib::MEMORY_DEBUG = false;
  // EXPECT_TRUE is used so that a mismatch does not print two 200000-byte strings.
  EXPECT_TRUE(back == plain);
}

TEST(ZStream, StreamsDeflateAndInflateThroughTheHolder) {
  using runtime::z_stream_t;
  const std::string plain = codec_test::sample_data(300000, 53);
  // The output buffer has 1024 bytes more than the input, so a single Z_FINISH call can complete
  // even when the data hardly compresses.
  std::string packed(plain.size() + 1024, '\0');
  {
    // true builds a deflate holder and false an inflate one; the holder records the operation
    // name.
    z_stream_t d(true);
    EXPECT_STREQ(d.operation, "deflate");
    d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    d.avail_in = static_cast<uInt>(plain.size());
    d.next_out = reinterpret_cast<Bytef*>(packed.data());
    d.avail_out = static_cast<uInt>(packed.size());
    // With all input and room for all output, one Z_FINISH call must return Z_STREAM_END. ASSERT
    // stops the test before resizing by an unfinished total_out.
    ASSERT_EQ(z_stream_t::deflate(&d, Z_FINISH), Z_STREAM_END);
    // Both values start non-zero, so the test sees that deflatePending overwrites them with 0.
    unsigned pending = 1;
    int bits = 1;
    EXPECT_EQ(z_stream_t::deflatePending(&d, &pending, &bits), Z_OK);
    EXPECT_EQ(pending, 0u);
    // total_out is the number of bytes deflate produced, so this cuts off the unused headroom.
    packed.resize(d.total_out);
  }
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78u);  // the zlib container
  // The holder's output must round-trip through unpack.
  EXPECT_EQ(z_stream_t::unpack(packed), plain);

  // The output buffer is exactly the plain size. Z_STREAM_END then shows that the whole stream fit
  // and ended where expected.
  z_stream_t i(false);
  std::string back(plain.size(), '\0');
  i.next_in = reinterpret_cast<Bytef*>(packed.data());
  i.avail_in = static_cast<uInt>(packed.size());
  i.next_out = reinterpret_cast<Bytef*>(back.data());
  i.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(z_stream_t::inflate(&i, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(back, plain);
}

}  // namespace
