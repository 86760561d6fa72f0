#include "cache/file_digests.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_damage.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/hash/digest.h"
#include "temp_dir.h"

namespace server::repository {
namespace {

using file_digests::identity_t;

std::string md5_of(const std::string& data) {
  runtime::hash::md5_t digest;
  digest.feed(data);
  return digest.finalize().hex_digest();
}

// A digest no content has, so that a test sees whether the recorded one or the bytes answer.
const std::string k_recorded(32, 'f');

class FileDigests : public ::testing::Test {
 protected:
  // A file of `content` whose digest is recorded as k_recorded.
  std::string recorded_file(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    kst_testing::write_file(path, content);
    const std::optional<identity_t> now = identity_t::of(path);
    EXPECT_TRUE(now.has_value());
    if (now) file_digests::moved(*now, path, k_recorded);
    return path;
  }

  kst_testing::temp_dir_t dir_{"kst-file-digests"};
};

TEST_F(FileDigests, ReadFromTheBytesOnceThenFromTheRecord) {
  const std::string path = dir_ / "a.dat";
  kst_testing::write_file(path, "content of a");
  EXPECT_EQ(file_digests::md5_of(path), md5_of("content of a"));
  EXPECT_EQ(file_digests::md5_of(path), md5_of("content of a"));
  EXPECT_EQ(file_digests::md5_of(recorded_file("b.dat", "content of b")), k_recorded);
  EXPECT_FALSE(identity_t::of(dir_.path()).has_value());
  EXPECT_FALSE(identity_t::of(dir_ / "none").has_value());
}

// The identity a directory listing read finds the file's record; a record of another identity
// gives way to the bytes.
TEST_F(FileDigests, AListedIdentityFindsItsRecord) {
  const std::string path = recorded_file("a.dat", "content of a");
  const runtime::directory_t listing{runtime::lstr_t(dir_.path())};
  ASSERT_EQ(listing.files.size(), 1u);
  runtime::fs::stat_t status;
  ASSERT_TRUE(listing.files.front()->get_stat(status));
  const std::optional<identity_t> listed = identity_t::of(status);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, *identity_t::of(path));
  const std::uint64_t reads = file_digests::reads();
  EXPECT_EQ(file_digests::md5_of(path, *listed), k_recorded);
  EXPECT_EQ(file_digests::reads(), reads);

  identity_t other = *listed;
  other.mtime_ns += 1;
  EXPECT_EQ(file_digests::md5_of(path, other), md5_of("content of a"));
  EXPECT_EQ(file_digests::reads(), reads + 1);

  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
  ASSERT_TRUE(runtime::file_t(runtime::lstr_t(dir_ / "sub")).get_stat(status));
  EXPECT_FALSE(identity_t::of(status).has_value());
}

// Every change of the bytes, or of what the name stands for, ends the record.
TEST_F(FileDigests, ARecordEndsWithTheIdentityOfTheBytes) {
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> change;  // returns the content after it
  } changes[] = {
      {"a byte flipped in place, the modification time kept",
       [](const std::string& path) {
         testing::damage_keeping_time(path);
         return kst_testing::read_file(path);
       }},
      {"written anew",
       [](const std::string& path) {
         kst_testing::write_file(path, "other");
         return std::string("other");
       }},
      {"another file renamed over it",
       [this](const std::string& path) {
         kst_testing::write_file(dir_ / "other", "same size..");
         EXPECT_EQ(::rename((dir_ / "other").c_str(), path.c_str()), 0);
         return std::string("same size..");
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const std::string path = recorded_file("file", "the content");
    ASSERT_EQ(file_digests::md5_of(path), k_recorded);
    const std::string content = c.change(path);
    EXPECT_EQ(file_digests::md5_of(path), md5_of(content));
  }
}

// A link or rename of this process's own keeps the digest; not when the bytes had changed since
// the digest was taken.
TEST_F(FileDigests, OwnLinksAndRenamesKeepTheDigest) {
  const std::string path = recorded_file("file", "the content");
  std::optional<identity_t> before = identity_t::of(path);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(::link(path.c_str(), (dir_ / "linked").c_str()), 0);
  file_digests::linked(*before, dir_ / "linked");
  EXPECT_EQ(file_digests::md5_of(dir_ / "linked"), k_recorded);
  EXPECT_EQ(file_digests::md5_of(path), k_recorded);

  std::optional<identity_t> digested;
  EXPECT_EQ(file_digests::read_md5(path, digested), md5_of("the content"));
  ASSERT_TRUE(digested.has_value());
  ASSERT_EQ(::rename(path.c_str(), (dir_ / "renamed").c_str()), 0);
  file_digests::moved(*digested, dir_ / "renamed", k_recorded);
  EXPECT_EQ(file_digests::md5_of(dir_ / "renamed"), k_recorded);

  const std::string changed = recorded_file("changed", "the content");
  testing::damage_keeping_time(changed);
  before = identity_t::of(changed);
  ASSERT_EQ(::link(changed.c_str(), (dir_ / "changed-link").c_str()), 0);
  file_digests::linked(*before, dir_ / "changed-link");
  EXPECT_EQ(file_digests::md5_of(dir_ / "changed-link"), md5_of(kst_testing::read_file(changed)));

  const std::string rewritten = dir_ / "rewritten";
  kst_testing::write_file(rewritten, "first");
  digested = identity_t::of(rewritten);
  kst_testing::write_file(rewritten, "second, longer");
  file_digests::moved(*digested, rewritten, k_recorded);
  EXPECT_EQ(file_digests::md5_of(rewritten), md5_of("second, longer"));
}

// The line a digests file keeps for a file of that identity.
std::string kept_line(const identity_t& i, const std::string& md5) {
  return std::to_string(i.device) + " " + std::to_string(i.inode) + " " + std::to_string(i.size) + " " +
         std::to_string(i.mtime_ns) + " " + std::to_string(i.ctime_ns) + " " + md5 + "\n";
}

// Waits until the clock that file times come from has left the tick of the file's last change,
// so that a digests file may keep its record.
void wait_for_the_next_tick(const std::string& path) {
  const std::optional<identity_t> file = identity_t::of(path);
  ASSERT_TRUE(file.has_value());
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec > file->ctime_ns) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A digests file serves a later process as this process's own records do, for as long as its
// load's handle lives: a record gives its digest to a file of its very identity only, and a
// file that is not all records is not used.
TEST_F(FileDigests, KeptRecordsServeFilesOfTheirIdentityOnly) {
  const std::string kept = dir_ / "kept";
  const std::string a = dir_ / "a", b = dir_ / "b";
  kst_testing::write_file(a, "content of a");
  kst_testing::write_file(b, "content of b");
  const identity_t ia = *identity_t::of(a), ib = *identity_t::of(b);

  // A line of another change time, as the file had before a change that kept its other times.
  identity_t changed = ib;
  changed.ctime_ns -= 1;
  kst_testing::write_file(kept, "KST-DIGESTS 1\n" + kept_line(ia, k_recorded) + kept_line(changed, k_recorded));
  file_digests::sh_kept_t held = file_digests::load_kept(kept);
  ASSERT_TRUE(held);
  EXPECT_EQ(file_digests::md5_of(a), k_recorded);
  EXPECT_EQ(file_digests::md5_of(b), md5_of("content of b"));
  // Without the handle the record is gone: the bytes answer.
  held.reset();
  EXPECT_EQ(file_digests::md5_of(a), md5_of("content of a"));

  const std::string c = dir_ / "c";
  kst_testing::write_file(c, "content of c");
  const std::string good = kept_line(*identity_t::of(c), k_recorded);
  for (const std::string& text : {"KST-DIGESTS 2\n" + good, good, "KST-DIGESTS 1\n" + good + "1 2 3 4 5 nothex\n",
                                  "KST-DIGESTS 1\n" + good.substr(0, good.size() - 1)}) {
    kst_testing::write_file(kept, text);
    EXPECT_FALSE(file_digests::load_kept(kept)) << text;
  }
  EXPECT_EQ(file_digests::md5_of(c), md5_of("content of c"));
  // A file of many lines is read in pieces, lines across their bounds; a cut last line spoils
  // all of it.
  std::vector<std::string> many;
  std::string lines = "KST-DIGESTS 1\n";
  const std::string other(32, 'e');
  for (int k = 0; k < 1500; ++k) {
    many.push_back(recorded_file("many" + std::to_string(k), "content " + std::to_string(k)));
    lines += kept_line(*identity_t::of(many.back()), other);
  }
  kst_testing::write_file(kept, lines.substr(0, lines.size() - 1));
  EXPECT_FALSE(file_digests::load_kept(kept));
  EXPECT_EQ(file_digests::md5_of(many.front()), k_recorded);
  kst_testing::write_file(kept, lines);
  held = file_digests::load_kept(kept);
  ASSERT_TRUE(held);
  for (const std::string& file : many) ASSERT_EQ(file_digests::md5_of(file), other) << file;

  ASSERT_EQ(::symlink(kept.c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_FALSE(file_digests::load_kept(dir_ / "link"));
  EXPECT_FALSE(file_digests::load_kept(dir_ / "none"));
}

// Saved are the records of the files as they are now, once their last change is a tick old.
TEST_F(FileDigests, SavedRecordsAreOfTheFilesPresentIdentity) {
  const std::string a = recorded_file("a", "content of a");
  const std::string b = recorded_file("b", "content of b");
  const std::string unknown = dir_ / "unknown";
  kst_testing::write_file(unknown, "never digested");
  testing::damage_keeping_time(b);
  wait_for_the_next_tick(b);
  file_digests::save_kept(dir_ / "kept", {a, b, unknown, dir_ / "none"});
  EXPECT_EQ(kst_testing::read_file(dir_ / "kept"), "KST-DIGESTS 1\n" + kept_line(*identity_t::of(a), k_recorded));

  // Many files: the file is written in pieces, and every line is in it once, in order.
  std::vector<std::string> files;
  std::string expected = "KST-DIGESTS 1\n";
  for (int k = 0; k < 1500; ++k) {
    files.push_back(recorded_file("many" + std::to_string(k), "content " + std::to_string(k)));
    expected += kept_line(*identity_t::of(files.back()), k_recorded);
  }
  ASSERT_GT(expected.size(), std::size_t(2) << 16);
  file_digests::save_kept(dir_ / "kept", files);
  EXPECT_EQ(kst_testing::read_file(dir_ / "kept"), expected);
}

// The removal of another name of a file leaves the file's record with it; not when the bytes
// changed since the record was taken.
TEST_F(FileDigests, RemovingAnotherLinkKeepsTheRecord) {
  const std::string path = recorded_file("file", "the content");
  const identity_t unlinked = *identity_t::of(path);
  ASSERT_EQ(::link(path.c_str(), (dir_ / "other").c_str()), 0);
  file_digests::linked(unlinked, dir_ / "other");
  const identity_t before = *identity_t::of(path);
  ASSERT_TRUE(file_digests::remove_other_link(path, dir_ / "other"));
  EXPECT_FALSE(identity_t::of(dir_ / "other").has_value());
  EXPECT_NE(identity_t::of(path)->ctime_ns, before.ctime_ns);
  EXPECT_EQ(file_digests::md5_of(path), k_recorded);

  const std::string changed = recorded_file("changed", "the content");
  ASSERT_EQ(::link(changed.c_str(), (dir_ / "changed-link").c_str()), 0);
  testing::damage_keeping_time(changed);
  ASSERT_TRUE(file_digests::remove_other_link(changed, dir_ / "changed-link"));
  EXPECT_EQ(file_digests::md5_of(changed), md5_of(kst_testing::read_file(changed)));

  errno = 0;
  EXPECT_FALSE(file_digests::remove_other_link(path, dir_ / "none"));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace server::repository
