/*
 * Tests runtime::directory_t on scratch directories: the order of a listing, the path parts and
 * status record of each entry, recorded failures, and list operations that pass ownership of
 * file_t pointers. It also covers the static create, copy, iterate_tree and remove_tree, including
 * remove_tree's age limit and its two ways of handling failures.
 */
#include "runtime/fs/directory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fs/fixture.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/path/path.h"
#include "text/error_text.h"

namespace {

using runtime::directory_t;
using runtime::file_t;
using runtime::lstr_t;
namespace ex = exceptions_namespace;

class Directory : public kst_test::scratch {
 protected:
  // Returns the entry names in the order the listing holds them.
  static std::vector<std::string> names(const directory_t& d) {
    std::vector<std::string> out;
    for (const file_t* f : d.files) out.push_back(f->get_name());
    return out;
  }
  // Sets the access time of a path (not following a link) to `age` seconds ago.
  static void age(const std::string& path, long seconds) {
    // times[0] is the access time, set to now minus seconds, so 7200 means two hours ago. times[1]
    // with UTIME_OMIT leaves the modification time untouched.
    const struct timespec times[2] = {{std::time(nullptr) - seconds, 0}, {0, UTIME_OMIT}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  using strings = std::vector<std::string>;
};

// Comparing UTF-16 units puts uppercase before lowercase, puts "a b" before "ab" because a space
// is below 'b', and puts the surrogate pair ahead of U+FF21.
TEST_F(Directory, ListsInUtf16CodeUnitOrder) {
  // U+FF21 is one UTF-16 unit above the surrogates of U+1F600, though its UTF-8 bytes sort first.
  for (const char* name : {"b", "B", "a", "ab", "\xEF\xBC\xA1", "\xF0\x9F\x98\x80", "a b"}) put(at(name), "");
  const directory_t d{lstr_t(dir_)};
  EXPECT_TRUE(d.error.empty()) << d.error;
  EXPECT_EQ(d.dir_path, dir_);
  EXPECT_EQ(names(d), (strings{"B", "a", "a b", "ab", "b", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1"}));
  EXPECT_EQ(d.files.front()->full_path(), at("B"));
}

// An entry's path parts are those of its name under the directory, whatever the name and
// however the directory was named.
TEST_F(Directory, EntriesHaveThePathsOfTheirNames) {
  // The same subdirectory is listed under six spellings, some relative to the changed working
  // directory. Each entry must match a file_t built from its name and the listing's dir_path.
  mkdir(at("sub").c_str(), 0755);
  const strings names = {"a.b.c", ".hidden", "noext", "a.", "..x", "x..", "a b", "C:x", "\xC3\xA9t\xC3\xA9.txt"};
  for (const std::string& name : names) put(at("sub/" + name), "");
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const std::string& listed : {at("sub"), at("sub/"), dir_ + "//sub", std::string("sub"), std::string("./sub/."),
                                    std::string("sub/../sub")}) {
    SCOPED_TRACE(listed);
    const directory_t d{lstr_t(listed)};
    ASSERT_EQ(d.files.size(), names.size());
    for (const file_t* f : d.files) {
      const file_t parsed{lstr_t(f->get_name()), lstr_t(d.dir_path)};
      EXPECT_EQ(f->full_path(), parsed.full_path());
      EXPECT_EQ(f->get_path(), parsed.get_path());
      EXPECT_EQ(f->get_name(), parsed.get_name());
      EXPECT_EQ(f->get_ext(), parsed.get_ext());
      EXPECT_EQ(f->full_path_as_path().is_relative(), parsed.full_path_as_path().is_relative());
    }
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// Each entry keeps the status record read during the listing, so the values hold even after the
// file is removed from disk.
TEST_F(Directory, EntriesCarryTheListingsRecord) {
  put(at("file"), "12345", 0640);
  mkdir(at("sub").c_str(), 0700);
  ASSERT_EQ(symlink(at("sub").c_str(), at("link-to-dir").c_str()), 0);
  ASSERT_EQ(link(at("file").c_str(), at("twin").c_str()), 0);
  const directory_t d{file_t(lstr_t(dir_))};
  ASSERT_EQ(names(d), (strings{"file", "link-to-dir", "sub", "twin"}));
  struct stat st;
  ASSERT_EQ(stat(at("file").c_str(), &st), 0);

  // Removed from disk, the entries still answer from the listing.
  runtime::file::remove(at("file"), false);
  const file_t& file = *d.files.front();
  EXPECT_TRUE(file.exists());
  EXPECT_TRUE(file.is_file());
  EXPECT_EQ(file.size(), 5u);
  EXPECT_EQ(file.mtime(), st.st_mtime);
  // 0x8000 is the regular-file type bits alone.
  EXPECT_EQ(file.mode(), 0x8000);  // no permission bits
  EXPECT_EQ(file.nlink(), 1u);     // the listing says 1 until asked again
  // The file's identity, its times to the nanosecond.
  runtime::fs::stat_t listed;
  ASSERT_TRUE(file.get_stat(listed));
  EXPECT_EQ(listed.device, st.st_dev);
  EXPECT_EQ(listed.inode, st.st_ino);
  EXPECT_EQ(listed.mtime_nsec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  EXPECT_EQ(listed.ctime, st.st_ctim.tv_sec);
  EXPECT_EQ(listed.ctime_nsec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec));
  const file_t& twin = *d.files.back();
  EXPECT_EQ(twin.nlink(), 1u);
  // invalidate drops the cached record so the next query reads the disk. The file is gone by then,
  // so the twin really has one link.
  twin.invalidate();
  EXPECT_EQ(twin.nlink(), 1u);  // now from the disk: its twin is gone

  const file_t& link = **std::next(d.files.begin());
  EXPECT_FALSE(link.is_dir());  // a link is listed as a link
  // 0xA000 is the symbolic-link type, so the link is described by its own status, not by its
  // target's.
  EXPECT_EQ(link.mode(), 0xA000);
  EXPECT_TRUE((*std::next(d.files.begin(), 2))->is_dir());
}

// A missing path, a plain file, or any directory that fails to open leaves files empty and error
// holding the prefix plus reason. An empty directory has no error.
TEST_F(Directory, FailuresAreRecorded) {
  const directory_t missing{lstr_t(at("none"))};
  EXPECT_TRUE(missing.files.empty());
  EXPECT_EQ(missing.error, "unable to open directory \"" + at("none") + "\" because of " + missing.reason);
  EXPECT_FALSE(missing.reason.empty());

  mkdir(at("empty").c_str(), 0755);
  const directory_t empty{runtime::fs::path(lstr_t(at("empty")))};
  EXPECT_TRUE(empty.files.empty());
  EXPECT_TRUE(empty.error.empty());

  put(at("file"), "");
  const directory_t not_dir{lstr_t(at("file"))};
  EXPECT_EQ(not_dir.error.rfind("unable to open directory \"", 0), 0u);
}

// Names with a backslash or with a leading or trailing space are dropped from the listing.
TEST_F(Directory, NamesAPathCannotCarryAreLeftOut) {
  for (const char* name : {"plain", "back\\slash", " lead", "trail ", "..\\..\\x"}) put(at(name), "");
  const directory_t d{lstr_t(dir_)};
  EXPECT_EQ(names(d), (strings{"plain"}));
}

TEST_F(Directory, OwnershipAndOrderOperations) {
  // Each string becomes a file_t and the list is sorted by name, so "a/x" is listed as "x". No
  // directory path is recorded.
  directory_t d{std::list<std::string>{at("c"), "b", "a/x"}};  // nothing is read from disk
  EXPECT_EQ(names(d), (strings{"b", "c", "x"}));
  EXPECT_TRUE(d.dir_path.empty());
  // With true the entry goes into its sorted place, and with false it is appended at the end, so
  // "0" trails until sort() runs.
  d.insert(new file_t(lstr_t("a")), true);
  d.insert(new file_t(lstr_t("0")), false);
  EXPECT_EQ(names(d), (strings{"a", "b", "c", "x", "0"}));
  d.sort();
  EXPECT_EQ(names(d), (strings{"0", "a", "b", "c", "x"}));

  // release unlinks the entry and gives ownership to the caller. erase deletes an entry and
  // returns the iterator after it, so the range erase removes "b" and "c".
  std::unique_ptr<file_t> taken(d.release(d.files.begin()));
  EXPECT_EQ(taken->get_name(), "0");
  auto next = d.erase(d.files.begin());
  EXPECT_EQ((*next)->get_name(), "b");
  d.erase(next, std::next(next, 2));
  EXPECT_EQ(names(d), (strings{"x"}));

  directory_t other{std::list<std::string>{"z", "y"}};
  other.error = "kept";
  // splice merges the other entries in name order and empties the other list, but leaves its error
  // string alone.
  d.splice(std::move(other));
  EXPECT_EQ(names(d), (strings{"x", "y", "z"}));
  EXPECT_TRUE(other.files.empty());
  EXPECT_EQ(other.error, "kept");

  directory_t moved(std::move(d));
  EXPECT_TRUE(d.files.empty());
  EXPECT_EQ(names(moved), (strings{"x", "y", "z"}));
  d.swap(moved);
  EXPECT_EQ(names(d), (strings{"x", "y", "z"}));
  moved.assign(std::move(d));
  // Assigning an object to itself keeps its entries.
  moved.assign(std::move(moved));
  EXPECT_EQ(names(moved), (strings{"x", "y", "z"}));
  EXPECT_TRUE(d.files.empty());
}

// The second argument makes an existing directory an error, though an existing file of the same
// name passes when it is false. The third creates missing parents, and a backslash counts as a
// separator, so "a\b/c" makes a/b/c.
TEST_F(Directory, Create) {
  directory_t::create(at("one").c_str(), true, false);
  EXPECT_TRUE(file_t(lstr_t(at("one"))).is_dir());
  directory_t::create(at("one").c_str(), false, false);
  const std::string text = error_text<ex::dir_create_exception>([&] { directory_t::create(at("one").c_str(), true, false); });
  EXPECT_EQ(text.rfind("unable to create directory \"" + at("one") + "\" because of ", 0), 0u) << text;
  put(at("file"), "");
  directory_t::create(at("file").c_str(), false, false);  // a file of the name counts as existing

  EXPECT_THROW(directory_t::create(at("a/b/c").c_str(), false, false), ex::dir_create_exception::shell);
  directory_t::create(at("a\\b/c").c_str(), true, true);
  EXPECT_TRUE(file_t(lstr_t(at("a/b/c"))).is_dir());
  const std::string parents =
      error_text<ex::dir_create_exception>([&] { directory_t::create(at("file/x/y").c_str(), false, true); });
  EXPECT_EQ(parents.rfind("unable to create path to directory \"" + at("file/x/y") + "\" because of ", 0), 0u) << parents;
}

// The fourth argument hard-links files, as the link count of 2 shows. Empty directories are
// copied, and symbolic links to files or directories are skipped, so nothing outside the tree is
// reached.
TEST_F(Directory, CopyIsBreadthFirstAndSkipsLinks) {
  const std::string outside = make_dir("/tmp");
  put(outside + "/secret", "outside");
  runtime::create_path_to_file(lstr_t(at("src/a/b/f")));
  put(at("src/top"), "1");
  put(at("src/a/mid"), "2");
  put(at("src/a/b/f"), "3");
  mkdir(at("src/empty").c_str(), 0755);
  ASSERT_EQ(symlink(outside.c_str(), at("src/a/link-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), at("src/link-file").c_str()), 0);

  directory_t::copy(at("src"), at("dst"), false, true);
  EXPECT_EQ(get(at("dst/top")), "1");
  EXPECT_EQ(get(at("dst/a/mid")), "2");
  EXPECT_EQ(get(at("dst/a/b/f")), "3");
  EXPECT_EQ(links(at("src/top")), 2u);  // hard links where allowed
  EXPECT_TRUE(file_t(lstr_t(at("dst/empty"))).is_dir());
  EXPECT_FALSE(present(at("dst/a/link-dir")));
  EXPECT_FALSE(present(at("dst/link-file")));

  // Without overwrite a taken target stops the copy; with it the copy goes on.
  EXPECT_THROW(directory_t::copy(at("src"), at("dst"), false, false), ex::creat_io_error_exception::shell);
  put(at("src/top"), "changed");
  // dst/top shares its inode with src/top, so it is unlinked first; otherwise writing "old" would
  // also change the source.
  unlink(at("dst/top").c_str());
  put(at("dst/top"), "old");
  directory_t::copy(at("src"), at("dst"), true, false);
  EXPECT_EQ(get(at("dst/top")), "changed");

  // An empty source creates nothing. A missing source or a source that is not a directory throws
  // with the reason in the message.
  mkdir(at("nothing").c_str(), 0755);
  directory_t::copy(at("nothing"), at("made"), false, false);
  EXPECT_FALSE(present(at("made")));  // an empty source makes nothing
  EXPECT_EQ(error_text<ex::dir_create_exception>([&] { directory_t::copy(at("none"), at("x"), false, false); }),
            "unable to copy directory \"" + at("none") + "\" -> \"" + at("x") + "\" because of source directory not exists");
  EXPECT_EQ(error_text<ex::dir_create_exception>([&] { directory_t::copy(at("src/top"), at("x"), false, false); }),
            "unable to copy directory \"" + at("src/top") + "\" -> \"" + at("x") + "\" because of source is not a directory");
  drop(outside);
}

// The copy does not descend into its own target inside the source, so there is no copy/copy.
TEST_F(Directory, CopyIntoItsOwnTreeEnds) {
  runtime::create_path_to_file(lstr_t(at("src/sub/f")));
  put(at("src/sub/f"), "x");
  mkdir(at("src/copy").c_str(), 0755);
  directory_t::copy(at("src"), at("src/copy"), false, false);
  EXPECT_EQ(get(at("src/copy/sub/f")), "x");
  EXPECT_FALSE(present(at("src/copy/copy")));
}

// Children are visited in listing order, and each directory is reported after its contents. Links
// are reported as files and never followed, and the name with a backslash is skipped. When the
// second argument is false, the root itself is left out.
TEST_F(Directory, IterateTreeIsDepthFirstInListingOrder) {
  const std::string outside = make_dir("/tmp");
  put(outside + "/hidden", "");
  runtime::create_path_to_file(lstr_t(at("t/b/d/f")));
  put(at("t/b/d/f"), "");
  put(at("t/b/e"), "");
  put(at("t/a"), "");
  put(at("t/odd\\name"), "");
  ASSERT_EQ(symlink(outside.c_str(), at("t/c-link").c_str()), 0);

  std::vector<std::string> seen;
  const auto file = [&](const file_t& f) { seen.push_back("f:" + f.full_path().substr(dir_.size() + 1)); };
  const auto dir = [&](const file_t& f) { seen.push_back("d:" + f.full_path().substr(dir_.size() + 1)); };
  directory_t::iterate_tree(lstr_t(at("t")), true, file, dir);
  EXPECT_EQ(seen, (strings{"f:t/a", "f:t/b/d/f", "d:t/b/d", "f:t/b/e", "d:t/b", "f:t/c-link", "d:t"}));

  seen.clear();
  directory_t::iterate_tree(lstr_t(at("t")), false, file, dir);
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.back(), "f:t/c-link");
  seen.clear();
  // A file given as the root is reported only when the root is included, and a missing root
  // reports nothing.
  directory_t::iterate_tree(lstr_t(at("t/a")), false, file, dir);
  directory_t::iterate_tree(lstr_t(at("none")), true, file, dir);
  EXPECT_TRUE(seen.empty());
  directory_t::iterate_tree(lstr_t(at("t/a")), true, file, dir);
  EXPECT_EQ(seen, (strings{"f:t/a"}));
  // The file visitor is called without a null check, so a null one throws when the first file is
  // reached.
  EXPECT_THROW(directory_t::iterate_tree(lstr_t(at("t")), true, nullptr, dir), std::bad_function_call);
  drop(outside);
}

// When the second argument is true the root is kept and only emptied. A link is removed as a link,
// so the files it points to survive, and a missing root is not an error.
TEST_F(Directory, RemoveTree) {
  const std::string outside = make_dir("/tmp");
  put(outside + "/precious", "keep");
  runtime::create_path_to_file(lstr_t(at("t/a/b/f")));
  put(at("t/a/b/f"), "");
  put(at("t/top"), "", 0444);
  put(at("t/odd\\name"), "");  // removed by its name, whatever a path would make of it
  put(at("t/ trail "), "");
  ASSERT_EQ(symlink(outside.c_str(), at("t/a/link").c_str()), 0);

  directory_t::remove_tree(lstr_t(at("t")), true, true, 0);
  EXPECT_TRUE(present(at("t")));
  EXPECT_TRUE(directory_t(lstr_t(at("t"))).files.empty());
  EXPECT_EQ(get(outside + "/precious"), "keep");
  directory_t::remove_tree(lstr_t(at("t")), false, true, 0);
  EXPECT_FALSE(present(at("t")));
  directory_t::remove_tree(lstr_t(at("none")), false, true, 0);

  // A link given as the root goes as a link.
  ASSERT_EQ(symlink(outside.c_str(), at("root-link").c_str()), 0);
  directory_t::remove_tree(lstr_t(at("root-link")), true, true, 0);
  EXPECT_TRUE(present(at("root-link")));
  directory_t::remove_tree(lstr_t(at("root-link")), false, true, 0);
  EXPECT_FALSE(present(at("root-link")));
  EXPECT_EQ(get(outside + "/precious"), "keep");
  drop(outside);
}

TEST_F(Directory, RemoveTreeWithAnAge) {
  runtime::create_path_to_file(lstr_t(at("t/young/deep/f")));
  put(at("t/young/deep/f"), "");
  runtime::create_path_to_file(lstr_t(at("t/old/deep/f")));
  put(at("t/old/deep/f"), "");
  put(at("t/old-top"), "");
  mkdir(at("t/empty").c_str(), 0755);
  age(at("t/old/deep/f"), 7200);
  age(at("t/old-top"), 7200);
  age(at("t/young/deep/f"), 60);

  // A file is removed when it was last read more than 3600 seconds ago, and a file read within
  // that time keeps its parent directories. Directories are removed only when they end up empty,
  // so the root stays because it still holds the young file.
  directory_t::remove_tree(lstr_t(at("t")), false, true, 3600);
  EXPECT_TRUE(present(at("t/young/deep/f")));  // read within the hour: kept with its directories
  EXPECT_FALSE(present(at("t/old")));
  EXPECT_FALSE(present(at("t/old-top")));
  EXPECT_FALSE(present(at("t/empty")));  // a directory's own age does not count
  EXPECT_TRUE(present(at("t")));

  // A plain file as the root, subject to the rule.
  put(at("single"), "");
  directory_t::remove_tree(lstr_t(at("single")), false, true, 3600);
  EXPECT_TRUE(present(at("single")));
  age(at("single"), 7200);
  directory_t::remove_tree(lstr_t(at("single")), false, true, 3600);
  EXPECT_FALSE(present(at("single")));
}

TEST_F(Directory, RemoveTreeFailures) {
  // Without write permission on locked, its file cannot be unlinked. When the third argument is
  // true the first failure throws; when it is false the failure is logged and the rest of the tree
  // is still removed.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  runtime::create_path_to_file(lstr_t(at("t/locked/f")));
  put(at("t/locked/f"), "");
  mkdir(at("t/unreadable").c_str(), 0755);
  chmod(at("t/locked").c_str(), 0555);
  const std::string text =
      error_text<ex::remove_io_error_exception>([&] { directory_t::remove_tree(lstr_t(at("t")), false, true, 0); });
  EXPECT_EQ(text.rfind("unable to remove file \"" + at("t/locked/f") + "\" because of ", 0), 0u) << text;
  EXPECT_NO_THROW(directory_t::remove_tree(lstr_t(at("t")), false, false, 0));  // logged, and the rest goes
  EXPECT_FALSE(present(at("t/unreadable")));
  // The permissions are restored so the scratch directory can be cleaned up.
  chmod(at("t/locked").c_str(), 0755);

  // A directory that cannot be opened throws even when the third argument is false, and the
  // message wraps directory_t's own open error.
  mkdir(at("t/closed").c_str(), 0000);
  const std::string listing =
      error_text<ex::remove_io_error_exception>([&] { directory_t::remove_tree(lstr_t(at("t")), false, false, 0); });
  EXPECT_EQ(listing.rfind("unable to read directory \"" + at("t/closed") + "\" because of unable to open directory \"", 0),
            0u)
      << listing;
  chmod(at("t/closed").c_str(), 0755);
}

}  // namespace
