/*
 * Tests the free functions in runtime::file and runtime::create_path_to_file. They cover
 * descriptor opens with numeric flags, stdio opens with mode strings, copying with link, path and
 * compression options, directory creation, tree removal, rename, cleanup of temporary write files,
 * free-name search and preallocation. Low-level calls report failure by a false, -1 or all-ones
 * result, with errno and a Win32 last-error code set. The higher-level calls throw kinds from
 * exceptions_namespace, checked by message text. The seams header lets a test swap the link call
 * for one that fails on purpose, and restore it afterwards.
 */
#include "runtime/fs/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "fs/fixture.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/seams.h"
#include "text/error_text.h"
#include "win32/last_error.h"

namespace {

using runtime::file_t;
using runtime::lstr_t;
namespace file = runtime::file;
namespace ex = exceptions_namespace;

class FileOps : public kst_test::scratch {};

TEST_F(FileOps, DescriptorFlagsAreChecked) {
  const struct {
    int flags;
    const char* text;
  } bad[] = {{0, "invalid open flags 0x0000"}, {4 + 8, "invalid open flags 0x000c"},
             {8 + 16, "invalid open flags 0x0018"}, {64, "invalid open flags 0x0040"},
             {64 + 16, "invalid open flags 0x0050"}, {0x100 + 4 + 16, "invalid open flags 0x0014"}};
  // Each rejected combination is reported with its value in hex. For 0x100 + 4 + 16 = 0x114 the
  // text shows only 0x0014.
  for (const auto& c : bad) {
    int fd = 7;
    EXPECT_EQ(error_text<ex::open_io_error_exception>([&] { file::open(fd, at("f").c_str(), c.flags, 0644); }),
              c.text);
    // The flags are rejected before the file system is touched, so no file appears.
    EXPECT_FALSE(present(at("f")));
  }
}

TEST_F(FileOps, DescriptorDispositions) {
  int fd = -1;
  // Opening a missing file read-only fails without throwing. It sets fd to -1, and sets both errno
  // and the Win32 code.
  EXPECT_FALSE(file::open(fd, at("f").c_str(), file::OF_READONLY, 0));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_FILE_NOT_FOUND_CODE);

  // Create and read-write on a missing file creates it, with the permission mode given.
  ASSERT_TRUE(file::open(fd, at("f").c_str(), 1 + 4, 0600));
  EXPECT_EQ(file::write(fd, "hello", 5), 5);
  EXPECT_EQ(file::get_size(fd), 5u);
  // seek returns the new position. From 1, the 8-byte read gets the 4 remaining bytes "ello".
  EXPECT_EQ(file::seek(fd, 1, 0), 1u);
  char buf[8] = {};
  EXPECT_EQ(file::read(fd, buf, 8), 4);
  EXPECT_STREQ(buf, "ello");
  EXPECT_EQ(file::seek(fd, 0, 2), 5u);
  // Growing the file to 8 bytes gives 0 on success, and get_size confirms the new length.
  EXPECT_EQ(file::change_size(fd, 8), 0);
  EXPECT_EQ(file::get_size(fd), 8u);
  EXPECT_EQ(file::os_handle(fd), fd);
  EXPECT_EQ(file::noatime(fd), 0);
  EXPECT_EQ(file::close(fd), 0);
  EXPECT_EQ(perms(at("f")), 0600u);

  // On an existing file it keeps the content.
  ASSERT_TRUE(file::open(fd, at("f").c_str(), 1 + 4, 0644));
  EXPECT_EQ(file::get_size(fd), 8u);
  file::close(fd);

  // Truncation with read-only access opens, fails to cut, and gives nothing.
  EXPECT_FALSE(file::open(fd, at("f").c_str(), 8 + 2, 0));
  // The failed open leaves -1 in fd.
  EXPECT_EQ(fd, -1);
  // The size is still 8, so the truncation never happened.
  EXPECT_EQ(file_t(lstr_t(at("f"))).size(), 8u);

  // This combination opens the existing file and empties it.
  ASSERT_TRUE(file::open(fd, at("f").c_str(), 1 + 2 + 16, 0644));
  EXPECT_EQ(file::get_size(fd), 0u);
  file::close(fd);

  // On the existing `f` this combination fails with EEXIST, while on the missing `g` it creates
  // the file.
  EXPECT_FALSE(file::open(fd, at("f").c_str(), 64 + 1 + 16, 0644));
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(file::open(fd, at("g").c_str(), 64 + 1 + 16, 0644));
  file::close(fd);

  // On an invalid descriptor, seek and get_size give all ones, read and close give -1, and the
  // Win32 code is invalid handle.
  EXPECT_EQ(file::seek(-1, 0, 0), ~std::uint64_t(0));
  EXPECT_EQ(file::get_size(-1), ~std::uint64_t(0));
  EXPECT_EQ(file::read(-1, buf, 1), -1);
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_INVALID_HANDLE_CODE);
  EXPECT_EQ(file::close(-1), -1);
  EXPECT_TRUE(file::exists(at("g").c_str()));
  EXPECT_TRUE(file::exists(dir_.c_str()));
  EXPECT_FALSE(file::exists(at("none").c_str()));
}

TEST_F(FileOps, StreamModes) {
  for (const char* mode : {"rw", "x", "rbt", "", "wa"}) {
    // Each of these mode strings is refused with an open_io_error_exception quoting it.
    FILE* stream = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(error_text<ex::open_io_error_exception>([&] { file::open(stream, at("f").c_str(), mode); }),
              std::string("invalid open mode \"") + mode + "\"");
  }
  FILE* stream = nullptr;
  EXPECT_FALSE(file::open(stream, at("f").c_str(), "rbz"));  // accepted as "rb": the file is missing
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_FILE_NOT_FOUND_CODE);

  put(at("f"), "abc");
  // "ab" appends after the existing "abc".
  ASSERT_TRUE(file::open(stream, at("f").c_str(), "ab"));
  fputs("def", stream);
  fclose(stream);
  EXPECT_EQ(get(at("f")), "abcdef");
  ASSERT_TRUE(file::open(stream, at("f").c_str(), "a+s"));
  fputs("g", stream);
  rewind(stream);
  char buf[16] = {};
  // "a+s" appends and also reads, so the whole "abcdefg" (7 bytes) comes back after rewind.
  EXPECT_EQ(fread(buf, 1, sizeof buf, stream), 7u);
  fclose(stream);
  // "wt" empties the existing file.
  ASSERT_TRUE(file::open(stream, at("f").c_str(), "wt"));
  fclose(stream);
  EXPECT_EQ(get(at("f")), "");
  ASSERT_TRUE(file::open(stream, at("new").c_str(), "w+b"));
  fputs("xy", stream);
  fclose(stream);
  ASSERT_TRUE(file::open(stream, at("new").c_str(), "r"));
  EXPECT_EQ(fgetc(stream), 'x');
  fclose(stream);
}

TEST_F(FileOps, CopyRefusesTakenTargetsAndMissingFolders) {
  put(at("src"), "source");
  put(at("dst"), "target");
  // The third flag is off, so an existing target is refused and both files keep their content.
  EXPECT_EQ(error_text<ex::creat_io_error_exception>(
                [&] { file::copy(at("src"), at("dst"), false, false, false, false, false); }),
            "unable to copy file \"" + at("src") + "\" -> \"" + at("dst") + "\" because of target already exists");
  EXPECT_EQ(get(at("src")), "source");
  EXPECT_EQ(get(at("dst")), "target");

  EXPECT_EQ(error_text<ex::creat_io_error_exception>(
                [&] { file::copy(at("src"), at("no/dst"), false, false, false, false, false); }),
            "unable to copy file \"" + at("src") + "\" -> \"" + at("no/dst") + "\" because of target folder not exists");
  put(at("plain"), "x");
  const std::string under_file = at("plain/sub/dst");
  const std::string text = error_text<ex::creat_io_error_exception>(
      [&] { file::copy(at("src"), under_file, false, false, true, false, false); });
  // With the fifth flag, missing folders are created. Here that fails because `plain` is a file,
  // and the system's reason follows the fixed text.
  EXPECT_EQ(text.rfind("unable to copy file \"" + at("src") + "\" -> \"" + under_file +
                           "\" because of unable to create target folder because of ",
                       0),
            0u)
      << text;

  // The fifth flag creates the missing folder `made`.
  file::copy(at("src"), at("made/dst"), false, false, true, false, false);
  EXPECT_EQ(get(at("made/dst")), "source");
  // The third flag allows replacing the existing target.
  file::copy(at("src"), at("dst"), true, false, false, false, false);
  EXPECT_EQ(get(at("dst")), "source");
  // Onto itself, also through a linked directory: the source survives.
  ASSERT_EQ(symlink(dir_.c_str(), at("again").c_str()), 0);
  // The same file named three ways, directly, with "./" and through a symlinked directory, must
  // not be truncated before it is read.
  for (const std::string& self : {at("src"), at("./src"), at("again/src")}) {
    file::copy(at("src"), self, true, false, false, false, false);
    EXPECT_EQ(get(at("src")), "source") << self;
  }
  ASSERT_EQ(link(at("src").c_str(), at("twin").c_str()), 0);
  // A hard-linked twin counts as a separate target. It is replaced by a new file, so `src` is left
  // with one link.
  file::copy(at("src"), at("twin"), true, false, false, false, false);  // a twin is another entry
  EXPECT_EQ(links(at("src")), 1u);
  EXPECT_EQ(get(at("twin")), "source");
  // A missing source fails at open and creates no target.
  EXPECT_THROW(file::copy(at("none"), at("x"), false, false, false, false, false), ex::open_io_error_exception::shell);
  EXPECT_FALSE(present(at("x")));
}

TEST_F(FileOps, CopyKeepsPermissionBitsAndLeavesNoTemporaries) {
  const std::string content = noise(100000);
  for (const mode_t mode : {0600, 0640, 0755}) {
    const std::string src = at("src" + std::to_string(mode));
    const std::string dst = at("dst" + std::to_string(mode));
    // Each source gets its own mode, and the copy must carry the same permission bits.
    put(src, content, mode);
    file::copy(src, dst, false, false, false, false, false);
    EXPECT_EQ(get(dst), content);
    EXPECT_EQ(perms(dst), mode);
    EXPECT_EQ(links(src), 1u);
  }
  std::size_t count = 0;
  // No name containing ".tmp-" may remain from the copies. The count of 6 is the three sources and
  // three targets.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    ++count;
  }
  EXPECT_EQ(count, 6u);
}

// Link replacement that fails with EMLINK, as if the source had too many links.
int too_many_links(const char*, const char*) {
  errno = EMLINK;
  return -1;
}

TEST_F(FileOps, CopyPrefersAHardLinkAndFallsBackOnTooManyLinks) {
  put(at("src"), "shared");
  // The fourth flag prefers a hard link, so `src` and `linked` share one file with two links.
  file::copy(at("src"), at("linked"), false, true, false, false, false);
  EXPECT_EQ(links(at("src")), 2u);

  // set_link returns the call it replaces, so it can be put back right after the copy.
  const auto previous = runtime::fs::seams::set_link(&too_many_links);
  file::copy(at("src"), at("copied"), false, true, false, false, false);
  runtime::fs::seams::set_link(previous);
  EXPECT_EQ(get(at("copied")), "shared");
  // After EMLINK the copy falls back to writing a separate file with one link.
  EXPECT_EQ(links(at("copied")), 1u);
  EXPECT_EQ(links(at("src")), 2u);

  // Different compression on the two sides never links.
  file::copy(at("src"), at("packed"), false, true, false, false, true);
  // The target is compressed and the source is not, so the fourth flag is ignored and no third
  // link is made.
  EXPECT_EQ(links(at("src")), 2u);
}

TEST_F(FileOps, CopyCompressesAndDecompresses) {
  const std::string content = noise(50000) + std::string(50000, 'a');
  put(at("plain"), content);
  // The seventh flag writes the target as gzip.
  file::copy(at("plain"), at("packed.gz"), false, false, false, false, true);
  EXPECT_LT(get(at("packed.gz")).size(), content.size());
  // The system tool must accept the result as a valid gzip file.
  ASSERT_EQ(std::system(("gzip -t " + at("packed.gz")).c_str()), 0);  // a real gzip file
  ASSERT_EQ(std::system(("gzip -dc " + at("packed.gz") + " > " + at("by-tool")).c_str()), 0);
  EXPECT_EQ(get(at("by-tool")), content);

  ASSERT_EQ(std::system(("gzip -c " + at("plain") + " > " + at("tool.gz")).c_str()), 0);
  // The sixth flag reads the source as gzip and writes plain bytes.
  file::copy(at("tool.gz"), at("unpacked"), false, false, false, true, false);
  EXPECT_EQ(get(at("unpacked")), content);

  // Both sides compressed: the bytes go across as they are.
  file::copy(at("tool.gz"), at("same.gz"), false, false, false, true, true);
  // With both flags set, the packed bytes are copied unchanged.
  EXPECT_EQ(get(at("same.gz")), get(at("tool.gz")));

  // A damaged or cut stream is a read error, even after a short block, and nothing is left at
  // the target.
  std::string damaged = get(at("tool.gz"));
  // Half of the packed bytes make a cut stream.
  put(at("cut.gz"), damaged.substr(0, damaged.size() / 2));
  // Flipping bits in the middle byte makes a damaged stream of full length.
  damaged[damaged.size() / 2] ^= 0x55;
  put(at("bad.gz"), damaged);
  for (const char* name : {"cut.gz", "bad.gz"}) {
    EXPECT_EQ(error_text<ex::io_error_exception>(
                  [&] { file::copy(at(name), at("out"), false, false, false, true, false); }),
              "unable to read data from file \"" + at(name) + "\"");
    // A failed copy removes its partial target.
    EXPECT_FALSE(present(at("out")));
  }
}

TEST_F(FileOps, CreatePathToFile) {
  // A bare name has no directory part, so there is nothing to create and the result is 0. An empty
  // name gives -1.
  EXPECT_EQ(file::create_path_to_file(lstr_t("file.txt"), 0755), 0);
  EXPECT_EQ(file::create_path_to_file(lstr_t(""), 0755), -1);
  EXPECT_EQ(file::create_path_to_file(lstr_t("//srv"), 0755), 0);

  EXPECT_EQ(file::create_path_to_file(lstr_t(at("a/b/c.txt")), 0700), 0);
  EXPECT_TRUE(present(at("a/b")));
  EXPECT_FALSE(present(at("a/b/c.txt")));
  // Created directories take the mode given, here 0700.
  EXPECT_EQ(perms(at("a/b")), 0700u);

  // A backslash counts as a separator too, so `p` is created.
  EXPECT_EQ(file::create_path_to_file(lstr_t(at("p\\q/")), 0755), 0);  // the last directory is taken as the name
  EXPECT_TRUE(present(at("p")));
  EXPECT_FALSE(present(at("p/q")));

  // The colon is taken as part of the directory name, not as a drive or host separator.
  EXPECT_EQ(file::create_path_to_file(lstr_t(at("host:8080/dir/f")), 0755), 0);  // a colon inside a name
  EXPECT_TRUE(present(at("host:8080/dir")));

  put(at("blocker"), "x");
  // A file in the way fails with -1 and errno ENOTDIR.
  EXPECT_EQ(file::create_path_to_file(lstr_t(at("blocker/d/f")), 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);

  // create_path makes the whole path, including its last part. It accepts std::string, file_t and
  // const char*.
  EXPECT_EQ(file::create_path(at("whole/dir"), 0755), 0);
  EXPECT_TRUE(file_t(lstr_t(at("whole/dir"))).is_dir());
  EXPECT_EQ(file::create_path(file_t(lstr_t(at("other"))), 0755), 0);
  EXPECT_EQ(file::create_path(at("third").c_str(), 0755), 0);
  EXPECT_TRUE(present(at("other")) && present(at("third")));
  EXPECT_EQ(file::create_path_to_file(file_t(lstr_t(at("fourth/f"))), 0755), 0);
  EXPECT_TRUE(present(at("fourth")));
}

TEST_F(FileOps, RecursiveDirectoryCreator) {
  // A bare name and an empty name have no directory part, and both throw dir_create_exception.
  for (const char* bad : {"f", ""})
    EXPECT_EQ(error_text<ex::dir_create_exception>([&] { runtime::create_path_to_file(lstr_t(bad)); }),
              "unable to create path because of parse failed");
  runtime::create_path_to_file(lstr_t(at("a/b/")));
  EXPECT_TRUE(present(at("a/b")));
  // Backslashes separate here as well, creating x/y/z.
  runtime::create_path_to_file(lstr_t(at("x\\y\\z\\f")));
  EXPECT_TRUE(present(at("x/y/z")));
  runtime::create_path_to_file(lstr_t(at("x/y/z/f")));  // all there already
  // The only directory is the root, which exists, so nothing is thrown.
  runtime::create_path_to_file(lstr_t("/top-level-file"));

  put(at("blocker"), "x");
  const std::string text =
      error_text<ex::dir_create_exception>([&] { runtime::create_path_to_file(lstr_t(at("blocker/d/f"))); });
  // The failing directory is named in angle brackets, followed by the system's reason.
  EXPECT_EQ(text.rfind("unable to create directory <" + at("blocker/d") + "> because of ", 0), 0u) << text;
}

TEST_F(FileOps, RemoveTakesTreesAndNeverFollowsLinks) {
  // A missing path is not an error.
  file::remove(at("none"), false);  // nothing there: nothing to do

  const std::string outside = make_dir("/tmp");
  put(outside + "/keep", "precious");
  runtime::create_path_to_file(lstr_t(at("tree/a/b/c/f")));
  put(at("tree/a/b/c/f"), "1");
  // A read-only file inside the tree must still be removed.
  put(at("tree/a/ro"), "2", 0444);
  put(at("tree/top"), "3");
  // Links to a directory and a file outside the tree. Removal must delete the links and keep their
  // targets.
  ASSERT_EQ(symlink(outside.c_str(), at("tree/a/link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), at("tree/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), at("top-link").c_str()), 0);

  const file_t tree{lstr_t(at("tree"))};
  EXPECT_TRUE(tree.exists());
  // The whole tree goes, including nested directories, the read-only file and both links.
  file::remove(tree, false);
  EXPECT_FALSE(present(at("tree")));
  EXPECT_FALSE(tree.exists());
  // A link to a directory is removed as a link, without entering the directory it points to.
  file::remove(at("top-link"), false);  // a link to a directory goes as a link
  EXPECT_FALSE(present(at("top-link")));
  EXPECT_EQ(get(outside + "/keep"), "precious");
  // Removes the outside directory made for this test.
  drop(outside);

  put(at("plain"), "x");
  file::remove(at("plain"), false);
  EXPECT_FALSE(present(at("plain")));
}

// Makes a file that cannot be removed: below a read-only directory, or, for the superuser whom
// permissions do not stop, marked immutable. False when neither works here.
bool make_unremovable(const std::string& dir, const std::string& file) {
  // Without root, a directory with mode 0555 keeps its entries from being unlinked.
  if (geteuid() != 0) return chmod(dir.c_str(), 0555) == 0;
  // The immutable flag is not available on every file system, so a failure here makes the test
  // skip.
  return std::system(("chattr +i '" + file + "' 2>/dev/null").c_str()) == 0;
}

void make_removable(const std::string& dir, const std::string& file) {
  // Undoes make_unremovable so that the directory can be deleted afterwards.
  if (geteuid() != 0)
    chmod(dir.c_str(), 0755);
  else
    std::system(("chattr -i '" + file + "' 2>/dev/null").c_str());
}

TEST_F(FileOps, RemoveFailuresThrowOrAreLogged) {
  ASSERT_EQ(mkdir(at("locked").c_str(), 0755), 0);
  put(at("locked/f"), "x");
  // With no way to block removal, the failure paths cannot be reached, so the test is skipped.
  if (!make_unremovable(at("locked"), at("locked/f"))) GTEST_SKIP() << "no way to make a file unremovable here";
  const std::string text = error_text<ex::remove_io_error_exception>([&] { file::remove(at("locked/f"), false); });
  // With the second argument true, the same failure does not throw.
  EXPECT_NO_THROW(file::remove(at("locked/f"), true));
  // Removing the tree reports the file inside it that could not go, not the directory.
  const std::string tree_text = error_text<ex::remove_io_error_exception>([&] { file::remove(at("locked"), false); });
  EXPECT_NO_THROW(file::remove(at("locked"), true));
  // Read before the lock is lifted, to prove that nothing was removed.
  const bool still_there = present(at("locked/f"));
  // Lifted before the checks so that the directory can still be deleted if any check fails.
  make_removable(at("locked"), at("locked/f"));
  EXPECT_EQ(text.rfind("unable to remove file \"" + at("locked/f") + "\" because of ", 0), 0u) << text;
  EXPECT_EQ(tree_text.rfind("unable to remove file \"" + at("locked/f") + "\" because of ", 0), 0u) << tree_text;
  EXPECT_TRUE(still_there);
}

TEST_F(FileOps, RenameReplacesAndReports) {
  put(at("a"), "A");
  put(at("b"), "B");
  // rename replaces an existing target.
  file::rename(at("a"), at("b"));
  EXPECT_EQ(get(at("b")), "A");
  EXPECT_FALSE(present(at("a")));
  // A missing source throws read_io_error_exception with the errno and the Win32 text.
  EXPECT_EQ(error_text<ex::read_io_error_exception>([&] { file::rename(at("a"), at("c")); }),
            "unable to rename \"" + at("a") + "\" to \"" + at("c") +
                "\" because of no such file or directory (errno=2) (Win32: the system cannot find the file specified (code=2))");
}

// What a write killed before its rename left beside its target, and only that.
TEST_F(FileOps, UnfinishedWritesOfATargetAreRemoved) {
  // Candidates for removal: `settings` plus ".tmp-" and a suffix. Only regular files with an
  // 8-character alphanumeric suffix go, and names with 5 or 9 characters, other prefixes or a
  // directory stay.
  put(at("settings"), "x");
  for (const char* name : {"settings.tmp-AbCd1234", "settings.tmp-9zY8xW7v", "settings.tmp-short",
                           "settings.tmp-AbCd12345", "other.tmp-AbCd1234", "xsettings.tmp-AbCd1234"})
    put(at(name), "partial");
  mkdir(at("settings.tmp-Dir12345").c_str(), 0755);
  file::remove_unfinished_writes(at("settings"));
  std::vector<std::string> names = listing(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.tmp-AbCd1234", "settings", "settings.tmp-AbCd12345",
                                             "settings.tmp-Dir12345", "settings.tmp-short", "xsettings.tmp-AbCd1234"}));
  // A target whose directory is missing has nothing beside it.
  file::remove_unfinished_writes(at("missing/settings"));
}

TEST_F(FileOps, FreeNames) {
  // With 0 tries a free name comes back unchanged.
  EXPECT_EQ(file::unique_path(at("x"), 0), at("x"));
  put(at("x"), "");
  // If the name is taken and no tries are allowed, the call throws.
  EXPECT_EQ(error_text<ex::read_io_error_exception>([&] { file::unique_path(at("x"), 0); }),
            "unable to create unique path \"" + at("x") + "\"");
  // The tries append ".0", ".1" and so on, up to the count given, 3 here.
  EXPECT_EQ(file::unique_path(at("x"), 3), at("x.0"));
  put(at("x.0"), "");
  // A dangling link still occupies x.1, so the next free name is x.2.
  ASSERT_EQ(symlink(at("nowhere").c_str(), at("x.1").c_str()), 0);  // a dangling link takes the name too
  EXPECT_EQ(file::unique_path(at("x"), 3), at("x.2"));
  put(at("x.2"), "");
  // x.0 to x.2 are all taken, so 3 tries are not enough and the call throws.
  EXPECT_THROW(file::unique_path(at("x"), 3), ex::read_io_error_exception::shell);

  EXPECT_EQ(file::random_path(at("r"), 0), at("r"));
  put(at("r"), "");
  const std::string name = file::random_path(file_t(lstr_t(at("r"))), 1);
  // A taken name gets "." plus 8 alphanumerics, so 9 characters longer.
  ASSERT_EQ(name.size(), at("r").size() + 9);
  EXPECT_EQ(name.substr(0, at("r.").size()), at("r."));
  for (char c : name.substr(at("r.").size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  // A second call picks a different random suffix.
  EXPECT_NE(file::random_path(at("r"), 1), name);
  EXPECT_EQ(error_text<ex::read_io_error_exception>([&] { file::random_path(at("r"), 0); }),
            "unable to create random path \"" + at("r") + "\"");
}

TEST_F(FileOps, PreallocationAndDeleteLaterNames) {
  int fd = -1;
  ASSERT_TRUE(file::open(fd, at("f").c_str(), 1 + 4, 0644));
  // Preallocating sets the length and also reserves disk blocks, as st_blocks * 512 shows.
  EXPECT_TRUE(file::prealloc(fd, 1 << 20));
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_GE(st.st_blocks * 512, 1 << 20);
  // A smaller size shrinks the file to 10 bytes.
  EXPECT_TRUE(file::prealloc(fd, 10));
  EXPECT_EQ(file::get_size(fd), 10u);
  file::close(fd);
  EXPECT_FALSE(file::prealloc(-1, 10));
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_INVALID_HANDLE_CODE);
  EXPECT_TRUE(file::prealloc_init());

  // A name counts as delete-later only if it contains ".delete-later-" with the trailing dash. An
  // empty name does not.
  EXPECT_TRUE(file::is_delete_later(lstr_t("a.delete-later-1")));
  EXPECT_TRUE(file::is_delete_later(lstr_t(".delete-later-")));
  EXPECT_FALSE(file::is_delete_later(lstr_t("a.delete-later")));
  EXPECT_FALSE(file::is_delete_later(lstr_t()));
  // dummy_file_name contains no separator, so it can be appended to a directory path.
  EXPECT_EQ(file::dummy_file_name.find_first_of("/\\"), std::string::npos);
}

}  // namespace
