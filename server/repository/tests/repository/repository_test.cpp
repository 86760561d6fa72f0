// The repository object: its states, deactivation, queries and cache control.
#include "server/repository/repository/repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "network/requests/request_queue.h"
#include "product/product_dir.h"
#include "repository/repository_dir.h"
#include "repository/repository_impl.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/sync/guards.h"
#include "server/repository/module/globals.h"

namespace server::repository {
namespace {

using testing::R1;
using testing::R2;
using testing::repository_dir_t;

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  // Exact whole-line equality, so a line with extra text does not match.
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(Repository, MissingLocationIsMadeAndAnUnmakeableOneThrows) {
  repository_dir_t dir;
  const std::string location = dir.path() + "/nested";
  { const repository_t repository(dir.host(), location, nullptr, nullptr, false); }
  EXPECT_TRUE(runtime::file_t(runtime::lstr_t(location)).is_dir());
  // With the parent missing too, construction throws dir_create_exception.
  EXPECT_THROW(repository_t(dir.host(), dir.path() + "/no/parent", nullptr, nullptr, false),
               exceptions_namespace::dir_create_exception::shell);
}

TEST(Repository, ReloadWaitsForTheBatchAndRefusesASecondReload) {
  repository_dir_t dir;
  dir.revision("10-kstbases", R1);
  const auto repository = dir.open();
  repository_t::impl_t& impl = repository->impl();
  const auto loaded = impl.get_content();

  // A batch runs, first on the product list.
  ASSERT_EQ(impl.start_update(), nullptr);
  EXPECT_STREQ(impl.start_update(), "concurrent update in progress");
  {
    // These fields are changed under impl.lock; current names what the batch works on, and it
    // appears in the reload message.
    const runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(impl.lock);
    impl.current = "product list";
  }
  EXPECT_EQ(repository->get_state(), repository_t::repo_updating);
  EXPECT_TRUE(repository->in_maintenance());
  dir.revision("20-kstagent", R1);
  testing::log_lines_t log;
  // A reload during a batch only sets reload_pending and logs; the content keeps the same pointer.
  repository->reload(dir.host(), "");
  EXPECT_TRUE(has_line(log.take(), "tr0 Repository is updating product \"product list\", will reload later"));
  EXPECT_TRUE(impl.reload_pending);
  EXPECT_EQ(impl.get_content(), loaded);
  impl.end_update();
  EXPECT_EQ(repository->get_state(), repository_t::repo_idle);

  // A reload runs: a second one does nothing, and no batch starts.
  {
    const runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(impl.lock);
    // Setting the flag by hand makes the repository look like a reload is running: the state is
    // repo_reloading and start_update refuses.
    impl.reloading = true;
  }
  EXPECT_EQ(repository->get_state(), repository_t::repo_reloading);
  EXPECT_STREQ(impl.start_update(), "reload in progress");
  repository->reload(dir.host(), "");
  // The second reload does nothing but log this single line.
  EXPECT_EQ(log.take(), std::vector<std::string>{"db1 Repository reload is already in progress"});
  EXPECT_EQ(impl.get_content(), loaded);
  {
    const runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(impl.lock);
    impl.reloading = false;
  }
  // Once the flag is cleared, a reload picks up 20-kstagent, which was written while the batch
  // ran.
  repository->reload(dir.host(), "");
  EXPECT_NE(repository->get_product("20-kstagent"), nullptr);
}

TEST(Repository, DeactivationWaitsForTheBatchAndTheNextReloadEndsIt) {
  repository_dir_t dir;
  dir.revision("10-kstbases", R1);
  bool owner_stop = false;
  const auto repository = dir.open(false, [&] { return owner_stop; });
  repository_t::impl_t& impl = repository->impl();
  EXPECT_FALSE(impl.interrupted());
  // load_count is global and becomes positive once the repository has loaded.
  EXPECT_GT(load_count.load(), 0u);

  ASSERT_EQ(impl.start_update(), nullptr);
  std::atomic<bool> returned{false};
  // deactivate blocks while a batch runs, so it is called on another thread.
  std::thread maintenance([&] {
    repository->deactivate();
    returned = true;
  });
  while (!repository->deactivated()) std::this_thread::yield();
  // The batch sees the interruption and ends; only then is the content emptied.
  EXPECT_TRUE(impl.interrupted());
  EXPECT_TRUE(impl.get_content()->interrupted());
  // While deactivate still waits for the batch, load_count is already 0 and the content is
  // interrupted, yet the product can still be found.
  EXPECT_EQ(load_count.load(), 0u);
  EXPECT_FALSE(returned);
  EXPECT_NE(repository->get_product("10-kstbases"), nullptr);
  impl.end_update();
  maintenance.join();
  // Only after the batch ends is the content emptied; the full set then holds just the two names
  // that need no directory.
  EXPECT_EQ(repository->get_product("10-kstbases"), nullptr);
  strset_t all;
  repository->get_all_products(all);
  EXPECT_EQ(all, (strset_t{"15-kstappcntrl", "15-ksthashdb"}));

  testing::log_lines_t log;
  // A second deactivate logs this line and returns at once.
  repository->deactivate();
  EXPECT_EQ(log.take(), std::vector<std::string>{"db1 Repository is already deactivated for maintenance tasks"});

  // The next reload ends deactivation: the flag and the interruption are cleared, load_count is 1
  // and the product is back.
  repository->reload(dir.host(), "");
  EXPECT_FALSE(repository->deactivated());
  EXPECT_FALSE(impl.interrupted());
  EXPECT_EQ(load_count.load(), 1u);
  EXPECT_NE(repository->get_product("10-kstbases"), nullptr);
  // interrupted() also follows the owner's callback given at open.
  owner_stop = true;
  EXPECT_TRUE(impl.interrupted());
}

TEST(Repository, ContentCopyIsDeep) {
  repository_dir_t dir;
  dir.file(".servers", "one.example");
  dir.revision("10-kstbases", R1);
  const auto repository = dir.open();
  const auto content = repository->impl().get_content();
  // Copying gives each product its own object while the copy points at the same revision object as
  // the original.
  const metainfo_t copy(*content);
  EXPECT_EQ(copy.servers, content->servers);
  EXPECT_EQ(copy.base, content->base);
  const sh_product_t original = content->find("10-kstbases");
  const sh_product_t copied = copy.find("10-kstbases");
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, original);
  EXPECT_EQ(copied->actual_revision(), original->actual_revision());
}

TEST(Repository, FilesAndCacheControl) {
  repository_dir_t dir;
  const testing::upn::revision_t revision = dir.revision("10-kstbases", R1);
  const auto repository = dir.open();

  network::request_queue untouched;
  // An unknown product puts nothing into the queue.
  repository->get_file("99-unknown", "bin/f0.dll", untouched, false, true);
  EXPECT_TRUE(untouched.empty());
  {
    network::request_queue queue;
    // A name without the "bin/" prefix still puts a request into the queue.
    repository->get_file("10-kstbases", "f1.dll", queue, true, true);
    EXPECT_FALSE(queue.empty());
  }

  // After every file is cached, cache_calc reports files and bytes per product; the bytes are the
  // sum of the two files' contents, and the meta product reports 0 0.
  repository->cache_all_files();
  std::vector<std::string> calc;
  repository->cache_calc(
      [&](const std::string& product, unsigned files, unsigned bytes, unsigned) {
        calc.push_back(product + " " + std::to_string(files) + " " + std::to_string(bytes));
      },
      true);
  const unsigned bytes = static_cast<unsigned>(revision.files[0].content.size() + revision.files[1].content.size());
  EXPECT_EQ(calc, (std::vector<std::string>{"05-kstmeta 0 0", "10-kstbases 2 " + std::to_string(bytes)}));

  auto loaded = [&] {
    unsigned count = 0;
    // Counts only cache entries whose data is loaded.
    repository->cache_enum([&](const std::string&, std::uint32_t, bool is_loaded, std::uint32_t, std::uint64_t,
                               const runtime::sh_string_t&, const runtime::sh_string_t&) { count += is_loaded; });
    return count;
  };
  EXPECT_EQ(loaded(), 2u);
  // Used just now: kept; then everything no request is sending goes.
  repository->clear_cached_data(false);
  EXPECT_EQ(loaded(), 2u);
  repository->clear_cached_data(true);
  EXPECT_EQ(loaded(), 0u);
  internals::repo_cache::stat_t stat;
  // get_stat is static; after the full clear the reported rsize is 0.
  repository_t::get_stat(stat);
  EXPECT_EQ(stat.rsize, 0u);
}

TEST(Repository, ApprovedRevisionLosesItsFreezeAndTheProductIsReadAgain) {
  repository_dir_t dir;
  // The .delay-config file and the .frozen marker on R2 together give the product a frozen
  // revision R2.
  dir.file("20-kstagent/.delay-config", "delay approval");
  dir.revision("20-kstagent", R1, 2, {".current"});
  dir.revision("20-kstagent", R2, 2, {".frozen"});
  const auto repository = dir.open();
  const sh_product_t before = repository->get_product("20-kstagent");
  ASSERT_EQ(before->frozen_revision(), R2);
  // Approval removes R2's .frozen marker and reads the product again, so a new product object is
  // returned with frozen revision "0".
  repository->revision_approved(dir.host(), "20-kstagent", revnum_t(runtime::lstr_t(R2), 0));
  EXPECT_FALSE(runtime::file::exists((dir.product_path("20-kstagent") + "/" + R2 + "/.frozen").c_str()));
  const sh_product_t after = repository->get_product("20-kstagent");
  EXPECT_NE(after, before);
  EXPECT_EQ(after->frozen_revision(), "0");
  // Unknown products: nothing.
  repository->revision_approved(dir.host(), "99-unknown", revnum_t(runtime::lstr_t(R2), 0));
}

}  // namespace
}  // namespace server::repository
