// Loading a repository directory into a content, and reloading it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "product/product_dir.h"
#include "repository/repository_dir.h"
#include "repository/repository_impl.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/module/globals.h"

namespace server::repository {
namespace {

using testing::R1;
using testing::R2;
using testing::R3;
using testing::repository_dir_t;

// Matches only whole log lines, so a line that merely contains the text does not count; it is used
// wherever the full message is known.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line == text; });
}

// Matches any line containing the text, for messages whose tail (such as the reason after "because
// of") varies with the system.
bool has_text(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Renames `from` over the place of `to` the way an update puts a revision in place.
void rename_into_place(const std::string& from, const std::string& to) {
  // ASSERT_EQ in a void helper returns only from the helper; the test is still marked failed, and
  // the source path is streamed into the message to show which rename failed.
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
}

// One load covers all of these inputs: settings files, dotted and unknown names, a top-level file,
// products with one and two revisions, a product with only a description, a dotted directory and a
// directory whose name has a space.
TEST(RepositoryLoading, SettingsProductsAndReport) {
  repository_dir_t dir;
  // The "# spare" line is not taken as a server, and the port stays part of the second server's
  // text.
  dir.file(".servers", "one.example\n# spare\ntwo.example:8080\n");
  // Lines are scheme, user and password; the password holds "secret", a "%s" and a space, and the
  // check at the end proves no log line carries it.
  dir.file(".auth", "basic\nupdater\nsecret%s pass\n");
  dir.file(".proto", "HTTP");
  dir.file(".max-retry", "7");
  dir.file(".cdn-mode", "off");
  dir.file(".cert-mode", "any");
  dir.file(".url", "/mirror");
  dir.file(".unknown", "x");
  dir.file("notes.txt", "x");
  dir.revision("10-kstbases", R1);
  dir.revision("20-kstagent", R1);
  dir.revision("20-kstagent", R2);
  dir.file("30-empty/.description", "Nothing here");
  dir.file(".hidden/.description", "x");
  // A space in the name makes the product erroneous: it is logged at warning level and left out.
  runtime::file::create_path(dir.path() + "/bad name", 0755);

  // Created before open so the messages of the load itself are captured until take().
  testing::log_lines_t log;
  const auto repository = dir.open();
  const std::vector<std::string> lines = log.take();

  // The meta information product is made, the empty product and the bad name are left out.
  EXPECT_EQ(repository->get_repo_products(), (strset_t{"05-kstmeta", "10-kstbases", "20-kstagent"}));
  // The full set also holds 15-kstappcntrl and 15-ksthashdb, which have no directory here, while
  // get_repo_products holds only the products actually loaded.
  strset_t all;
  repository->get_all_products(all);
  EXPECT_EQ(all, (strset_t{"05-kstmeta", "10-kstbases", "15-kstappcntrl", "15-ksthashdb", "20-kstagent"}));
  // With R1 and R2 both on disk and no markers, the product's revision number reported with true
  // is R2.
  EXPECT_EQ(repository->get_product("20-kstagent")->revnum(true).as_string(revnum_t::fmt_full), R2);
  // Product lookup is case-sensitive: the upper-case name finds nothing.
  EXPECT_EQ(repository->get_product("20-KSTAGENT"), nullptr);
  EXPECT_EQ(repository->get_state(), repository_t::repo_idle);
  EXPECT_FALSE(repository->in_maintenance());

  // Built from the settings files: "HTTP" gives http, "7" gives 7 retries, "off" turns cdn off and
  // "any" gives cert_mode any.
  const connopts_t options = repository->get_connopts();
  EXPECT_EQ(options.proto, network::net_proto::http);
  EXPECT_EQ(options.max_retry, 7);
  EXPECT_FALSE(options.cdn);
  EXPECT_EQ(options.cert_mode, network::cert_mode_t::any);
  const auto content = repository->impl().get_content();
  EXPECT_EQ(content->servers, (std::deque<std::string>{"one.example", "two.example:8080"}));
  // With no .version file, the base "/mirror" gains a slash and the "12.00/" segment, as the
  // LazyLoad cases also show.
  EXPECT_EQ(*content->base, "/mirror/12.00/");
  EXPECT_EQ(*content->auth.user, "updater");

  EXPECT_TRUE(has_line(lines, "wrn Creating product '05-kstmeta' directory \"" + dir.path() + "/05-kstmeta\""));
  EXPECT_TRUE(has_line(lines, "db3 Object \".unknown\" skipped because of name starts with dot"));
  EXPECT_TRUE(has_line(lines, "db3 Object \".hidden\" skipped because of name starts with dot"));
  EXPECT_TRUE(has_line(lines, "wrn Object \"notes.txt\" skipped because of top level file"));
  EXPECT_TRUE(has_line(lines, "db3 Empty product \"Nothing here\" was ignored"));
  EXPECT_TRUE(has_line(lines, "wrn Erronous product \"bad name\" was ignored"));
  EXPECT_TRUE(has_line(lines, "tr2 Update URL is \"/mirror/12.00/\" (2 update servers known)"));
  EXPECT_TRUE(has_line(lines, "tr3   \"two.example:8080\""));
  EXPECT_TRUE(has_line(lines, "tr2 Update user name \"updater\" (with password)"));
  EXPECT_TRUE(has_line(lines, "tr2 Total 3 products loaded"));
  // The password must never reach the log, not even inside the auth message, which only says
  // "(with password)".
  EXPECT_FALSE(has_text(lines, "secret"));

  // A callback may query the repository: the product set is a copy, no lock is held.
  std::vector<std::string> seen;
  // The callback looks the product up again on the same repository, so enum_products must not hold
  // its lock while calling it; the lookup must return the very same shared pointer.
  repository->enum_products([&](const sh_product_t& product) {
    seen.push_back(product->name());
    EXPECT_EQ(repository->get_product(product->name()), product);
  });
  // Products are visited in name order, the meta product first.
  EXPECT_EQ(seen, (std::vector<std::string>{"05-kstmeta", "10-kstbases", "20-kstagent"}));
}

TEST(RepositoryLoading, LazyLoadBasePathAndDefaultServer) {
  struct case_t {
    std::string url, version, base;
  } cases[] = {
      {"", "", "/update/12.00/"},
      {"\\update\\", "/12.00/", "/update/12.00/"},
      {"/mirror/", "13.1", "/mirror/13.1/"},
      {"upn\\files", "\\v\\2\\", "upn/files/v/2/"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.version);
    repository_dir_t dir;
    // An empty field means the settings file is not written at all, which is what brings in the
    // defaults.
    if (!c.url.empty()) dir.file(".url", c.url);
    if (!c.version.empty()) dir.file(".version", c.version);
    dir.revision("10-kstbases", R1);
    testing::log_lines_t log;
    // A lazy open loads no products, not even the meta product, yet the base path and the servers
    // are still set; with no .servers file the only server is default_update_server.
    const auto repository = dir.open(true);
    const auto content = repository->impl().get_content();
    EXPECT_EQ(*content->base, c.base);
    EXPECT_EQ(content->servers, std::deque<std::string>{default_update_server});
    EXPECT_TRUE(has_line(log.take(), "tr2 Update URL is \"" + c.base + "\" (1 update server known)"));
    EXPECT_TRUE(repository->get_repo_products().empty());
  }
}

// A plain file sits where the meta product's directory belongs: the load logs this, removes the
// file and creates the directory.
TEST(RepositoryLoading, MetaProductFileReplacedByDirectory) {
  repository_dir_t dir;
  dir.file("05-kstmeta", "not a directory");
  testing::log_lines_t log;
  const auto repository = dir.open();
  const std::vector<std::string> lines = log.take();
  const std::string path = dir.path() + "/05-kstmeta";
  EXPECT_TRUE(has_line(lines, "wrn Meta information product '05-kstmeta' directory \"" + path +
                                  "\" is not the directory"));
  EXPECT_TRUE(has_line(lines, "db3 File \"" + path + "\" removed"));
  EXPECT_TRUE(has_line(lines, "wrn Creating product '05-kstmeta' directory \"" + path + "\""));
  EXPECT_TRUE(runtime::file_t(runtime::lstr_t(path)).is_dir());
  EXPECT_NE(repository->get_product("05-kstmeta"), nullptr);
}

TEST(RepositoryLoading, UnreadableDirectoryLeavesAServerAndABasePath) {
  repository_dir_t dir;
  dir.file(".servers", "one.example");
  dir.revision("10-kstbases", R1);
  const auto repository = dir.open();
  // The directory is taken away and a file put in its place: nothing can be listed.
  rename_into_place(dir.path(), dir.path() + ".away");
  kst_testing::write_file(dir.path(), "");
  testing::log_lines_t log;
  repository->reload(dir.host(), "");
  EXPECT_TRUE(has_text(log.take(), "ERR Unable to load from \"" + dir.path() + "\" because of "));
  const auto content = repository->impl().get_content();
  // After the failed reload no products remain, and the servers and base path fall back to their
  // defaults, dropping "one.example" loaded earlier.
  EXPECT_TRUE(repository->get_repo_products().empty());
  EXPECT_EQ(content->servers, std::deque<std::string>{default_update_server});
  EXPECT_EQ(*content->base, "/update/12.00/");
}

TEST(RepositoryLoading, EmptyProductIsTakenWhenReloadedAlone) {
  repository_dir_t dir;
  dir.file("30-empty/.description", "Nothing here");
  const auto repository = dir.open();
  // A full load skips a product whose only file is its description.
  EXPECT_EQ(repository->get_product("30-empty"), nullptr);
  testing::log_lines_t log;
  // Reloading that single product by name takes it even though it is empty.
  repository->reload(dir.host(), "30-empty");
  EXPECT_NE(repository->get_product("30-empty"), nullptr);
  // A product that cannot be read leaves the content as it is.
  repository->reload(dir.host(), "40-missing");
  const std::vector<std::string> lines = log.take();
  EXPECT_TRUE(has_text(lines, "ERR Unable to load product \"40-missing\" because of"));
  EXPECT_TRUE(has_line(lines, "wrn Erroneous product \"40-missing\" was ignored"));
  // The failed single reload leaves the products loaded before exactly as they were.
  EXPECT_EQ(repository->get_repo_products(), (strset_t{"05-kstmeta", "30-empty"}));
}

TEST(RepositoryLoading, ReloadReadsOnlyWhatChanged) {
  repository_dir_t dir;
  const char* products[] = {"10-kstbases", "20-kstagent", "20-kstcs", "40-kstproxy", "70-kstutils", "80-kstnews"};
  for (const char* product : products) dir.revision(product, R1);
  dir.revision("70-kstutils", R2);
  const auto repository = dir.open();
  // actual_revision returns a shared pointer, so comparing it with the saved one shows whether the
  // reload reused the revision object or built a new one.
  auto actual = [&](const char* product) { return repository->get_product(product)->actual_revision(); };
  const sh_revision_t bases = actual("10-kstbases");
  const sh_revision_t agent = actual("20-kstagent");
  const sh_revision_t cs = actual("20-kstcs");
  const sh_revision_t utils = actual("70-kstutils");
  const sh_revision_t news = actual("80-kstnews");

  dir.file("80-kstnews/" + R1 + "/.stable", "");                       // a marker made
  dir.revision("20-kstagent", R2);                                     // a new revision
  dir.file("20-kstcs/.state-ignore", "\\.txt$");                        // read differently
  runtime::directory_t::remove_tree(runtime::lstr_t(dir.product_path("40-kstproxy")), false, true, 0);
  // A five-file R2 is written under ".update-R2", then swapped in for the old R2 by removing it
  // and renaming: same number, different contents.
  dir.revision("70-kstutils", R2, 5, {}, ".update-" + R2);              // replaced by another directory
  runtime::directory_t::remove_tree(runtime::lstr_t(dir.product_path("70-kstutils") + "/" + R2), false, true, 0);
  rename_into_place(dir.product_path("70-kstutils") + "/.update-" + R2, dir.product_path("70-kstutils") + "/" + R2);

  testing::log_lines_t log;
  repository->reload(dir.host(), "");
  // A product with nothing changed keeps the very same revision object, and the reload logs that.
  EXPECT_EQ(actual("10-kstbases"), bases);
  EXPECT_TRUE(has_line(log.take(), "db3 Product \"10-kstbases\" revision \"" + R1 + "\" unchanged, kept as loaded"));
  EXPECT_EQ(actual("20-kstagent")->revnum().as_string(revnum_t::fmt_full), R2);
  // Only the .state-ignore file changed, yet the revision is read again.
  EXPECT_NE(actual("20-kstcs"), cs);
  // A product whose directory is gone drops out of the content on reload.
  EXPECT_EQ(repository->get_product("40-kstproxy"), nullptr);
  EXPECT_NE(actual("70-kstutils"), utils);
  // Five files written give a count of 6, the same one-over count as 20 files giving 21 in the
  // race test.
  EXPECT_EQ(actual("70-kstutils")->total_files(), 6u);
  EXPECT_NE(actual("80-kstnews"), news);
  // The .stable marker alone is enough to produce a new revision with the stable flag.
  EXPECT_EQ(actual("80-kstnews")->get_flags(), revision_t::stable);
  // The previous content is untouched: its holders keep what they had.
  EXPECT_EQ(agent->revnum().as_string(revnum_t::fmt_full), R1);
}

TEST(RepositoryLoading, ReloadRacingAnUpdateSeesWholeRevisionsOnly) {
  repository_dir_t dir;
  dir.revision("20-kstagent", R1, 20);
  const auto repository = dir.open();
  std::atomic<bool> done{false};
  // The update side: each revision is written in a directory of its own, then renamed in.
  std::thread writer([&] {
    // Each number is written in full under a ".update-" directory and only then renamed into
    // place, as an update does.
    for (int i = 2; i <= 16; ++i) {
      char number[32];
      std::snprintf(number, sizeof number, "120202104%02d000000", i);
      dir.revision("20-kstagent", number, 20, {}, std::string(".update-") + number);
      rename_into_place(dir.product_path("20-kstagent") + "/.update-" + number,
                        dir.product_path("20-kstagent") + "/" + number);
    }
    done = true;
  });
  int reloads = 0;
  // The loop runs until the writer is done and at least once, alternating a full reload with a
  // reload of the one product.
  while (!done || reloads == 0) {
    repository->reload(dir.host(), reloads % 2 == 0 ? "" : "20-kstagent");
    ++reloads;
    const sh_product_t product = repository->get_product("20-kstagent");
    ASSERT_NE(product, nullptr);
    // Every observed state must show the full 21 files, never a partly written revision; the
    // number reached is printed on failure.
    ASSERT_EQ(product->total_files(true), 21u) << product->revnum(true).as_string(revnum_t::fmt_full);
  }
  writer.join();
  repository->reload(dir.host(), "");
  // The final reload after the writer ends must see the last number written.
  EXPECT_EQ(repository->get_product("20-kstagent")->revnum(true).as_string(revnum_t::fmt_full), "12020210416000000");
  // No revision was taken for a broken one.
  for (int i = 1; i <= 16; ++i) {
    char marker[64];
    std::snprintf(marker, sizeof marker, "/120202104%02d000000/.delete-later", i);
    // No ".delete-later" marker may be left in any revision directory.
    EXPECT_FALSE(runtime::file::exists((dir.product_path("20-kstagent") + marker).c_str())) << marker;
  }
}

}  // namespace
}  // namespace server::repository
