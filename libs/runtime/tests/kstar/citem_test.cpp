/*
 * Tests cached items: when a file's bytes are read at once or deferred to first use, and how loads
 * feed the cache's memory statistics. It also covers how item buffers share one string, how flush
 * writes back or deletes a file, and the cache interface's naming and display. A bare cache
 * forwards every hook to the base interface, so the items see only the shared statistics. The
 * raised helper turns an expected exception kind into its message, so failures compare as plain
 * text.
 */
#include "runtime/kstar/citem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "logging/capture.h"
#include "runtime/exceptions/kinds.h"
#include "temp_dir.h"

namespace {

using runtime::citem_t;

// A cache with nothing but the interface: the statistics the items update.
class bare_cache : public runtime::if_citem_cache_t {
 public:
  // Each override forwards to the interface's own body. For stop and remove_file that body raises
  // the pure-virtual error checked at the end of this file.
  void start(asio::io_context& io) override { if_citem_cache_t::start(io); }
  void stop() override { if_citem_cache_t::stop(); }
  runtime::sh_citem_t get(const runtime::file_t& file, citem_t::type_t type) override {
    return if_citem_cache_t::get(file, type);
  }
  void store_file(const std::string& name, const runtime::lstr_t& bytes) override {
    if_citem_cache_t::store_file(name, bytes);
  }
  void remove_file(const std::string& name) override { if_citem_cache_t::remove_file(name); }
  void enumerate(const std::function<void(const runtime::sh_citem_t&)>& func, runtime::regexp_t* filter) override {
    if_citem_cache_t::enumerate(func, filter);
  }
  // clear is a no-op rather than a forward to the interface.
  void clear() override {}
};

// Returns the message of a thrown Kind::shell, or "nothing raised" when f returns. An exception of
// any other kind passes through and fails the test.
template <class Kind>
std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const typename Kind::shell& e) {
    return e.what();
  }
  return "nothing raised";
}

TEST(CachedItems, LargeFilesAreReadOnFirstUse) {
  kst_testing::temp_dir_t dir;
  bare_cache cache;
  const unsigned long limit = runtime::if_cache::max_preloaded_item_size;
  // The limit is 256 KiB. The cases sit just under it, at it, and at twice it.
  ASSERT_EQ(limit, 262144u);
  // Only a plain file at or over the limit is deferred. Scripts and objects are read at once, even
  // at twice the limit.
  struct {
    std::size_t size;
    citem_t::type_t type;
    bool loaded_at_once;
  } const cases[] = {
      {limit - 1, citem_t::type_file, true},
      {limit, citem_t::type_file, false},
      {limit * 2, citem_t::type_script, true},
      {limit, citem_t::type_object, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / std::to_string(n++);
    kst_testing::write_file(path, std::string(c.size, 'x'));
    const auto item = citem_t::create(path, 0, c.type, cache);
    ASSERT_TRUE(item->load()) << item->error;
    EXPECT_EQ(item->data.loaded, c.loaded_at_once) << c.size;
    // Asking for the bytes forces a deferred load, so loaded is true afterwards in every case.
    EXPECT_EQ(item->data.get()->size(), c.size);
    EXPECT_TRUE(item->data.loaded);
  }
}

TEST(CachedItems, AFileChangedBeforeItsFirstUseIsRefused) {
  kst_testing::temp_dir_t dir;
  bare_cache cache;
  const std::string path = dir / "big";
  // The content is exactly the limit, so load leaves the bytes on disk and the change below
  // happens before they are read.
  const std::string content(runtime::if_cache::max_preloaded_item_size, 'b');
  kst_testing::write_file(path, content);
  const auto item = citem_t::create(path, 0, citem_t::type_file, cache);
  ASSERT_TRUE(item->load());
  kst_testing::write_file(path, content + "more");
  // The deferred read compares the file's size with the one seen at load time, and four more bytes
  // make it refuse.
  EXPECT_EQ(raised<exceptions_namespace::open_io_error_exception>([&] { item->data.get(); }),
            "unable to load cached item \"" + path + "\" because of file size has been changed");
  std::filesystem::remove(path);
  // append also triggers the deferred read, which now finds no file.
  EXPECT_EQ(raised<exceptions_namespace::open_io_error_exception>([&] { item->data.append("x"); }),
            "unable to load cached item \"" + path + "\" because of file was removed");
  // A buffer built without a path has nothing to read late, and this is reported as a BUG
  // exception.
  EXPECT_EQ(raised<exceptions_namespace::BUG_exception>([] { citem_t::buf_t().late_load(); }),
            "invalid buf_t because of missed file path");
}

// Loading counts the size once however often it runs, and the error text is the last load's.
TEST(CachedItems, LoadCountsTheSizeOnceAndReportsTheLastFailure) {
  kst_testing::temp_dir_t dir;
  bare_cache cache;
  const std::string path = dir / "f";
  {
    const auto item = citem_t::create(path, 0, citem_t::type_script, cache);
    // The failed load leaves the memory counter at zero and puts the reason in error.
    EXPECT_FALSE(item->load());
    EXPECT_EQ(item->error, "unable to open cache item \"" + path + "\" because of file not exists");
    EXPECT_EQ(cache.stat.memory, 0u);

    kst_testing::write_file(path, std::string(1000, 'a'));
    EXPECT_TRUE(item->load());
    EXPECT_EQ(item->error, "");
    kst_testing::write_file(path, std::string(600, 'a'));
    EXPECT_TRUE(item->load());
    // The second successful load replaces the 1000 counted bytes rather than adding to them.
    // Memory is 600 now, while the peaks keep 1000.
    EXPECT_EQ(cache.stat.memory, 600u);
    EXPECT_EQ(cache.stat.maximum, 600u);
    EXPECT_EQ(cache.stat.memory_peak, 1000u);
    EXPECT_EQ(cache.stat.maximum_peak, 1000u);
  }
  // Destroying the item gives back its 600 bytes, but the peak is kept.
  EXPECT_EQ(cache.stat.memory, 0u);
  EXPECT_EQ(cache.stat.maximum, 0u);
  EXPECT_EQ(cache.stat.memory_peak, 1000u);
}

TEST(CachedItems, BuffersShareTheirBytes) {
  citem_t::buf_t buf;
  buf.set_data("abcdef");
  citem_t::buf_t copy(buf);
  // seen shares one string with copy and buf, so changes made through buf show through it.
  const runtime::sh_string_t seen = copy.get();
  buf.append("gh");
  EXPECT_EQ(*seen, "abcdefgh");
  // append grows the shared string but not size, which still holds 6.
  EXPECT_EQ(buf.size, 6u);
  buf.skip_bytes(0);
  EXPECT_EQ(*seen, "abcdefgh");
  buf.skip_bytes(3);
  EXPECT_EQ(*seen, "defgh");
  // After three bytes are skipped five remain, so skipping six is refused while skipping five
  // empties the string.
  EXPECT_EQ(raised<exceptions_namespace::BUG_exception>([&] { buf.skip_bytes(6); }),
            "unable to skip more bytes that exist");
  buf.skip_bytes(5);
  EXPECT_EQ(*seen, "");
}

TEST(CachedItems, FlushWritesBackOrRemovesAndRetriesAFailure) {
  kst_testing::temp_dir_t dir;
  bare_cache cache;
  kst_test::captured_lines log("CRIT,Cache:DEBUG3");
  const std::string path = dir / "sub/dir/item";
  const auto item = citem_t::create(path, 0, citem_t::type_object, cache);
  item->data.set_data("written back");
  // Flush writes only a dirty item.
  item->flush();
  EXPECT_FALSE(std::filesystem::exists(path));  // not dirty

  item->dirty = true;
  // The missing sub/dir directories are created on the way.
  item->flush();
  EXPECT_EQ(kst_testing::read_file(path), "written back");
  struct ::stat written {};
  ASSERT_EQ(::stat(path.c_str(), &written), 0);
  // After writing, mtime takes the file's time on disk.
  EXPECT_EQ(item->mtime.load(), written.st_mtime);
  EXPECT_FALSE(item->dirty);
  EXPECT_EQ(log.lines().back(), "Cache db2 Object \"" + path + "\":1 has been written to disk");

  item->remove = true;
  item->dirty = true;
  // With remove set, flush deletes the file and clears remove.
  item->flush();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(item->remove);
  item->remove = true;
  item->dirty = true;
  item->flush();  // already gone: removed all the same
  EXPECT_FALSE(item->remove);
  EXPECT_EQ(log.lines().back(), "Cache db2 Object \"" + path + "\":1 has been removed from disk");

  // A path under a regular file cannot be written: logged, and left dirty for the next flush.
  kst_testing::write_file(dir / "plain", "");
  const auto blocked = citem_t::create(dir / "plain/item", 0, citem_t::type_file, cache);
  blocked->data.set_data("x");
  blocked->dirty = true;
  blocked->flush();
  // A failed write keeps dirty set, so a later flush tries again. The log gives the reason after
  // the fixed text.
  EXPECT_TRUE(blocked->dirty);
  EXPECT_EQ(log.lines().back().rfind(
                "Cache ERR File \"" + dir / "plain/item" + "\" cannot be written to disk because of ", 0),
            0u)
      << log.lines().back();
}

TEST(CachedItems, TypeNamesStatisticsAndTheInterface) {
  EXPECT_STREQ(citem_t::type_name(citem_t::type_file), "File");
  EXPECT_STREQ(citem_t::type_name(citem_t::type_script), "Script");
  EXPECT_STREQ(citem_t::type_name(citem_t::type_web_session), "Web-session");
  EXPECT_STREQ(citem_t::type_name(citem_t::type_object), "Object");
  // A number past the four named types gives "Unknown".
  EXPECT_STREQ(citem_t::type_name(static_cast<citem_t::type_t>(4)), "Unknown");

  bare_cache cache;
  // created is the construction time in seconds, allowed five seconds of slack.
  EXPECT_NEAR(static_cast<double>(cache.created), static_cast<double>(::time(nullptr)), 5.0);
  kst_test::captured_lines log("CRIT,Cache:NOTICE");
  cache.display();
  cache.stat.hint = 7;
  cache.stat.requested = 4096;
  cache.stat.saved = 1024;
  cache.stat.maximum = 1536;
  cache.stat.items = 3;
  // Sizes print in units of 1024, so 1536 is 1.5KB. Saved over requested, 1024/4096, shows as 25%.
  cache.display();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Cache ntc Usage: hint: 0, missed: 0, invalid: 0, errors: 0",
                             "Cache ntc Memory: items: 0, maximum: 0B, requested: 0B, saved: 0B (0%)",
                             "Cache ntc Usage: hint: 7, missed: 0, invalid: 0, errors: 0",
                             "Cache ntc Memory: items: 3, maximum: 1.5KB, requested: 4KB, saved: 1KB (25%)",
                         }));

  // The interface's own stop and remove_file raise an error naming the pure virtual, so
  // bare_cache's forwards get that error.
  EXPECT_EQ(raised<exceptions_namespace::BUG_exception>([&] { cache.stop(); }),
            "pure virtual `virtual void runtime::if_citem_cache_t::stop()' called");
  EXPECT_EQ(raised<exceptions_namespace::BUG_exception>([&] { cache.remove_file("x"); }),
            "pure virtual `virtual void runtime::if_citem_cache_t::remove_file(const string&)' called");
}

}  // namespace
