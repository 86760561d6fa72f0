#include "server/repository/cache/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/seams.h"
#include "runtime/fs/volume.h"
#include "runtime/hash/digest.h"
#include "server/repository/host/server.h"
#include "temp_dir.h"

namespace server {
namespace {

std::string md5_of(const std::string& data) {
  runtime::hash::md5_t digest;
  digest.feed(data);
  return digest.finalize().hex_digest();
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool exists(const std::string& path) { return runtime::file::exists(path.c_str()); }

// Every file under a directory, by path relative to it.
std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  runtime::directory_t::iterate_tree(runtime::lstr_t(root), false,
                                     [&](const runtime::file_t& f) { out.push_back(f.full_path().substr(root.size() + 1)); },
                                     [](const runtime::file_t&) {});
  std::sort(out.begin(), out.end());
  return out;
}

// Puts other content under a name the way a careless tool would not: a new file renamed over it,
// so that the revision files linked to the old one keep theirs.
void replace_file(const std::string& path, const std::string& content) {
  kst_testing::write_file(path + ".new", content);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

class FileCache : public ::testing::Test {
 protected:
  FileCache() : host_(settings()), cache_(*host_.file_cache()) {}

  server_t::settings_t settings() {
    server_t::settings_t s;
    s.work_dir = dir_ / ".server";
    return s;
  }
  // A file of a revision, as the downloader leaves it.
  std::string revision_file(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    runtime::file::create_path_to_file(runtime::lstr_t(path), 0755);
    kst_testing::write_file(path, content);
    return path;
  }

  kst_testing::temp_dir_t dir_;
  server_t host_;
  file_cache_t& cache_;
};

TEST_F(FileCache, Names) {
  EXPECT_EQ(cache_.make_name("d41d8cd98f00b204e9800998ecf8427e", 0),
            cache_.path() + "/7e/d41d8cd98f00b204e9800998ecf8427e.0");
  EXPECT_EQ(cache_.http_download_path("00ff", 12), cache_.path() + "/ff/00ff.12.http");
  EXPECT_TRUE(exists(cache_.path() + "/ff"));
  EXPECT_EQ(cache_.kscp_download_path("00ff", 12), cache_.path() + "/ff/00ff.12.kscp");
  for (const char* bad : {"", "0", "../../../etc/x", "0123456789abcdef0123456789abcdeg", "ab/cd"}) {
    EXPECT_THROW(cache_.make_name(bad, 1), exceptions_namespace::BUG_exception::shell) << bad;
  }
}

TEST_F(FileCache, StoreLinkValidateAndCorruptedCopies) {
  const std::string content = "revision file content";
  const std::string md5 = md5_of(content);
  const std::string downloaded = revision_file("rev1/a.dat", content);
  cache_.store(downloaded, md5, static_cast<std::uint32_t>(content.size()));
  const std::string cached = cache_.make_name(md5, static_cast<std::uint32_t>(content.size()));
  EXPECT_EQ(inode(cached), inode(downloaded));

  // Linked into two new revisions: one inode for all.
  ASSERT_TRUE(cache_.link(dir_ / "rev2/a.dat", md5, static_cast<std::uint32_t>(content.size()), true));
  ASSERT_TRUE(cache_.link(dir_ / "rev3/sub/a.dat", md5, static_cast<std::uint32_t>(content.size()), true));
  EXPECT_EQ(inode(dir_ / "rev2/a.dat"), inode(cached));
  EXPECT_EQ(inode(dir_ / "rev3/sub/a.dat"), inode(cached));
  EXPECT_EQ(kst_testing::read_file(dir_ / "rev3/sub/a.dat"), content);
  // A destination that exists is replaced.
  revision_file("rev4/a.dat", "stale");
  ASSERT_TRUE(cache_.link(dir_ / "rev4/a.dat", md5, static_cast<std::uint32_t>(content.size()), true));
  EXPECT_EQ(inode(dir_ / "rev4/a.dat"), inode(cached));

  // Unknown content, or known under another size: nothing to link.
  EXPECT_FALSE(cache_.link(dir_ / "rev5/b.dat", md5_of("other"), 5, true));
  EXPECT_FALSE(cache_.link(dir_ / "rev5/a.dat", md5, 3, true));
  EXPECT_FALSE(exists(dir_ / "rev5/a.dat"));

  cache_.validate();
  EXPECT_TRUE(exists(cached));

  // One byte changed, then the file cut: found, removed with every copy, never linked.
  const std::string broken[] = {"revision file contenT", "revision file"};
  for (const std::string& bad : broken) {
    cache_.store(downloaded, md5, static_cast<std::uint32_t>(content.size()));
    kst_testing::write_file(cached + ".1", content);
    replace_file(cached, bad);
    EXPECT_FALSE(cache_.link(dir_ / "rev6/a.dat", md5, static_cast<std::uint32_t>(content.size()), true)) << bad;
    EXPECT_FALSE(exists(dir_ / "rev6/a.dat"));
    EXPECT_FALSE(exists(cached));
    EXPECT_FALSE(exists(cached + ".1"));
    // The revisions linked before keep the good content.
    EXPECT_EQ(kst_testing::read_file(dir_ / "rev2/a.dat"), content);
  }
  // Without the check a copy is linked as it is.
  cache_.store_mem(content, md5);
  EXPECT_TRUE(cache_.link(dir_ / "rev7/a.dat", md5, static_cast<std::uint32_t>(content.size()), false));
}

TEST_F(FileCache, StoreKeepsWhatItHasAndRefusesMissingFiles) {
  const std::string md5 = md5_of("x");
  cache_.store_mem("x");
  const std::string cached = cache_.make_name(md5, 1);
  ASSERT_EQ(kst_testing::read_file(cached), "x");
  // The cache already holds the content: nothing is compared, nothing is replaced.
  replace_file(cached, "y");
  cache_.store(revision_file("r/x", "x"), md5, 1);
  cache_.store_mem("x", md5);
  EXPECT_EQ(kst_testing::read_file(cached), "y");

  // Digest and size computed when not given.
  const std::string path = revision_file("r/z", "zz");
  cache_.store(path);
  EXPECT_EQ(inode(cache_.make_name(md5_of("zz"), 2)), inode(path));

  try {
    cache_.store(dir_ / "r/missing", md5, 1);
    ADD_FAILURE();
  } catch (const exceptions_namespace::io_error_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()),
              "unable to store file \"" + dir_ / "r/missing" + "\" to cache because of file does not exist");
  }

  cache_.remove(md5, 1);
  EXPECT_FALSE(exists(cached));
  cache_.remove(md5, 1);  // gone already: logged only
  // Only the cache directory itself: anything else of its name is replaced.
  runtime::file::remove(cache_.path(), false);
  kst_testing::write_file(cache_.path(), "not a directory");
  cache_.store_mem("x");
  EXPECT_EQ(kst_testing::read_file(cached), "x");
}

// A file let go of leaves the cache: the copy that is the file itself goes, another copy of the
// content stays.
TEST_F(FileCache, ReleaseRemovesTheCopyThatIsTheFile) {
  const std::string md5 = md5_of("kept");
  const std::string stored = revision_file("r1/f", "kept");
  cache_.store(stored, md5, 4);
  const std::string cached = cache_.make_name(md5, 4);
  ASSERT_EQ(inode(cached), inode(stored));
  const std::string other = revision_file("r2/f", "kept");
  cache_.release(other, md5, 4);
  EXPECT_EQ(inode(cached), inode(stored));
  cache_.release(stored, md5, 4);
  EXPECT_FALSE(exists(cached));
  EXPECT_EQ(kst_testing::read_file(stored), "kept");
  cache_.release(stored, md5, 4);
  cache_.release(dir_ / "none", md5, 4);
}

// The cache of a run's own work directory, under a directory of its own.
class FileCacheOwnWorkDir : public ::testing::Test {
 protected:
  static server_t::settings_t own_settings(const kst_testing::temp_dir_t& dir) {
    server_t::settings_t settings;
    settings.work_dir = dir / ".server";
    settings.own_work_dir = true;
    return settings;
  }

  kst_testing::temp_dir_t dir;
  const server_t host{own_settings(dir)};
  file_cache_t& cache = *host.file_cache();
};

// In the run's own work directory the cache keeps no copies: a stored file is held where it
// is, linked from there once its own bytes still hold the content, and forgotten when it is
// released or its content removed. Lent files are held the same way.
TEST_F(FileCacheOwnWorkDir, StoredFilesAreHeldWhereTheyAre) {
  const std::string content = "held content";
  const std::string md5 = md5_of(content);
  const auto size = static_cast<std::uint32_t>(content.size());
  const std::string stored = dir / "update/a.dat";
  runtime::file::create_path_to_file(runtime::lstr_t(stored), 0755);
  kst_testing::write_file(stored, content);

  cache.store(stored, md5, size);
  EXPECT_EQ(files_under(cache.path()), std::vector<std::string>{});
  ASSERT_TRUE(cache.link(dir / "update/sub/b.dat", md5, size, true));
  EXPECT_EQ(inode(dir / "update/sub/b.dat"), inode(stored));
  EXPECT_FALSE(cache.link(dir / "update/c.dat", md5_of("other"), 5, true));
  EXPECT_FALSE(cache.link(dir / "update/c.dat", md5, size - 1, true));
  EXPECT_FALSE(exists(dir / "update/c.dat"));

  // Released, the file is no longer given out, and stays as it is.
  cache.release(stored, md5, size);
  EXPECT_FALSE(cache.link(dir / "update/d.dat", md5, size, true));
  EXPECT_EQ(kst_testing::read_file(stored), content);

  // Files held with the content are tried in the order they came; one whose bytes changed (the
  // same size, so that only its digest tells) is passed over and forgotten, never removed.
  const std::string changed = "held contenT";
  cache.store(stored, md5, size);
  cache.lend(dir / "update", "sub/b.dat", md5, size);
  replace_file(stored, changed);
  ASSERT_TRUE(cache.link(dir / "update/e.dat", md5, size, true));
  EXPECT_EQ(inode(dir / "update/e.dat"), inode(dir / "update/sub/b.dat"));
  EXPECT_EQ(kst_testing::read_file(stored), changed);
  replace_file(stored, content);
  ASSERT_TRUE(cache.link(dir / "update/f.dat", md5, size, true));
  EXPECT_EQ(inode(dir / "update/f.dat"), inode(dir / "update/sub/b.dat"));

  // A removed content is no longer given out; bytes from memory are held in the cache's own
  // file.
  cache.remove(md5, size);
  EXPECT_FALSE(cache.link(dir / "update/g.dat", md5, size, true));
  cache.store_mem(content, md5);
  ASSERT_TRUE(cache.link(dir / "update/g.dat", md5, size, true));
  EXPECT_EQ(inode(dir / "update/g.dat"), inode(cache.make_name(md5, size)));

  // Download files lie in the cache directory itself, made with the first of them.
  for (const std::string& text : {md5_of("one"), md5_of("two"), md5_of("one")}) {
    EXPECT_EQ(cache.http_download_path(text, 3), cache.path() + "/" + text + ".3.http");
    EXPECT_TRUE(runtime::file_t(runtime::lstr_t(cache.path())).is_dir());
  }
}

// Many contents held at once are each found: the records are looked up by content, grow, and
// drop forgotten ones, also when most of them are forgotten.
TEST_F(FileCacheOwnWorkDir, ManyHeldFiles) {
  const int count = 3000;
  const auto content = [](int i) { return "file " + std::to_string(i); };
  const auto path = [this](int i) { return dir / ("update/d" + std::to_string(i % 7) + "/f" + std::to_string(i)); };
  for (int i = 0; i < count; ++i) {
    runtime::file::create_path_to_file(runtime::lstr_t(path(i)), 0755);
    kst_testing::write_file(path(i), content(i));
    cache.store(path(i), md5_of(content(i)), static_cast<std::uint32_t>(content(i).size()));
  }
  // Two in three are let go of, then half of those lent again (as a commit does).
  for (int i = 0; i < count; ++i) {
    if (i % 3 != 0) cache.release(path(i), md5_of(content(i)), static_cast<std::uint32_t>(content(i).size()));
  }
  for (int i = 1; i < count; i += 3) {
    cache.lend(dir / "update", path(i).substr((dir / "update/").size()), md5_of(content(i)),
               static_cast<std::uint32_t>(content(i).size()));
  }
  for (int i = 0; i < count; ++i) {
    const std::string dest = dir / ("linked/f" + std::to_string(i));
    EXPECT_EQ(cache.link(dest, md5_of(content(i)), static_cast<std::uint32_t>(content(i).size()), true), i % 3 != 2)
        << i;
    if (i % 3 != 2) {
      EXPECT_EQ(kst_testing::read_file(dest), content(i));
    }
  }
}

// A file system allows a limited number of links per file: the next copy takes over.
int (*g_real_link)(const char*, const char*) = nullptr;
std::string g_full_base;
int link_limited(const char* existing, const char* new_path) {
  if (g_full_base == existing) {
    errno = EMLINK;
    return -1;
  }
  return g_real_link(existing, new_path);
}

TEST_F(FileCache, LinkLimitMakesNumberedCopies) {
  const std::string md5 = md5_of("popular");
  cache_.store_mem("popular");
  const std::string base = cache_.make_name(md5, 7);
  g_full_base = base;
  g_real_link = runtime::fs::seams::set_link(&link_limited);
  const bool first = cache_.link(dir_ / "rev1/p", md5, 7, true);
  const bool second = cache_.link(dir_ / "rev2/p", md5, 7, true);
  runtime::fs::seams::set_link(g_real_link);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(kst_testing::read_file(base + ".1"), "popular");
  EXPECT_NE(inode(base + ".1"), inode(base));
  EXPECT_EQ(inode(dir_ / "rev1/p"), inode(base + ".1"));
  EXPECT_EQ(inode(dir_ / "rev2/p"), inode(base + ".1"));
  EXPECT_FALSE(exists(base + ".2"));
}

TEST_F(FileCache, NoLinkAcrossFileSystems) {
  const std::string other_fs = "/dev/shm";
  if (!exists(other_fs) || runtime::is_on_same_fs(other_fs.c_str(), dir_.path().c_str())) {
    GTEST_SKIP() << "no second file system at " << other_fs;
  }
  char pattern[] = "/dev/shm/kst-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dest_dir = pattern;
  cache_.store_mem("far");
  const std::vector<std::string> before = files_under(cache_.path());
  EXPECT_FALSE(cache_.link(dest_dir + "/rev/f", md5_of("far"), 3, true));
  EXPECT_FALSE(exists(dest_dir + "/rev/f"));
  EXPECT_EQ(files_under(cache_.path()), before);
  // A file of the other file system is stored as a copy.
  kst_testing::write_file(dest_dir + "/away", "away");
  cache_.store(dest_dir + "/away", md5_of("away"), 4);
  EXPECT_EQ(kst_testing::read_file(cache_.make_name(md5_of("away"), 4)), "away");
  EXPECT_NE(inode(cache_.make_name(md5_of("away"), 4)), inode(dest_dir + "/away"));
  runtime::file::remove(dest_dir, false);
}

TEST_F(FileCache, ValidateRemovesWhatIsNotAValidCacheFile) {
  const std::string good = "good content";
  cache_.store_mem(good);
  const std::string kept = cache_.make_name(md5_of(good), static_cast<std::uint32_t>(good.size()));
  const std::string root = cache_.path();
  const std::string md5 = md5_of("other");
  const std::string sub = root + "/" + md5.substr(30);
  runtime::file::create_path(sub, 0755);
  kst_testing::write_file(sub + "/" + md5 + ".5", "other");              // valid
  kst_testing::write_file(sub + "/" + md5 + ".5.1", "other");            // a numbered copy
  kst_testing::write_file(sub + "/" + md5 + ".6", "other");              // wrong size
  kst_testing::write_file(sub + "/" + md5_of("x") + ".5", "other");      // wrong digest
  kst_testing::write_file(sub + "/" + md5.substr(1) + ".5", "other");    // 31 digits
  kst_testing::write_file(sub + "/" + md5 + ".5.http", "other");         // a download left over
  kst_testing::write_file(root + "/" + md5 + ".5", "other");             // valid, in the root
  runtime::file::create_path(root + "/abc/de", 0755);                    // three characters
  kst_testing::write_file(root + "/abc/de/" + md5 + ".5", "other");
  // A link is removed as a link; what it points to is not touched.
  kst_testing::temp_dir_t outside;
  kst_testing::write_file(outside / "keep", "outside");
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/ab").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (sub + "/" + md5_of("outside") + ".7").c_str()), 0);

  cache_.validate();
  std::vector<std::string> expected = {kept.substr(root.size() + 1), md5 + ".5", md5.substr(30) + "/" + md5 + ".5"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_under(root), expected);
  EXPECT_EQ(kst_testing::read_file(outside / "keep"), "outside");
  EXPECT_FALSE(exists(root + "/ab"));
}

TEST_F(FileCache, ClearByAgeAndReferences) {
  const std::string old_md5 = md5_of("old"), new_md5 = md5_of("new"), linked_md5 = md5_of("linked");
  cache_.store_mem("old");
  cache_.store_mem("new");
  const std::string linked_path = revision_file("rev/linked", "linked");
  cache_.store(linked_path);
  const std::string old_name = cache_.make_name(old_md5, 3), new_name = cache_.make_name(new_md5, 3),
                    linked_name = cache_.make_name(linked_md5, 6);
  auto set_atime = [](const std::string& path, long ago) {
    const long when = static_cast<long>(::time(nullptr)) - ago;
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
  };
  set_atime(old_name, 3600);
  set_atime(linked_name, 3600);
  set_atime(new_name, 10);

  cache_.clear(600, true);
  EXPECT_FALSE(exists(old_name));
  EXPECT_TRUE(exists(new_name));
  EXPECT_TRUE(exists(linked_name));  // still in a revision
  cache_.clear(600, false);
  EXPECT_FALSE(exists(linked_name));
  EXPECT_TRUE(exists(linked_path));
  // Seconds 0: only files without an access time go.
  cache_.clear(0, false);
  EXPECT_TRUE(exists(new_name));
  set_atime(new_name, static_cast<long>(::time(nullptr)));
  cache_.clear(0, false);
  EXPECT_FALSE(exists(new_name));
}

// Several stores of one content at once (each with a cache object of its own, as separate
// processes have) end with one complete cache file and no temporary file.
TEST_F(FileCache, ConcurrentStoresLeaveOneWholeFile) {
  std::string content(4 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 12));
  const std::string md5 = md5_of(content);
  std::vector<std::string> sources;
  for (int i = 0; i < 4; ++i) sources.push_back(revision_file("src/" + std::to_string(i), content));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      try {
        file_cache_t own(host_);
        if (t % 2 == 0) own.store_mem(content, md5);
        else own.store(sources[t / 2], md5, static_cast<std::uint32_t>(content.size()));
      } catch (...) {
        ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string name = cache_.make_name(md5, static_cast<std::uint32_t>(content.size()));
  EXPECT_EQ(md5_of(kst_testing::read_file(name)), md5);
  EXPECT_EQ(files_under(cache_.path()), std::vector<std::string>{name.substr(cache_.path().size() + 1)});
}

}  // namespace
}  // namespace server
