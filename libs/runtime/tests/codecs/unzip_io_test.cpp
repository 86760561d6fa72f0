/*
 * Tests the file functions that runtime::codecs::windowed_file_functions hands to minizip.
 * opened_t opens one stream through that function table, forwards seek, tell, read and error calls
 * to it, and closes the stream when it is destroyed. The first test writes 300017 seeded random
 * bytes. It checks a scripted sequence of seeks and reads, then 2000 random ones, against the
 * bytes held in memory. The second test checks that failed opens leave their errno and that reads
 * of a directory record EISDIR.
 */
#include "codecs/unzip_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>

#include "codec_test_util.h"

namespace {

using codec_test::scratch_dir;
using codec_test::write_file;

// An open archive file read through the functions, closed at the end.
class opened_t {
 public:
  // The open happens in the constructor; when it fails, stream_ stays null, which is_open reports
  // and the destructor checks before closing.
  explicit opened_t(const std::string& path, int mode = ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING)
      : f_(runtime::codecs::windowed_file_functions()), stream_(f_.zopen64_file(f_.opaque, path.c_str(), mode)) {}
  ~opened_t() {
    if (stream_ != nullptr) f_.zclose_file(f_.opaque, stream_);
  }
  // Copies are deleted so that only one object ever closes the stream.
  opened_t(const opened_t&) = delete;
  opened_t& operator=(const opened_t&) = delete;

  bool is_open() const { return stream_ != nullptr; }
  long seek(ZPOS64_T offset, int origin) { return f_.zseek64_file(f_.opaque, stream_, offset, origin); }
  ZPOS64_T tell() { return f_.ztell64_file(f_.opaque, stream_); }
  std::string read(uLong size) {
    std::string out(size, '\0');
    // The string is allocated at full size and then cut to the count the read function returns, so
    // a read that ends at or past the end of the file gives a shorter or empty string.
    out.resize(f_.zread_file(f_.opaque, stream_, out.data(), size));
    return out;
  }
  int error() { return f_.zerror_file(f_.opaque, stream_); }

 private:
  // Declared before stream_ so it is initialized first; the constructor opens stream_ through it.
  zlib_filefunc64_def f_;
  voidpf stream_;
};

TEST(UnzipIo, EveryReadGivesTheBytesAtItsPosition) {
  const scratch_dir dir;
  const std::string path = dir / "data";
  std::string data(300 * 1000 + 17, '\0');
  // A fixed seed keeps the data and the random steps below the same on every run.
  std::mt19937 rng(5);
  for (char& c : data) c = static_cast<char>(rng());
  write_file(path, data);

  opened_t file(path);
  ASSERT_TRUE(file.is_open());
  const std::uint64_t k = 64 * 1024;
  // Reads as minizip makes them: records at the end and data from the start in turn, reads
  // across the edges of windows, back and forth, longer than a window, and past the end.
  const struct {
    int origin;
    std::int64_t offset;
    uLong size;
  } steps[] = {
      {ZLIB_FILEFUNC_SEEK_END, -22, 22},         {ZLIB_FILEFUNC_SEEK_SET, 280000, 46},
      {ZLIB_FILEFUNC_SEEK_SET, 0, 30},           {ZLIB_FILEFUNC_SEEK_CUR, 5, 16384},
      {ZLIB_FILEFUNC_SEEK_SET, 280046, 46},      {ZLIB_FILEFUNC_SEEK_SET, 16419, 60000},
      {ZLIB_FILEFUNC_SEEK_SET, 280092, 46},      {ZLIB_FILEFUNC_SEEK_SET, k - 3, 10},
      {ZLIB_FILEFUNC_SEEK_SET, 2 * k - 1, 2},    {ZLIB_FILEFUNC_SEEK_SET, 100, 200000},
      {ZLIB_FILEFUNC_SEEK_SET, 1, 1},            {ZLIB_FILEFUNC_SEEK_SET, 299990, 100},
      {ZLIB_FILEFUNC_SEEK_SET, 300017, 10},      {ZLIB_FILEFUNC_SEEK_SET, 400000, 10},
      {ZLIB_FILEFUNC_SEEK_SET, 3 * k + 7, 3 * k}, {ZLIB_FILEFUNC_SEEK_CUR, 0, 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("origin " + std::to_string(step.origin) + " offset " + std::to_string(step.offset) + " size " +
                 std::to_string(step.size));
    // A negative offset such as -22 is passed as a wrapped unsigned value. The test expects
    // SEEK_END -22 to land at 299995, so that reading 22 bytes ends exactly at 300017. SEEK_CUR 5
    // after reading 30 bytes from 0 lands at 35.
    ASSERT_EQ(file.seek(static_cast<ZPOS64_T>(step.offset), step.origin), 0);
    const std::uint64_t at = file.tell();
    // substr clips a read that runs past the end: at 299990 with size 100, 27 bytes are expected.
    // Positions at 300017 or beyond expect nothing.
    const std::string expected = at < data.size() ? data.substr(at, step.size) : std::string();
    EXPECT_EQ(file.read(step.size), expected);
    // The position advances by exactly the bytes returned, so a read at 400000 leaves it at
    // 400000.
    EXPECT_EQ(file.tell(), at + expected.size());
  }
  // Many short reads at random places, each checked.
  for (int i = 0; i < 2000; ++i) {
    // Start in [0, size - 1] and length 1 to 20000; reads near the end are clipped by substr on
    // the expected side.
    const std::uint64_t at = rng() % data.size();
    const uLong size = 1 + rng() % 20000;
    ASSERT_EQ(file.seek(at, ZLIB_FILEFUNC_SEEK_SET), 0);
    ASSERT_EQ(file.read(size), data.substr(at, size)) << "at " << at << " size " << size;
  }
  // Reading past the end in the steps above must not leave an error behind.
  EXPECT_EQ(file.error(), 0);
  // 7 is none of the three seek origins, so the seek reports -1.
  EXPECT_EQ(file.seek(0, 7), -1);
}

TEST(UnzipIo, FailuresKeepTheSystemsReason) {
  const scratch_dir dir;
  write_file(dir / "file", "data");

  // errno is cleared before each open so the checked value comes from that open alone.
  errno = 0;
  // A write mode is refused with EINVAL even though the file exists.
  EXPECT_FALSE(opened_t(dir / "file", ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE).is_open());
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(opened_t(dir / "missing").is_open());
  EXPECT_EQ(errno, ENOENT);

  // A directory opens, as it does through stdio, and its reads fail.
  opened_t directory(dir.path());
  ASSERT_TRUE(directory.is_open());
  EXPECT_EQ(directory.read(10), "");
  EXPECT_EQ(directory.error(), EISDIR);
}

}  // namespace
