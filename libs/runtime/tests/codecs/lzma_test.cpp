/*
 * Tests the LZMA codec in its buffer, in-place, file-to-file and file-to-string forms: round
 * trips, the exact header, prefix bytes, error texts and how each form wraps them, bounds on
 * output and on the dictionary, and exchange with the xz tool both ways. The helpers packed and
 * unpacked call the buffer forms with -1, which writes and expects no prefix byte. failure turns a
 * compress_exception into its text so tests can compare messages. set_size rewrites the header's
 * 8-byte size field. Each test that touches files makes them in a scratch_dir, which is removed
 * when the test ends.
 */
#include "runtime/codecs/lzma.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec_test_util.h"
#include "codecs/lzma_internal.h"
#include "runtime/exceptions/kinds.h"

namespace {

using codec_test::read_file;
using codec_test::scratch_dir;
using codec_test::write_file;
using ::testing::HasSubstr;
using compress_error = exceptions_namespace::compress_exception::shell;

// With -1 no prefix byte is written, so the 13-byte header starts at offset 0. The header, size
// and dictionary tests depend on that offset.
std::string packed(const std::string& plain) {
  std::string out;
  runtime::lzma::pack(plain.data(), static_cast<uint32_t>(plain.size()), out, -1);
  return out;
}

// The stream must start with the header itself, with no prefix byte. On a bad stream this throws
// compress_error, which failure catches.
std::string unpacked(const std::string& stream) {
  std::string out;
  runtime::lzma::unpack(stream.data(), static_cast<uint32_t>(stream.size()), out, -1);
  return out;
}

// The text of the compress_exception that `fn` raises.
template <class Fn>
std::string failure(Fn&& fn) {
  // Any exception of another type passes through and fails the test on its own. A call that should
  // have thrown returns "(no error)", so it shows up as a message mismatch.
  try {
    fn();
  } catch (const compress_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Writes the size little-endian into bytes 5..12, just after the 5 property bytes. For example,
// 100 gives byte 5 = 100 and bytes 6..12 = 0. The stream must already hold at least 13 bytes.
void set_size(std::string& stream, uint64_t size) {
  for (int i = 0; i < 8; ++i) stream[5 + i] = static_cast<char>(size >> (8 * i));
}

TEST(Lzma, HeaderCarriesSdkDefaultsAndKnownSize) {
  const std::string plain = codec_test::sample_data(100000);
  const std::string s = packed(plain);
  ASSERT_GT(s.size(), 13u);
  // Pins all 13 header bytes, so any change in the encoder's properties or in how it writes the
  // known size fails here.
  EXPECT_EQ(s.substr(0, 13), std::string("\x5D\x00\x00\x00\x01\xA0\x86\x01\x00\x00\x00\x00\x00", 13));
  EXPECT_EQ(unpacked(s), plain);
}

TEST(Lzma, PackAndUnpackAppendWithPrefix) {
  const std::string plain = codec_test::sample_data(5000, 7);
  std::string out = "head";
  // The returned total counts the whole of out: the 4 bytes of "head", the prefix byte 0x42 and
  // the stream.
  const unsigned total = runtime::lzma::pack(plain.data(), static_cast<uint32_t>(plain.size()), out, 0x42);
  EXPECT_EQ(total, out.size());
  EXPECT_EQ(out.substr(0, 5), "head\x42");

  std::string back = "old";
  // Reading starts past "head" and the prefix byte. Unpack returns 0 on success and appends the
  // prefix byte 7 after "old", ahead of the data.
  EXPECT_EQ(runtime::lzma::unpack(out.data() + 5, static_cast<uint32_t>(out.size() - 5), back, 7), 0u);
  EXPECT_EQ(back, "old\x07" + plain);
}

TEST(Lzma, EmptyDataAndBareHeader) {
  const std::string s = packed("");
  EXPECT_EQ(s.substr(5, 8), std::string(8, '\0'));
  EXPECT_EQ(unpacked(s), "");
  // Exactly a header announcing nothing is enough; one byte less is not.
  EXPECT_EQ(unpacked(s.substr(0, 13)), "");
  // The count in parentheses is the number of input bytes the decoder was given.
  EXPECT_EQ(failure([&] { unpacked(s.substr(0, 12)); }),
            "unable to get decompressed data size, not enough data for header (12)");
}

TEST(Lzma, InPlaceFormsSkipPrefixAndWrapErrors) {
  const std::string plain = codec_test::sample_data(3000, 3);
  std::string data = plain;
  // The in-place form gives the same bytes as packed, so it also writes no prefix byte.
  runtime::lzma::compress(data);
  EXPECT_EQ(data, packed(plain));
  // A leading zero byte is taken as a prefix and skipped, so the prefixed string still decodes.
  data.insert(0, 1, '\0');
  runtime::lzma::decompress(data);
  EXPECT_EQ(data, plain);

  std::string empty;
  // The in-place form puts "unable to decompress data because of" in front of the inner message.
  EXPECT_EQ(failure([&] { runtime::lzma::decompress(empty); }),
            "unable to decompress data because of unable to get decompressed data size, not enough data for header (0)");
  // A failed call leaves the string as it was.
  std::string bad = packed(plain).substr(0, 40);
  // Kept so the test can check that a failed call leaves the string as it was.
  const std::string before = bad;
  EXPECT_THAT(failure([&] { runtime::lzma::decompress(bad); }), HasSubstr("unable to decompress data because of "));
  EXPECT_EQ(bad, before);
}

TEST(Lzma, TrailingBytesAreIgnored) {
  const std::string plain = codec_test::sample_data(2000, 5);
  // Decoding stops at the size the header announces, so bytes after the stream are never read as
  // data.
  EXPECT_EQ(unpacked(packed(plain) + "garbage after the stream"), plain);
}

TEST(Lzma, BadStreamsFailClearly) {
  const std::string plain = codec_test::sample_data(200000, 9);
  const std::string good = packed(plain);

  // Cut short: the decoder runs dry before the announced size.
  EXPECT_THAT(failure([&] { unpacked(good.substr(0, good.size() / 2)); }),
              ::testing::MatchesRegex("no data decompressed though some compressed data left \\([0-9]+ bytes\\)"));

  // Damaged data.
  std::string damaged = good;
  // Flips 60 bytes well inside the stream. Where the decoder notices the damage depends on those
  // bytes, so either message is accepted.
  for (size_t i = 200; i < 260; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  EXPECT_THAT(failure([&] { unpacked(damaged); }), ::testing::AnyOf(HasSubstr("unable to decompress buffer (lzma error: 1)"),
                                                                    HasSubstr("no data decompressed")));

  // Properties out of range.
  std::string props = good;
  props[0] = static_cast<char>(225);
  EXPECT_EQ(failure([&] { unpacked(props); }), "unable to set LZMA decompression properties");
}

TEST(Lzma, HugeAnnouncedSizeIsAnErrorWithoutAHugeAllocation) {
  std::string s = packed("a few bytes of data");
  // The announced size is far beyond what the stream holds, so the decoder runs dry. The output's
  // capacity staying under 16 MiB shows the announced size is not reserved up front.
  set_size(s, 0xFFFFFFF0u);
  std::string out;
  EXPECT_THAT(failure([&] { runtime::lzma::unpack(s.data(), static_cast<uint32_t>(s.size()), out, -1); }),
              HasSubstr("no data decompressed though some compressed data left"));
  EXPECT_LT(out.capacity(), size_t{16} << 20);

  // A dictionary size far beyond the data does not matter either.
  std::string dict = packed("abcabcabc");
  // Bytes 1..4 hold the dictionary size. Set to their largest value here, decoding still works
  // because a known size bounds the dictionary (see DictionaryOfAStreamOfUnknownSizeIsBounded).
  for (int i = 1; i < 5; ++i) dict[i] = '\xFF';
  EXPECT_EQ(unpacked(dict), "abcabcabc");

  scratch_dir dir;
  write_file(dir / "huge.lzma", s);
  // The file forms give a different message here than the buffer form. The output file exists, but
  // its allocated blocks (512 bytes each) stay under 16 MiB, so it is not preallocated to the
  // announced size.
  EXPECT_THAT(failure([&] { runtime::lzma::unpack((dir / "huge.lzma").c_str(), (dir / "out").c_str(), nullptr, nullptr, 0644); }),
              HasSubstr("no more data to feed stream"));
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "out").c_str(), &sb), 0);
  EXPECT_LT(sb.st_blocks * 512, 16 << 20);
  std::string text;
  EXPECT_THAT(failure([&] { runtime::lzma::unpack((dir / "huge.lzma").c_str(), text); }),
              HasSubstr("no more data to feed stream"));
}

// Data from outside with a bound on what they may unpack to: an announced size beyond it fails
// before any decoding, a stream of unknown size as soon as it passes it (the most it may give
// is still taken), and what a bound reserved goes back when the data are small.
TEST(Lzma, BoundedDecompressStopsAtTheBound) {
  scratch_dir dir;
  const std::string plain = codec_test::sample_data(1000, 3);
  std::string within = packed(plain);
  // The second argument is the largest output allowed. Here 1000 equals the plain size, so the
  // call passes, and the capacity check shows the reservation is given back.
  runtime::lzma::decompress(within, 1000);
  EXPECT_EQ(within, plain);
  EXPECT_LT(within.capacity(), size_t{2} << 20);
  const std::string announced = packed(plain);
  std::string refused = announced;
  // The bound 999 is one byte below the announced 1000, so the call fails before any decoding and
  // the string is unchanged.
  EXPECT_EQ(failure([&] { runtime::lzma::decompress(refused, 999); }),
            "unable to decompress data because of unable to decompress buffer (decompressed data exceeds 999 bytes)");
  EXPECT_EQ(refused, announced);

  // xz writes streams of unknown size, which end with an end marker.
  write_file(dir / "zeros", std::string(size_t{1} << 20, '\0'));
  // -k keeps the input file and -f overwrites a zeros.lzma left from before. One MiB of zeros
  // packs to a small stream that grows greatly when unpacked.
  ASSERT_EQ(codec_test::run_tool({"xz", "--format=lzma", "-k", "-f", dir / "zeros"}), 0);
  const std::string bomb = read_file(dir / "zeros.lzma");
  ASSERT_EQ(bomb.substr(5, 8), std::string(8, '\xFF'));
  std::string exact = bomb;
  // A bound exactly equal to the output is accepted: the most the stream may give is still taken.
  runtime::lzma::decompress(exact, 1u << 20);
  EXPECT_EQ(exact, std::string(size_t{1} << 20, '\0'));
  for (const uint32_t bound : {(1u << 20) - 1, 65536u}) {
    std::string cut = bomb;
    // One byte short and 64 KiB both fail as soon as the output passes the bound, and the string
    // is left unchanged.
    EXPECT_THAT(failure([&] { runtime::lzma::decompress(cut, bound); }),
                HasSubstr("(decompressed data exceeds " + std::to_string(bound) + " bytes)"));
    EXPECT_EQ(cut, bomb);
  }

  // The file form, which keeps only the digest and size when it has no target.
  std::string md5;
  uint32_t size = 0;
  // A null target keeps only the digest and the size. The last argument is the bound.
  runtime::lzma::unpack((dir / "zeros.lzma").c_str(), nullptr, &md5, &size, 0, 1u << 20);
  EXPECT_EQ(size, 1u << 20);
  EXPECT_THAT(failure([&] { runtime::lzma::unpack((dir / "zeros.lzma").c_str(), nullptr, &md5, &size, 0, 65536); }),
              HasSubstr("(decompressed data exceeds 65536 bytes)"));
  write_file(dir / "announced.lzma", announced);
  EXPECT_THAT(failure([&] {
                // An announced size beyond the bound is refused in the file form as well.
                runtime::lzma::unpack((dir / "announced.lzma").c_str(), (dir / "out").c_str(), nullptr, nullptr, 0644,
                                      999);
              }),
              HasSubstr("(decompressed data exceeds 999 bytes)"));
}

TEST(Lzma, DictionaryOfAStreamOfUnknownSizeIsBounded) {
  scratch_dir dir;
  const std::string plain = codec_test::sample_data(200000, 5);
  write_file(dir / "plain", plain);
  ASSERT_EQ(codec_test::run_tool({"xz", "--format=lzma", "-9", "-k", "-f", dir / "plain"}), 0);
  std::string s = read_file(dir / "plain.lzma");
  // For a stream of unknown size, decoder_dictionary reads the header and caps the dictionary at
  // 64 MiB.
  EXPECT_EQ(runtime::lzma::detail::decoder_dictionary(reinterpret_cast<const unsigned char*>(s.data())), 64u << 20)
      << "xz -9 writes the largest dictionary a stream of unknown size gets";
  // Setting the dictionary field to its largest value still gives the 64 MiB cap.
  for (int i = 1; i < 5; ++i) s[i] = '\xFF';
  EXPECT_EQ(runtime::lzma::detail::decoder_dictionary(reinterpret_cast<const unsigned char*>(s.data())), 64u << 20);
  EXPECT_EQ(unpacked(s), plain);
  set_size(s, 100);
  EXPECT_EQ(runtime::lzma::detail::decoder_dictionary(reinterpret_cast<const unsigned char*>(s.data())), 4096u)
      << "a known size bounds it, down to the decoder's least";
}

TEST(Lzma, EndMarkerBeforeAnnouncedSizeFailsInEveryForm) {
  scratch_dir dir;
  const std::string plain = codec_test::sample_data(10000, 11);
  write_file(dir / "plain", plain);
  ASSERT_EQ(codec_test::run_tool({"xz", "--format=lzma", "-k", "-f", dir / "plain"}), 0);
  std::string s = read_file(dir / "plain.lzma");
  // Announces 100 bytes more than the stream's end marker will produce. All three forms must
  // report those 100 bytes.
  set_size(s, plain.size() + 100);
  write_file(dir / "short.lzma", s);

  const char* expected = "no data decompressed though some compressed data left (100 bytes)";
  EXPECT_EQ(failure([&] { unpacked(s); }), expected);
  EXPECT_THAT(failure([&] { runtime::lzma::unpack((dir / "short.lzma").c_str(), (dir / "out").c_str(), nullptr, nullptr, 0644); }),
              HasSubstr(expected));
  std::string text;
  EXPECT_THAT(failure([&] { runtime::lzma::unpack((dir / "short.lzma").c_str(), text); }), HasSubstr(expected));
}

TEST(Lzma, XzUnpacksWhatWePack) {
  scratch_dir dir;
  const std::string plain = codec_test::sample_data(1 << 20, 13);
  // pack2file writes the stream to a file. xz must decode it, and the file-to-file pack must give
  // identical bytes.
  runtime::lzma::pack2file(plain.data(), static_cast<uint32_t>(plain.size()), (dir / "a.lzma").c_str());
  EXPECT_EQ(codec_test::tool_output(dir, {"xz", "--format=lzma", "-dc", dir / "a.lzma"}), plain);

  write_file(dir / "src", plain);
  runtime::lzma::pack((dir / "src").c_str(), (dir / "b.lzma").c_str());
  EXPECT_EQ(read_file(dir / "b.lzma"), read_file(dir / "a.lzma"));
}

TEST(Lzma, FilePackOfFourGibibytesOrMoreIsRefused) {
  scratch_dir dir;
  // The header's size field has 32 bits: a larger file is refused, not wrapped (the stream
  // form is compared with the buffer form in XzUnpacksWhatWePack).
  const int fd = ::open((dir / "huge").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // A sparse file of 2^32 + 1 bytes, so the test needs no real 4 GiB of disk. Its size is exactly
  // the number the error text quotes.
  ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 1), 0);
  ::close(fd);
  EXPECT_THAT(failure([&] { runtime::lzma::pack((dir / "huge").c_str(), (dir / "huge.lzma").c_str()); }),
              HasSubstr("because of its size 4294967297 is 4 GiB or more"));
  EXPECT_FALSE(codec_test::exists(dir / "huge.lzma"));
}

TEST(Lzma, WeUnpackWhatXzPacks) {
  scratch_dir dir;
  const std::string plain = codec_test::sample_data(300000, 17);
  write_file(dir / "plain", plain);
  ASSERT_EQ(codec_test::run_tool({"xz", "--format=lzma", "-k", "-f", dir / "plain"}), 0);
  const std::string s = read_file(dir / "plain.lzma");
  ASSERT_EQ(s.substr(5, 8), std::string(8, '\xFF'));  // unknown size, end marker
  EXPECT_EQ(unpacked(s), plain);

  std::string md5;
  uint32_t size = 0;
  // Mode 0600 is passed as the mode of the output file; the digest and the size come back through
  // the pointers.
  runtime::lzma::unpack((dir / "plain.lzma").c_str(), (dir / "out").c_str(), &md5, &size, 0600);
  EXPECT_EQ(read_file(dir / "out"), plain);
  EXPECT_EQ(size, plain.size());
  std::string text;
  runtime::lzma::unpack((dir / "plain.lzma").c_str(), text);
  EXPECT_EQ(text, plain);

  // Cut short, such a stream has no end marker.
  EXPECT_THAT(failure([&] { unpacked(s.substr(0, s.size() / 2)); }), HasSubstr("lzma error: 6"));
}

TEST(Lzma, FileToFileGivesDigestSizeAndMode) {
  scratch_dir dir;
  const std::string plain = codec_test::sample_data(200000, 19);  // several input blocks
  runtime::lzma::pack2file(plain.data(), static_cast<uint32_t>(plain.size()), (dir / "a.lzma").c_str());
  // A leading 0x00 byte is a prefix and is skipped.
  write_file(dir / "b.lzma", std::string(1, '\0') + read_file(dir / "a.lzma") + "tail");

  std::string md5;
  uint32_t size = 0;
  // The digest is checked against md5sum's output line, formatted as the digest, two spaces, the
  // path and a newline.
  runtime::lzma::unpack((dir / "b.lzma").c_str(), (dir / "out").c_str(), &md5, &size, 0640);
  EXPECT_EQ(read_file(dir / "out"), plain);
  EXPECT_EQ(size, plain.size());
  write_file(dir / "plain", plain);
  EXPECT_EQ(md5 + "  " + (dir / "plain") + "\n", codec_test::tool_output(dir, {"md5sum", dir / "plain"}));
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "out").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);

  // Without outputs, and over an existing hard-linked target that must stay untouched.
  write_file(dir / "keep", "linked");
  ASSERT_EQ(::link((dir / "keep").c_str(), (dir / "linked").c_str()), 0);
  // keep must still read "linked" afterwards, so the unpack must replace the name "linked" and not
  // write through the inode it shares with keep.
  runtime::lzma::unpack((dir / "a.lzma").c_str(), (dir / "linked").c_str(), nullptr, nullptr, 0644);
  EXPECT_EQ(read_file(dir / "linked"), plain);
  EXPECT_EQ(read_file(dir / "keep"), "linked");

  std::string text = "old";
  runtime::lzma::unpack((dir / "b.lzma").c_str(), text);
  EXPECT_EQ(text, plain);

  // Without a target: the digest and the size only.
  std::string only_md5;
  uint32_t only_size = 0;
  // The same digest and size as above come back without any file being written.
  runtime::lzma::unpack((dir / "b.lzma").c_str(), nullptr, &only_md5, &only_size, 0644);
  EXPECT_EQ(only_md5, md5);
  EXPECT_EQ(only_size, plain.size());
}

TEST(Lzma, FileErrorsAreWrapped) {
  scratch_dir dir;
  const std::string missing = dir / "missing.lzma";
  // The file name appears in both layers of the wrapped message, and a failed open leaves no
  // output file behind.
  EXPECT_EQ(failure([&] { runtime::lzma::unpack(missing.c_str(), (dir / "out").c_str(), nullptr, nullptr, 0644); }),
            "unable to decompress file \"" + missing + "\" because of unable to decompress file \"" + missing +
                "\" because of file open error");
  EXPECT_FALSE(codec_test::exists(dir / "out"));

  // The buffer form accepts a bare 13-byte header, but the file-to-string form calls it corrupt,
  // with or without a leading zero byte.
  const std::string bare = packed("").substr(0, 13);
  write_file(dir / "13", bare);
  write_file(dir / "14", std::string(1, '\0') + bare);
  for (const char* name : {"13", "14"}) {
    const std::string path = dir / name;
    std::string text;
    EXPECT_EQ(failure([&] { runtime::lzma::unpack(path.c_str(), text); }),
              "unable to decompress file \"" + path + "\" because of unable to decompress file \"" + path +
                  "\" because of file corrupt");
  }

  const std::string plain = codec_test::sample_data(100000, 23);
  const std::string s = packed(plain);
  // Drops the last 100 bytes, so the file reader runs out of input before the announced size.
  write_file(dir / "cut.lzma", s.substr(0, s.size() - 100));
  EXPECT_THAT(failure([&] { runtime::lzma::unpack((dir / "cut.lzma").c_str(), (dir / "out").c_str(), nullptr, nullptr, 0644); }),
              HasSubstr("because of no more data to feed stream"));

  // Pack errors are wrapped the same way: a missing source, and a directory given as the source.
  EXPECT_EQ(failure([&] { runtime::lzma::pack(missing.c_str(), (dir / "x").c_str()); }),
            "unable to compress file \"" + missing + "\" because of unable to compress file \"" + missing +
                "\" because of file not exists");
  EXPECT_THAT(failure([&] { runtime::lzma::pack(dir.path().c_str(), (dir / "x").c_str()); }),
              HasSubstr("because of its a directory"));
}

TEST(Lzma, ErrorsAreCompressExceptionsUnderIoError) {
  std::string out;
  // Zero bytes of input throw, and catching the io_error_exception base type shows that compress
  // errors derive from it. The version string is pinned as well.
  EXPECT_THROW(runtime::lzma::unpack("", 0, out, -1), exceptions_namespace::io_error_exception::shell);
  EXPECT_STREQ(runtime::lzma::version(), "9.22");
}

}  // namespace
