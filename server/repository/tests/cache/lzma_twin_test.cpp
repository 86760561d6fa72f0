/*
 * Tests the unpacked twin of a ".lzma" file, which is kept in a shared twin directory and named
 * from the compressed digest, compressed size and unpacked digest. Each test publishes files into
 * temporary revision directories, builds entries for them, and reaches twins through
 * entry->lzma_twin() or twin_cache.get. It checks sharing across revisions and threads, rebuilding
 * after clear or deletion, keeping twins that were used recently, and refusing damaged input or
 * badly formed twin names. The global twin_cache is pointed at a fresh directory for each test and
 * emptied afterwards.
 */
#include "server/repository/cache/lzma_twin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "network/requests/request_queue.h"
#include "runtime/codecs/lzma.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "server/repository/errors/exceptions.h"
#include "temp_dir.h"
#include "log_lines.h"
#include "testnet.h"

namespace server::repository {
namespace {

namespace upn = kst_testing::upn;

std::string md5_of(const std::string& data) {
  runtime::hash::md5_t digest;
  digest.feed(data);
  return digest.finalize().hex_digest();
}

// A null queue gives an empty string, so a missing file fails the comparison instead of being
// dereferenced.
std::string content_of(const network::sh_request_queue& queue) {
  std::string out;
  if (queue) queue->copy(out);
  return out;
}

// The names in the twin directory.
std::vector<std::string> twin_files(const std::string& directory) {
  std::vector<std::string> names;
  const runtime::directory_t listing{runtime::lstr_t(directory)};
  // Only entries in listing.files are taken, so the count is the number of twin files on disk.
  for (const runtime::file_t* item : listing.files) names.push_back(item->get_name());
  return names;
}

class LzmaTwin : public ::testing::Test {
 protected:
  // twin_cache is shared by every test, so each fixture points it at its own temporary directory.
  LzmaTwin() { twin_cache.set_directory(twins_.path()); }
  ~LzmaTwin() override {
    // Empties the cache and detaches its directory, so twins made by one test cannot be found by
    // the next.
    twin_cache.clear(0);
    twin_cache.set_directory(std::string());
  }

  // A ".lzma" file of a revision as the test update network publishes it; its entry.
  sh_entry_t publish(const std::string& revision, const upn::file_t& file) {
    const std::string dir = revisions_ / revision;
    // "bases" is created because the published names in these tests sit in that subdirectory.
    runtime::file::create_path(dir + "/bases", 0755);
    kst_testing::write_file(dir + "/" + file.name, upn::publish(file).served);
    // The entry gets the revision directory as its root, the file on disk, and the listing name.
    return std::make_shared<entry_t>(runtime::sh_string_t(dir), runtime::file_t(runtime::lstr_t(dir + "/" + file.name)),
                                     std::string(file.name));
  }

  kst_testing::temp_dir_t twins_{"kst-twins"};
  kst_testing::temp_dir_t revisions_{"kst-revisions"};
};

TEST_F(LzmaTwin, UnpacksOnceAndMatchesTheListing) {
  const upn::file_t file = upn::make_file("bases/daily.vdb.lzma", 20000, 31);
  const upn::published_file_t listed = upn::publish(file);
  const sh_entry_t entry = publish("12020210401000000", file);
  ASSERT_TRUE(entry->lzma());
  ASSERT_EQ(entry->md5(), listed.md5);

  const sh_lzma_twin_t twin = entry->lzma_twin();
  ASSERT_TRUE(twin && twin->ready());
  // The key is the compressed digest and the compressed size joined by ';'. The file name adds the
  // unpacked digest as a third part.
  const std::string key = listed.md5 + ";" + std::to_string(listed.size);
  EXPECT_EQ(twin->key(), key);
  EXPECT_EQ(twin->file_name(), key + ";" + md5_of(file.content));
  EXPECT_EQ(twin->unpacked_md5(), md5_of(file.content));
  EXPECT_EQ(twin->unpacked_size(), file.content.size());
  EXPECT_EQ(twin->compressed_size(), listed.size);
  EXPECT_EQ(twin_files(twins_.path()), std::vector<std::string>{twin->file_name()});
  EXPECT_EQ(content_of(twin->get_file(*entry->root(), entry)), file.content);
  EXPECT_EQ(entry->lzma_twin(), twin);  // kept by the entry

  // The program's encoder packs the twin back byte for byte into what the network listed.
  std::string repacked = file.content;
  runtime::lzma::compress(repacked);
  EXPECT_EQ(md5_of(repacked), listed.md5);

  // The same content in another revision shares the twin; a cleared twin is made again alike.
  const sh_entry_t other = publish("12020210402000000", file);
  EXPECT_EQ(other->lzma_twin(), twin);
  // clear(0) deletes the files even though this test still holds the twin objects.
  twin_cache.clear(0);
  EXPECT_TRUE(twin_files(twins_.path()).empty());
  // Entries keep the twin they were given, and a copy of an entry takes it along.
  EXPECT_EQ(entry->lzma_twin(), twin);
  const sh_entry_t copy = std::make_shared<entry_t>(*entry, runtime::sh_string_t(std::string("/elsewhere")));
  EXPECT_EQ(copy->lzma_twin(), twin);
  // After the clear, a new revision gets a new twin object. Its file name is the same and its
  // content matches the unpacked data.
  const sh_entry_t third = publish("12020210403000000", file);
  const sh_lzma_twin_t again = third->lzma_twin();
  ASSERT_NE(again, twin);
  EXPECT_EQ(again->file_name(), twin->file_name());
  EXPECT_EQ(runtime::file_t(runtime::lstr_t(twins_ / again->file_name())).md5(), md5_of(file.content));
}

TEST_F(LzmaTwin, ConcurrentRequestsUnpackOnce) {
  const upn::file_t file = upn::make_file("bases/main.vdb.lzma", 200000, 32);
  std::vector<sh_entry_t> entries;
  // Four revisions share the same content, so all four entries map to one key.
  for (int i = 0; i < 4; ++i) entries.push_back(publish("1202021040100000" + std::to_string(i), file));
  std::vector<sh_lzma_twin_t> twins(entries.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The four threads race on twin_cache.get for that one key. The checks below require a single
    // shared object and a single file on disk.
    threads.emplace_back([&, i] { twins[i] = twin_cache.get(*entries[i]->root(), *entries[i]); });
  }
  for (std::thread& t : threads) t.join();
  for (const sh_lzma_twin_t& twin : twins) EXPECT_EQ(twin, twins[0]);
  EXPECT_EQ(twin_files(twins_.path()).size(), 1u);
}

TEST_F(LzmaTwin, AFileGoneFromDiskIsMadeAgain) {
  const upn::file_t file = upn::make_file("bases/extra.vdb.lzma", 5000, 33);
  const sh_entry_t entry = publish("12020210401000000", file);
  const sh_lzma_twin_t twin = entry->lzma_twin();
  // Only the file is deleted. The twin object still believes it is ready.
  ASSERT_TRUE(runtime::file_t(runtime::lstr_t(twins_ / twin->file_name())).remove());

  testing::log_lines_t log;
  EXPECT_EQ(content_of(twin->get_file(*entry->root(), entry)), file.content);
  EXPECT_TRUE(runtime::file::exists((twins_ / twin->file_name()).c_str()));
  // get_file logs a load failure naming the twin file, then writes the file again and serves the
  // right content.
  EXPECT_TRUE(log.has("ERR Failed to load entry \"" + twin->file_name() + "\" because of"));
}

TEST_F(LzmaTwin, ClearKeepsTwinsUsedRecently) {
  const upn::file_t file = upn::make_file("bases/kept.vdb.lzma", 3000, 34);
  const sh_entry_t entry = publish("12020210401000000", file);
  const sh_lzma_twin_t twin = entry->lzma_twin();
  // The twin was used just before clear(3), so clear(3) keeps both the object and its file.
  twin_cache.clear(3);
  EXPECT_EQ(twin_cache.get(*entry->root(), *entry), twin);
  EXPECT_TRUE(runtime::file::exists((twins_ / twin->file_name()).c_str()));
}

TEST_F(LzmaTwin, OnlyLzmaEntriesHaveTwins) {
  const std::string dir = revisions_ / "plain";
  kst_testing::write_file(dir + ".vdb", "data");
  const auto plain = std::make_shared<entry_t>(runtime::sh_string_t(revisions_.path()),
                                               runtime::file_t(runtime::lstr_t(dir + ".vdb")), std::string());
  EXPECT_EQ(plain->lzma_twin(), nullptr);
  // An entry without ".lzma" gets no twin from either path.
  EXPECT_EQ(twin_cache.get(revisions_.path(), *plain), nullptr);

  // A packed file that is damaged makes no twin, and the next request tries again.
  kst_testing::write_file(revisions_ / "bad.lzma", "not lzma at all");
  const auto bad = std::make_shared<entry_t>(runtime::sh_string_t(revisions_.path()),
                                             runtime::file_t(runtime::lstr_t(revisions_ / "bad.lzma")), std::string());
  // Both calls throw, which shows a failure is not remembered. No partial file is left behind.
  EXPECT_THROW(bad->lzma_twin(), exceptions_namespace::compress_exception::shell);
  EXPECT_THROW(bad->lzma_twin(), exceptions_namespace::compress_exception::shell);
  EXPECT_TRUE(twin_files(twins_.path()).empty());
}

// A twin name has three parts split by ';': the compressed md5, the compressed size and the
// unpacked md5. Wrong part counts and a short first part are refused from the name alone. With
// verify set, the file's md5 must equal the third part. The size part accepts "0x64", which parses
// as 100, while key() keeps the text as written.
TEST_F(LzmaTwin, TwinFileNamesAreChecked) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string content = "unpacked";
  struct {
    std::string name;
    bool verify;
    std::string error;
  } cases[] = {
      {md5 + ";100", false, "invalid vdb cache item name, must contain 3 parts"},
      {md5 + ";100;" + md5_of(content) + ";x", false, "invalid vdb cache item name, must contain 3 parts"},
      {"0123;100;" + md5_of(content), false, "invalid vdb cache item name, hash is not md5"},
      {md5 + ";100;" + md5, true, "invalid vdb cache item, file is corrupt"},
      {md5 + ";0x64;" + md5_of(content), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kst_testing::write_file(twins_ / c.name, content);
    // "key" is only the starting value. A successful load replaces it with the key taken from the
    // file name.
    lzma_twin_t twin("key");
    try {
      twin.load(runtime::file_t(runtime::lstr_t(twins_ / c.name)), c.verify);
      EXPECT_EQ(c.error, "");
      EXPECT_TRUE(twin.ready());
      EXPECT_EQ(twin.compressed_size(), 100u);
      EXPECT_EQ(twin.key(), md5 + ";0x64");
      EXPECT_EQ(content_of(twin.entry()->get_file(0)), content);
    } catch (const exceptions_namespace::repository_exception::shell& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_FALSE(twin.ready());
    }
  }
}

}  // namespace
}  // namespace server::repository
