/*
 * Tests of runtime::file_t, a path with a lazily loaded status record, run in a fresh scratch
 * directory per test. The record is loaded on the first query. It is kept until invalidate() is
 * called, set_stat installs one, or a successful create, remove or move refreshes it. A failed
 * lookup is not kept, so a missing path is asked again on the next query. Failing calls are
 * checked for both errno and the matching win32 last-error value. Seams replace the link call for
 * one test and are put back before any expectation runs.
 */
#include "runtime/fs/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fs/fixture.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/seams.h"
#include "runtime/fs/stat.h"
#include "runtime/security/win_security.h"
#include "win32/last_error.h"

namespace {

using runtime::file_t;
using runtime::lstr_t;
namespace ex = exceptions_namespace;

// FileEntry adds nothing to the scratch fixture; it only gives these tests their own suite name.
class FileEntry : public kst_test::scratch {};

// Queries on a missing path return fixed answers: all-ones for size and device, and zero for
// mtime, mode and nlink. The failed lookup leaves ENOENT and the file-not-found win32 code behind.
TEST_F(FileEntry, MissingPathAnswersAndIsAskedAgain) {
  const file_t f{lstr_t(at("later"))};
  EXPECT_FALSE(f.exists());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_FILE_NOT_FOUND_CODE);
  EXPECT_FALSE(f.is_file());
  EXPECT_FALSE(f.is_dir());
  // All-ones rather than 0 lets a caller tell a missing file from an empty one.
  EXPECT_EQ(f.size(), ~std::uint64_t(0));
  EXPECT_EQ(f.mtime(), 0);
  EXPECT_EQ(f.mode(), 0);
  EXPECT_EQ(f.device(), ~std::uint64_t(0));
  EXPECT_EQ(f.nlink(), 0u);

  // The same object, never invalidated, sees the file once it is written, which shows the failed
  // lookup was not cached.
  put(at("later"), "12345");
  EXPECT_TRUE(f.exists());  // a missing path is never remembered
  EXPECT_TRUE(f.is_file());
  EXPECT_EQ(f.size(), 5u);
  // 0xF000 masks the file-type bits of a POSIX mode, and 0x8000 is the regular-file type.
  EXPECT_EQ(f.mode() & 0xF000, 0x8000);
  EXPECT_GT(f.mtime(), 0);
  EXPECT_EQ(f.nlink(), 1u);
}

// The record loaded by the first size() survives a rewrite: 3 stays 3 after the file grows to 6
// bytes, until invalidate() forces a new lookup.
TEST_F(FileEntry, StatusIsKeptUntilInvalidated) {
  put(at("f"), "abc");
  const file_t f{lstr_t(at("f"))};
  EXPECT_EQ(f.size(), 3u);
  put(at("f"), "abcdef");
  EXPECT_EQ(f.size(), 3u);
  f.invalidate();
  EXPECT_EQ(f.size(), 6u);
}

// Path parts are derived from the text alone. The directory "a\\b/.." takes the backslash as a
// separator and ".." drops "b", giving "a", which is then joined with the name.
TEST_F(FileEntry, NamesComeFromThePath) {
  const file_t f{lstr_t("c.TXT"), lstr_t("a\\b/..")};  // name first, then the directory
  EXPECT_EQ(f.full_path(), "a/c.TXT");
  EXPECT_EQ(f.get_name(), "c.TXT");
  // The extension is the text after the last dot, kept in its original case.
  EXPECT_EQ(f.get_ext(), "TXT");
  EXPECT_EQ(f.get_path(), "a");
  // On a path that is not a symbolic link, here not even an existing one, read_link gives the full
  // path itself.
  EXPECT_EQ(f.read_link(), f.full_path());
  EXPECT_EQ(f.full_path_uni().str(), "a/c.TXT");
  EXPECT_EQ(f.get_name_uni().str(), "c.TXT");
  EXPECT_EQ(f.get_path_uni().str(), "a");
  EXPECT_EQ(f.full_path_as_path().get_ext().str(), "TXT");
  // A name that holds a slash, as "x/name", is placed under the base directory as a whole.
  EXPECT_EQ(file_t(lstr_t("x/name"), lstr_t("base")).full_path(), "base/x/name");
  EXPECT_FALSE(f.is_link(nullptr));
  // The inode of a path that does not exist is the same all-ones answer as size and device.
  EXPECT_EQ(f.inode(), ~std::uint64_t(0));
  EXPECT_EQ(f.resolve_link().full_path(), f.full_path());
}

// Copying carries the cached status record and the status text. Moving leaves the source as an
// empty record whose full_path is "". Swap exchanges the paths.
TEST_F(FileEntry, CopyMoveAndSwapCarryEverything) {
  put(at("f"), "abc");
  file_t a{lstr_t(at("f"))};
  a.set_status("note");
  EXPECT_EQ(a.size(), 3u);
  put(at("f"), "abcdef");
  // The copy is made after the file grew to 6 bytes yet reports 3, because a's loaded record comes
  // along instead of being reloaded.
  const file_t copied(a);
  EXPECT_EQ(copied.size(), 3u);  // the cached record came along
  EXPECT_EQ(copied.get_status(), "note");
  file_t moved(std::move(a));
  EXPECT_EQ(moved.full_path(), at("f"));
  EXPECT_EQ(a.full_path(), "");  // NOLINT(bugprone-use-after-move): a fresh empty record
  file_t other{lstr_t(at("g"))};
  other.swap(moved);
  EXPECT_EQ(other.full_path(), at("f"));
  EXPECT_EQ(moved.full_path(), at("g"));
  // other holds a's old record after the swap, so copy assignment hands moved the 3 bytes loaded
  // before the rewrite.
  moved = other;
  EXPECT_EQ(moved.size(), 3u);
}

// is_executable goes by extension, in any case: .exe, .CMD and .Bat pass, while a shell script
// with mode 0755 does not. A missing .exe is not executable either, so the file must also exist.
TEST_F(FileEntry, ExecutableByExtension) {
  for (const char* name : {"a.exe", "b.CMD", "c.Bat"}) {
    put(at(name), "");
    EXPECT_TRUE(file_t(lstr_t(at(name))).is_executable()) << name;
  }
  put(at("d.sh"), "", 0755);
  EXPECT_FALSE(file_t(lstr_t(at("d.sh"))).is_executable());
  EXPECT_FALSE(file_t(lstr_t(at("missing.exe"))).is_executable());
}

// is_readable and is_writeable probe real access. Cases that rely on read-only permission bits run
// only without root, since those bits do not stop the superuser.
TEST_F(FileEntry, ReadableAndWriteableProbes) {
  put(at("f"), "x");
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  EXPECT_TRUE(file_t(lstr_t(at("f"))).is_readable());
  EXPECT_TRUE(file_t(lstr_t(at("f"))).is_writeable());
  EXPECT_TRUE(file_t(lstr_t(at("d"))).is_readable());
  EXPECT_TRUE(file_t(lstr_t(at("d"))).is_writeable());
  // rmdir fails on a non-empty directory, so its success shows the write probe inside the
  // directory removed its file again.
  EXPECT_EQ(rmdir(at("d").c_str()), 0) << "the probe file was left behind";
  EXPECT_FALSE(file_t(lstr_t(at("none"))).is_readable());
  EXPECT_FALSE(file_t(lstr_t(at("none"))).is_writeable());
  if (geteuid() != 0) {
    put(at("ro"), "x", 0444);
    EXPECT_FALSE(file_t(lstr_t(at("ro"))).is_writeable());
    ASSERT_EQ(mkdir(at("rd").c_str(), 0555), 0);
    EXPECT_FALSE(file_t(lstr_t(at("rd"))).is_writeable());
  }
}

// for_all hands the file to the callback in blocks of at most 32768 bytes. 70000 bytes come as
// 32768 + 32768 + 4464, exactly 32768 bytes come as one block, and an empty file makes no call at
// all.
TEST_F(FileEntry, ForAllReadsInBlocks) {
  const std::string content = noise(70000);
  put(at("big"), content);
  put(at("empty"), "");
  put(at("exact"), std::string(32768, 'x'));
  const struct {
    const char* name;
    std::vector<unsigned> sizes;
  } cases[] = {{"empty", {}}, {"exact", {32768}}, {"big", {32768, 32768, 4464}}};
  for (const auto& c : cases) {
    std::vector<unsigned> sizes;
    std::string seen;
    file_t(lstr_t(at(c.name))).for_all([&](const char* data, unsigned n) {
      sizes.push_back(n);
      seen.append(data, n);
    });
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // Only the big case compares the bytes, where a wrong offset between blocks would show.
    if (std::string(c.name) == "big") {
      EXPECT_EQ(seen, content);
    }
  }
}

// A missing file raises open_io_error_exception, whose text quotes the path and appends the system
// message and code. A directory opens but fails on read, giving read_io_error_exception. An
// exception thrown by the callback passes through unchanged.
TEST_F(FileEntry, ForAllErrors) {
  try {
    file_t(lstr_t(at("none"))).for_all([](const char*, unsigned) {});
    FAIL();
  } catch (const ex::open_io_error_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()),
              "unable to open file \"" + at("none") + "\" because of The system cannot find the file specified (code=2)");
  }
  mkdir(at("d").c_str(), 0755);
  EXPECT_THROW(file_t(lstr_t(at("d"))).for_all([](const char*, unsigned) {}), ex::read_io_error_exception::shell);
  put(at("f"), "abc");
  EXPECT_THROW(file_t(lstr_t(at("f"))).for_all([](const char*, unsigned) { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

// create writes the whole content and refreshes the record, so the same object sees the new file
// at once.
TEST_F(FileEntry, CreateWritesWholeFilesAndMakesDirectories) {
  const file_t empty{lstr_t(at("e"))};
  EXPECT_FALSE(empty.exists());
  EXPECT_TRUE(empty.create(""));
  EXPECT_TRUE(empty.exists());  // invalidated by the write
  EXPECT_EQ(empty.size(), 0u);

  const file_t deep{lstr_t(at("x/y/z.txt"))};
  EXPECT_TRUE(deep.create("hello"));
  EXPECT_EQ(get(at("x/y/z.txt")), "hello");
  // Missing parents are made. The expected mode is 0755 with the 022 bits masked out, which is
  // still 0755.
  EXPECT_EQ(perms(at("x/y")), 0755u & ~0022u);

  mkdir(at("dir").c_str(), 0755);
  // A directory at the target path makes create return false.
  EXPECT_FALSE(file_t(lstr_t(at("dir"))).create("x"));
  // An empty directory iterator compares equal to the end iterator, so this shows the failed
  // create left nothing inside the directory.
  EXPECT_EQ(std::filesystem::directory_iterator(dir_ + "/dir"), std::filesystem::directory_iterator());
}

// create puts a new file under the name instead of writing through the old one, so a hard link to
// the old file keeps its content. The new file takes the replaced file's 0600 bits. The loop shows
// that no temporary file remains beside the two names.
TEST_F(FileEntry, CreateNeverRewritesALinkedFileInPlace) {
  put(at("f"), "old content", 0600);
  ASSERT_EQ(link(at("f").c_str(), at("twin").c_str()), 0);
  EXPECT_TRUE(file_t(lstr_t(at("f"))).create("new"));
  EXPECT_EQ(get(at("f")), "new");
  EXPECT_EQ(get(at("twin")), "old content");
  EXPECT_EQ(perms(at("f")), 0600u);  // the replaced file's permissions stay
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() == "f" || e.path().filename() == "twin") << e.path();
}

// After a successful remove, the same record reports the path as missing. A path that is already
// gone, even below directories that do not exist, counts as removed and returns true.
TEST_F(FileEntry, RemoveLeavesTheCacheConsistent) {
  put(at("f"), "x");
  const file_t f{lstr_t(at("f"))};
  EXPECT_TRUE(f.exists());
  EXPECT_TRUE(f.remove());
  EXPECT_FALSE(present(at("f")));
  EXPECT_FALSE(f.exists());  // no stale "exists" after a successful removal
  EXPECT_TRUE(f.remove());   // a missing path counts as removed
  EXPECT_TRUE(file_t(lstr_t(at("no/such/dir/f"))).remove());
}

TEST_F(FileEntry, RemoveHandlesReadOnlyFilesDirectoriesAndLinks) {
  put(at("ro"), "x", 0444);
  // A read-only file is removed all the same.
  EXPECT_TRUE(file_t(lstr_t(at("ro"))).remove());
  EXPECT_FALSE(present(at("ro")));

  mkdir(at("full").c_str(), 0755);
  put(at("full/f"), "x");
  // A non-empty directory is not removed: the call fails with ENOTEMPTY and the matching win32
  // value.
  EXPECT_FALSE(file_t(lstr_t(at("full"))).remove());
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(win32::get_last_error(), 145u);
  mkdir(at("empty").c_str(), 0755);
  EXPECT_TRUE(file_t(lstr_t(at("empty"))).remove());
  EXPECT_FALSE(present(at("empty")));

  // Links go as links; what they point to stays.
  ASSERT_EQ(symlink(at("full").c_str(), at("dirlink").c_str()), 0);
  ASSERT_EQ(symlink(at("full/f").c_str(), at("filelink").c_str()), 0);
  ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  // Each kind of link is removed itself, whether it points to a directory, a file or nothing.
  for (const char* name : {"dirlink", "filelink", "dangling"}) {
    EXPECT_TRUE(file_t(lstr_t(at(name))).remove()) << name;
    EXPECT_FALSE(present(at(name))) << name;
  }
  // The file behind the removed links is still there with its content.
  EXPECT_EQ(get(at("full/f")), "x");
}

// The record's link count stays at the value it loaded until invalidate(). Linking onto an
// existing name fails with EEXIST and the file-exists win32 code.
TEST_F(FileEntry, HardLinksAndTheirCount) {
  put(at("f"), "data");
  const file_t f{lstr_t(at("f"))};
  EXPECT_EQ(f.nlink(), 1u);
  EXPECT_TRUE(f.create_hardlink(dir_ + "\\g"));  // a backslash is a separator
  EXPECT_EQ(links(at("g")), 2u);
  EXPECT_EQ(f.nlink(), 1u);  // the record's count is kept until invalidated
  f.invalidate();
  EXPECT_EQ(f.nlink(), 2u);

  EXPECT_FALSE(f.create_hardlink(at("g")));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_FILE_EXISTS_CODE);

  // A listing installs a count of 1; the file system is asked after invalidation.
  runtime::fs::stat_t listed;
  listed.mode = 0x8000;
  listed.nlink = 1;
  listed.size = 4;
  file_t entry{lstr_t(at("f"))};
  // set_stat installs the given record as loaded, so exists, mode and nlink answer from it without
  // a lookup. invalidate drops it, and the real count of 2 appears.
  entry.set_stat(listed);
  EXPECT_EQ(entry.nlink(), 1u);
  EXPECT_TRUE(entry.exists());
  EXPECT_EQ(entry.mode(), 0x8000);
  entry.invalidate();
  EXPECT_EQ(entry.nlink(), 2u);
}

// The status of an open file is the one its path gives, times to the nanosecond.
TEST_F(FileEntry, StatusOfAnOpenFile) {
  put(at("f"), "12345");
  const int fd = ::open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  runtime::fs::stat_t by_fd, by_path;
  // The descriptor is closed before the ASSERT_TRUE, so a failed assertion cannot leave it open.
  const bool got = runtime::fs::fstat(fd, by_fd);
  ::close(fd);
  ASSERT_TRUE(got);
  ASSERT_TRUE(runtime::fs::lstat(at("f").c_str(), by_path));
  EXPECT_EQ(by_fd.device, by_path.device);
  EXPECT_EQ(by_fd.inode, by_path.inode);
  EXPECT_EQ(by_fd.mode, by_path.mode);
  EXPECT_EQ(by_fd.size, 5);
  EXPECT_EQ(by_fd.mtime, by_path.mtime);
  EXPECT_EQ(by_fd.mtime_nsec, by_path.mtime_nsec);
  EXPECT_EQ(by_fd.ctime_nsec, by_path.ctime_nsec);
  // An invalid descriptor makes fstat return false and leaves errno set to EBADF.
  EXPECT_FALSE(runtime::fs::fstat(-1, by_fd));
  EXPECT_EQ(errno, EBADF);
}

// Replaces the link call through the seam and always fails with EMLINK, so the error mapping can
// be checked without a file system that limits links.
int too_many_links(const char*, const char*) {
  errno = EMLINK;
  return -1;
}

TEST_F(FileEntry, TooManyLinksIsReportedAsSuch) {
  put(at("f"), "data");
  // set_link returns the function it replaces. errno and the last-error value are captured right
  // after the call, and the seam is put back before any expectation runs.
  const auto previous = runtime::fs::seams::set_link(&too_many_links);
  const bool made = file_t(lstr_t(at("f"))).create_hardlink(at("g"));
  const int err = errno;
  const auto win = win32::get_last_error();
  runtime::fs::seams::set_link(previous);
  EXPECT_FALSE(made);
  EXPECT_EQ(err, EMLINK);
  EXPECT_EQ(win, win32::ERROR_TOO_MANY_LINKS_CODE);
  EXPECT_FALSE(present(at("g")));
}

// move renames onto an existing target and replaces it. The object keeps naming the old path and
// reports it missing. Directories move too, and missing parents of the target are made. A missing
// source fails with ENOENT.
TEST_F(FileEntry, MoveKeepsNamingTheOldPath) {
  put(at("f"), "data");
  const file_t f{lstr_t(at("f"))};
  EXPECT_TRUE(f.exists());
  put(at("new/g"), "old target");
  EXPECT_TRUE(f.move(at("new/g").c_str()));
  EXPECT_EQ(get(at("new/g")), "data");
  EXPECT_EQ(f.full_path(), at("f"));
  EXPECT_FALSE(f.exists());

  mkdir(at("d").c_str(), 0755);
  put(at("d/inner"), "i");
  EXPECT_TRUE(file_t(lstr_t(at("d"))).move(at("made/d2").c_str()));  // parents are made
  EXPECT_EQ(get(at("made/d2/inner")), "i");

  EXPECT_FALSE(file_t(lstr_t(at("none"))).move(at("x").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

// CrossDevice makes a second scratch directory under /dev/shm. Every test is skipped when that
// directory cannot be made or lies on the same device as the first.
class CrossDevice : public kst_test::scratch {
 protected:
  void SetUp() override {
    scratch::SetUp();
    other_ = make_dir("/dev/shm");
    struct stat a, b;
    if (other_.empty() || stat(dir_.c_str(), &a) != 0 || stat(other_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
      GTEST_SKIP() << "no second file system at hand";
  }
  // drop returns at once on the empty path left when the second directory could not be made.
  void TearDown() override {
    drop(other_);
    scratch::TearDown();
  }
  std::string other_;
};

// Across file systems rename cannot work, so move copies the file with its 0640 bits and then
// deletes the source. A directory is refused with EXDEV, and nothing is left at the target.
TEST_F(CrossDevice, MoveCopiesFilesAndRefusesDirectories) {
  const std::string content = noise(100000);
  put(at("f"), content, 0640);
  const file_t f{lstr_t(at("f"))};
  EXPECT_TRUE(f.move((other_ + "/sub/f").c_str()));
  EXPECT_EQ(get(other_ + "/sub/f"), content);
  EXPECT_EQ(perms(other_ + "/sub/f"), 0640u);
  EXPECT_FALSE(present(at("f")));
  EXPECT_FALSE(f.exists());

  mkdir(at("d").c_str(), 0755);
  put(at("d/x"), "x");
  EXPECT_FALSE(file_t(lstr_t(at("d"))).move((other_ + "/d").c_str()));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(present(other_ + "/d"));
  EXPECT_TRUE(present(at("d/x")));
}

// A name whose bytes are not valid UTF-8 survives a round trip through the wide form. A path built
// from full_path_uni().wide() gives back the same narrow path and finds the 7-byte file just
// created.
TEST_F(FileEntry, NonUtf8NamesWorkThroughTheWideForm) {
  const std::string name = "\xff\xfe-\x80.bin";
  const file_t f{lstr_t(at(name))};
  EXPECT_TRUE(f.create("payload"));
  const file_t again{runtime::fs::path(f.full_path_uni().wide())};
  EXPECT_EQ(again.full_path(), at(name));
  EXPECT_TRUE(again.exists());
  EXPECT_EQ(again.size(), 7u);
  EXPECT_EQ(again.get_name_uni().str(), name);
}

// chmod sets the permission bits and returns false for a missing path. For a file without version
// data, get_version_and_description throws read_io_error_exception and leaves both output strings
// as they were.
TEST_F(FileEntry, ChmodAndVersionInfo) {
  put(at("f"), "x", 0644);
  const file_t f{lstr_t(at("f"))};
  EXPECT_TRUE(f.chmod(0600));
  EXPECT_EQ(perms(at("f")), 0600u);
  EXPECT_FALSE(file_t(lstr_t(at("none"))).chmod(0600));

  std::string version = "v", description = "d";
  try {
    f.get_version_and_description(version, description);
    FAIL();
  } catch (const ex::read_io_error_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unable to read version info size of file \"" + at("f") + "\" because of ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(version, "v");
  EXPECT_EQ(description, "d");
}

}  // namespace

namespace {

// The digest is kept with the loaded record, so rewriting the file does not change it until
// invalidate() and a new load. On a missing file md5 throws on every call, so a failure is never
// cached.
TEST_F(FileEntry, Md5IsCachedUntilTheStatusIsReloaded) {
  put(at("a"), "abc");
  runtime::file_t f(at("a").c_str());
  ASSERT_TRUE(f.exists());
  EXPECT_EQ(f.md5(), "900150983cd24fb0d6963f7d28e17f72");
  put(at("a"), "message digest");
  EXPECT_EQ(f.md5(), "900150983cd24fb0d6963f7d28e17f72") << "kept while the record is loaded";
  f.invalidate();
  ASSERT_TRUE(f.exists());
  EXPECT_EQ(f.md5(), "f96b697d7cb7938d525a2f31aaf161d0");

  runtime::file_t missing(at("none").c_str());
  EXPECT_THROW(missing.md5(), exceptions_namespace::hash_exception::shell);
  EXPECT_THROW(missing.md5(), exceptions_namespace::hash_exception::shell) << "nothing was cached";
}

}  // namespace

namespace {

// owner gives the account of the current process for a mode-0 file and for a directory alike. A
// missing path gives "Unknown", and that answer stays after the file appears, until invalidate().
TEST_F(FileEntry, OwnerIsTheAccountOfTheFileAndUnknownWithoutOne) {
  put(at("a"), "abc", 0);  // owned but unreadable: still answered
  ASSERT_EQ(::mkdir(at("d").c_str(), 0700), 0);
  const std::string expected = ::win::security::get_owner(::win::security::current_process(), 1);
  ASSERT_NE(expected, "");
  EXPECT_EQ(runtime::file_t(at("a").c_str()).owner(), expected);
  EXPECT_EQ(runtime::file_t(at("d").c_str()).owner(), expected) << "a directory";
  runtime::file_t missing(at("none").c_str());
  EXPECT_EQ(missing.owner(), "Unknown");
  put(at("none"), "now here");
  EXPECT_EQ(missing.owner(), "Unknown") << "kept until the status record is reloaded";
  missing.invalidate();
  EXPECT_EQ(missing.owner(), expected);
}

}  // namespace
