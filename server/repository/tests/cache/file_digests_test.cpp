#include "cache/file_digests.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "cache/file_damage.h"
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

}  // namespace
}  // namespace server::repository
