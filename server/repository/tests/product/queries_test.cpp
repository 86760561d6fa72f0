// What a loaded product answers: revisions by number, files, inter-server listings, the delay
// test, the report and the services of the update.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_lines.h"
#include "network/requests/request_queue.h"
#include "product/product_impl.h"
#include "product_dir.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/hash/digest.h"
#include "server/repository/errors/result_codes.h"
#include "server/repository/host/client.h"
#include "server/repository/state/compare.h"
#include "server/repository/state/state_listing.h"
#include "server/repository/update/update_cb.h"

namespace server::repository {
namespace {

using testing::product_dir_t;
using testing::R1;
using testing::R2;
using testing::R3;
using testing::R4;

// Parses the text into a revision number with a version base of 0 unless one is given. In these
// tests, 14-digit keys carry no version part and 17-digit keys carry one.
revnum_t number_of(const std::string& text, std::uint64_t version_base = 0) {
  return revnum_t(runtime::lstr_t(text), version_base);
}

// Copies the whole queued content into one string, so a listing can be compared as text.
std::string content_of(const network::sh_request_queue& queue) {
  std::string out;
  queue->copy(out);
  return out;
}

// revnum(true) gives the current R4 here. The lookups below cover keys that are dates only and
// keys with a version part. Keys with no exact match or no date match are expected to give an
// empty number.
TEST(ProductQueries, RevisionsByNumber) {
  product_dir_t dir("20-kstcs");
  dir.revision(R1);
  dir.revision(R2, {".delete-later"});
  dir.revision(R3, {".stable"});
  dir.revision("20210403120000");  // a 14-digit name: version part 100
  dir.revision(R4, {".current"});
  const sh_product_t product = dir.load();
  EXPECT_EQ(product->revnum(true).as_string(revnum_t::fmt_full), R4);

  // A key without version part takes the greatest of its date; an exact key must be there.
  EXPECT_EQ(product->contains(number_of("20210403000000")), number_of(R3));
  EXPECT_EQ(product->contains(number_of("20210403120000")).as_string(revnum_t::fmt_full), "10020210403120000");
  EXPECT_EQ(product->contains(number_of("20210404000000")), number_of(R4));
  // This version-qualified key has no exact revision, so contains gives an empty number instead of
  // falling back to a date match.
  EXPECT_EQ(product->contains(number_of("11020210403000000")), revnum_t());

  testing::log_lines_t log;
  EXPECT_EQ(product->get_revision(number_of("11020210403000000")), nullptr);
  // Asking for the current revision gives back the current_revision() pointer rather than a second
  // copy.
  EXPECT_EQ(product->get_revision(number_of(R4)), product->current_revision());
  const sh_revision_t stable = product->get_revision(number_of(R3));
  ASSERT_NE(stable, nullptr);
  // The date-only key opens no second copy, and only R3 is counted in loaded_revisions; the
  // current R4 returned above is not added to it.
  EXPECT_EQ(product->get_revision(number_of("20210403000000")), stable);  // opened once
  EXPECT_EQ(product->impl().loaded_revisions.size(), 1u);
  // Opening R3 wrote at least one log line. take also clears those lines before the checks below.
  EXPECT_TRUE(log.take().size() > 0);

  // R2 is not available at all; R1 is, and a marker that appeared since keeps it out.
  EXPECT_EQ(product->get_revision(number_of(R2)), nullptr);
  // Markers are read again whenever a revision is opened: a .delete-later written after load keeps
  // R1 out.
  kst_testing::write_file(dir.path() + "/" + R1 + "/.delete-later", "");
  EXPECT_EQ(product->get_revision(number_of(R1)), nullptr);
  EXPECT_TRUE(log.has("Ignore product \"20-kstcs\" revision \"" + R1 + "\" due to late deletion flag"));
  // A refused open adds nothing to loaded_revisions.
  EXPECT_EQ(product->impl().loaded_revisions.size(), 1u);
}

TEST(ProductQueries, Files) {
  product_dir_t dir("20-kstcs");
  const testing::upn::revision_t revision = dir.revision(R1);
  const sh_product_t product = dir.load();
  // The full path with (false, true) and the bare name with (true, false) give the same content.
  // The bare name with (false, true) throws, as checked next.
  EXPECT_EQ(content_of(product->get_file("BIN/A.DLL", false, true)), revision.files[0].content);
  EXPECT_EQ(content_of(product->get_file("A.DLL", true, false)), revision.files[0].content);
  try {
    product->get_file("A.DLL", false, true);
    FAIL() << "no exception";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to get file \"A.DLL\" because of its not in product \"20-kstcs\"");
  }
  try {
    // nullptr converts to false here, and the exact text of the error is checked.
    product->get_file("readme.txt", nullptr, false);
    FAIL() << "no exception";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to get file \"readme.txt\" because of product \"20-kstcs\" has no revisions");
  }
}

TEST(ProductQueries, InterServerListingsEqualTheListingsTheyCameFrom) {
  product_dir_t dir("20-kstcs");
  const testing::upn::revision_t revision = dir.revision(R1);
  const sh_product_t product = dir.load();
  proto::client_t server;
  // Version 2.32 is the client this listing is built for. Given the existing note, the number must
  // come out as R1 in full.
  server.major = 2;
  server.minor = 32;  // reads full revision numbers

  network::request_queue queue;
  revnum_t number;
  product->intsrv_state_2_queue(&server, queue, number, true);
  std::string text;
  queue.copy(text);
  const std::string listing = testing::upn::state_listing(revision);
  runtime::hash::md5_t digest;
  digest.feed(listing);
  // The queue holds the plain listing followed directly by the hex MD5 digest of that listing.
  EXPECT_EQ(text, listing + digest.finalize().hex_digest());
  EXPECT_EQ(number, number_of(R1));

  revnum_t parsed;
  entry_set_t entries;
  // Parsing the text back gives R1 and a set of entries with no differences from the actual
  // revision's entries.
  utils::intsrv_state_2_entries(runtime::lstr_t(text), parsed, entries, false);
  EXPECT_EQ(parsed, number_of(R1));
  EXPECT_TRUE(
      utils::compare_entries(product->actual_revision()->get_entries(), entries, nullptr, nullptr, nullptr).empty());

  // Built once and shared until the cached data is cleared.
  network::request_queue again;
  product->intsrv_state_2_queue(&server, again, number, true);
  // The same buffer address shows that the cached listing is shared, not rebuilt.
  EXPECT_EQ(again.front()->const_buffer().data(), queue.front()->const_buffer().data());
  // A default timestamp is enough to drop the cached listing in slot 1.
  product->clear_cached_data(runtime::timestamp_t());
  EXPECT_EQ(product->impl().state_text[1], nullptr);

  const sh_product_t empty = product_dir_t("20-kstcs").load();
  // A product with no revisions throws BUG_exception when asked for a listing.
  EXPECT_THROW(empty->intsrv_state_2_queue(nullptr, queue, number, true), exceptions_namespace::BUG_exception::shell);
}

TEST(ProductQueries, TreatAsActual) {
  product_dir_t dir("20-kstcs");
  dir.revision(R1);
  dir.revision(R2);
  dir.revision(R3, {".current"});
  const sh_product_t product = dir.load();
  const auto at = [](const char* digits17) { return runtime::timestamp_t(std::string(digits17)); };
  // The largest signed 64-bit tick count is a limit that no revision time can pass.
  const runtime::timestamp_t never = runtime::timestamp_t::from_ticks(0x7FFFFFFFFFFFFFFFll);
  const struct {
    revnum_t rev;
    runtime::timestamp_t limit;
    bool expected;
  } cases[] = {
      {revnum_t(), never, false},
      {number_of("12020200101000000"), never, true},                     // any number at the greatest limit
      {number_of(R2), at("20210402000000000"), true},                    // at or before the limit
      {number_of(R1), at("20210401120000000"), true},                    // nothing newer is old enough yet
      {number_of(R1), at("20210402120000000"), false},                   // R2 lies between and is older than the limit
      {number_of(R2), at("20210403120000000"), false},                   // R3 is old enough itself
      {number_of(R3), at("20210401000000000"), true},                    // the current one
      {number_of("12020210301000000"), at("20210405000000000"), false},  // older than all
      {number_of("12020210401120000"), at("20210405000000000"), false},  // not available
  };
  // Every case calls treat_as_actual with true as the third argument, and the trace names the
  // number and the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rev.as_string(revnum_t::fmt_full) + " at " + static_cast<std::string>(c.limit));
    EXPECT_EQ(product->treat_as_actual(c.rev, c.limit, true), c.expected);
  }
}

// The directory configures only sync-ignore, yet the sync-always and client-ignore lists each
// report one expression. In sync-ignore, the expression written with a trailing i is listed with
// 0x02 and the other with 0x00. The empty .notify-only file still reads as "not specified".
TEST(ProductQueries, TheReport) {
  product_dir_t dir("20-kstcs");
  dir.control(".on-demand", "");
  dir.control(".sync-ignore", "qr{[.]pdb$}i\nqr{^tmp/}");
  dir.control(".notify-only", "");
  const sh_product_t product = dir.load();
  testing::log_lines_t log;
  product->show();
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "tr2 Product \"20-kstcs\" (20-kstcs) has 1 revision",
                            "tr2   Synchonization disabled set to OFF",
                            "tr2   On-demand flag set to ON",
                            "tr2   Delay only list is not specified",
                            "tr2   UPN synchronization always list contains 1 expression",
                            "tr2     \"^fleet-.*\\.lua$\" 0x00",
                            "tr2   UPN synchronization only list is not specified",
                            "tr2   UPN synchronization ignore list contains 2 expressions",
                            "tr2     \"[.]pdb$\" 0x02",
                            "tr2     \"^tmp/\" 0x00",
                            "tr2   Client update only list is not specified",
                            "tr2   Client update ignore list contains 1 expression",
                            "tr2     \"^fleet-.*\\.lua$\" 0x00",
                            "tr2   Notify only list is not specified",
                            "tr2   Notify ignore list is not specified",
                            "tr2   Revision \"10020020501000000\" loaded (0 files, 0B)",
                        }));

  product_dir_t meta("05-kstmeta");
  const sh_product_t critical = meta.load();
  // Drops the lines from loading the meta product, so only the lines from show() are compared.
  log.take();
  critical->show();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"tr2 Product \"05-kstmeta\" (05-kstmeta) has 0 revisions",
                                                  "tr2   Critical server data", "tr2   No any revisions"}));
}

// Records the notifications of a change set.
struct recorder_t : update_cb_t {
  // Progress is ignored, so only the three kinds of change are recorded.
  void file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t) override {}
  void file_deleted(const std::string& name) override { seen.push_back("deleted " + name); }
  void file_added(const std::string& name) override { seen.push_back("added " + name); }
  void file_patched(const std::string& name) override { seen.push_back("patched " + name); }
  // Keeps the names in call order, each prefixed with the kind of change.
  std::vector<std::string> seen;
};

TEST(ProductQueries, ServicesOfTheUpdate) {
  product_dir_t dir("20-kstcs");
  dir.revision(R1);
  dir.revision(R2, {".frozen"});
  dir.control(".delay-config", "delay approval");
  bool stop = false;
  // The interrupt check calls this closure, so setting stop later changes the answer without
  // reloading.
  const sh_product_t product = dir.load(false, [&] { return stop; });

  product->check_interrupted();
  stop = true;
  try {
    product->check_interrupted();
    FAIL() << "no exception";
  } catch (const utils::update_exception_t::shell& e) {
    EXPECT_EQ(e.rc(), rc_interrupted);
    EXPECT_STREQ(e.what(), "update has been interrupted");
  }

  const std::string first = product->create_update_directory(dir.path(), number_of(R3));
  // The first directory already exists, so the second call for the same revision gets the ".0"
  // suffix.
  const std::string second = product->create_update_directory(dir.path(), number_of(R3));
  EXPECT_EQ(first, dir.path() + "/.update-" + R3);
  EXPECT_EQ(second, dir.path() + "/.update-" + R3 + ".0");
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // The update directory is created accessible to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const runtime::sh_string_t root(dir.path());
  const auto entry = [&](const char* name) {
    // Each entry gets 32 'a' characters as its hash text, a size of 1 and no action.
    return std::make_shared<entry_t>(root, std::string(name), std::string(32, 'a'), 1, false, entry_t::act_none);
  };
  change_set_t changes;
  changes.to_add = {entry("new.txt")};
  changes.to_delete = {entry("old.txt"), entry("older.txt")};
  changes.to_replace = {entry("bin/a.dll")};
  const auto recorder = std::make_shared<recorder_t>();
  product->notify_changes(recorder, changes);
  // A null callback is accepted and records nothing.
  product->notify_changes(nullptr, changes);
  // Deletions come first, then additions, then replacements, whatever order the change set was
  // filled in.
  EXPECT_EQ(recorder->seen,
            (std::vector<std::string>{"deleted old.txt", "deleted older.txt", "added new.txt", "patched bin/a.dll"}));

  // Approval removes the marker and clears the pre-frozen revision.
  ASSERT_TRUE(product->actual_revision()->is_frozen());
  // pre_frozen is set by hand so the test can see approval clear it.
  product->impl().pre_frozen = R1;
  product->revision_approved(number_of(R2));
  EXPECT_FALSE(runtime::file::exists((dir.path() + "/" + R2 + "/.frozen").c_str()));
  EXPECT_EQ(product->impl().pre_frozen, "");

  const std::string tree = dir.path() + "/" + R4;
  // Each entry's parent directories are created; the test checks only the directories, not the
  // files themselves.
  product_t::create_revision_directories(tree, {entry("a/b/c.txt"), entry("d/e.txt")});
  EXPECT_TRUE(runtime::file_t(runtime::lstr_t(tree + "/a/b")).is_dir());
  EXPECT_TRUE(runtime::file_t(runtime::lstr_t(tree + "/d")).is_dir());
  // Throws even with an empty list when the parent of the tree is missing.
  EXPECT_THROW(product_t::create_revision_directories(dir.path() + "/missing/" + R4, {}),
               exceptions_namespace::io_error_exception::shell);
}

}  // namespace
}  // namespace server::repository
