// Loading a product directory: control files, revisions and the choice of the actual, current
// and frozen revisions and of the available ones.
#include "server/repository/product/product.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_lines.h"
#include "network/requests/request_queue.h"
#include "product_dir.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/module/globals.h"
#include "product/product_impl.h"

namespace server::repository {
namespace {

using testing::product_dir_t;
using testing::R1;
using testing::R2;
using testing::R3;
using testing::R4;
using testing::R5;
using testing::R6;

// Gives the full revision number as text, or "-" when the pointer is empty, so tables can write
// "no revision" as a plain string.
std::string text_of(const sh_revision_t& revision) {
  return revision ? revision->revnum().as_string(revnum_t::fmt_full) : "-";
}

// Gives the numbers in impl().revisions in the order held there, as full-format strings, so they
// compare directly with an expected vector.
std::vector<std::string> available(const product_t& product) {
  std::vector<std::string> out;
  for (const revnum_t& r : product.impl().revisions) out.push_back(r.as_string(revnum_t::fmt_full));
  return out;
}

// The test loads six revisions with stable, current and frozen markers under "delay 24". It
// expects R6 as actual and pre-frozen, R4 as current and R5 as frozen, so the delayed frozen R5 is
// not approved. With .rev-to-keep at 1, one revision beyond the marked and chosen ones stays
// available.
TEST(Product, ChoosesTheActualCurrentAndAvailableRevisions) {
  product_dir_t dir("20-kstcs");
  dir.control(".description", "  Console\n");
  dir.control(".delay-config", "delay 24");
  dir.control(".rev-to-keep", "1");
  dir.revision(R1);
  dir.revision(R2);
  dir.revision(R3, {".stable"});
  dir.revision(R4, {".current"});
  dir.revision(R5, {".frozen"});
  dir.revision(R6);
  // The capture is created before load, so the lines written while loading can be checked
  // afterwards.
  testing::log_lines_t log;
  const sh_product_t product = dir.load();

  EXPECT_EQ(product->name(), "20-kstcs");
  // The leading spaces and the trailing newline of .description are dropped.
  EXPECT_EQ(product->description(), "Console");
  EXPECT_EQ(text_of(product->actual_revision()), R6);
  EXPECT_EQ(text_of(product->current_revision()), R4);
  // frozen_revision() is compared with a string, while actual_revision() and current_revision()
  // return pointers that go through text_of.
  EXPECT_EQ(product->frozen_revision(), R5);
  EXPECT_EQ(product->impl().pre_frozen, R6);
  // Current and stable ones, the actual and current ones, and one more (.rev-to-keep).
  EXPECT_EQ(available(*product), (std::vector<std::string>{R3, R4, R5, R6}));
  // With false, revnum gives the current revision's number, R4, not the actual R6.
  EXPECT_EQ(product->revnum(false).as_string(revnum_t::fmt_full), R4);
  EXPECT_EQ(product->total_files(true), 3u);
  // With true, the location is the directory of the actual revision, R6.
  EXPECT_EQ(product->get_location(true), dir.path() + "/" + R6);
  EXPECT_TRUE(log.has("Product \"Console\" revisions are '" + R4 + "' current, '" + R6 + "' actual, '" + R6 +
                      "' pre-frozen, '" + R5 + "' frozen, '" + R6 + "' last"));
  EXPECT_TRUE(log.has("  directory '" + R5 + "' with '" + R5 + "' revision and 0x01 flag "));
}

// One scenario of revision flags: markers per revision, expected choices and log lines.
struct scenario_t {
  const char* what;
  // The outer index picks R1, R2, R3 in turn, and each inner vector lists the marker files written
  // into that revision's directory. There may be at most three entries, one for each element of
  // numbers in the loop.
  std::vector<std::vector<std::string>> markers;  // per revision R1, R2, ...
  // When null, no .delay-config file is written at all, which is not the same as writing an empty
  // one.
  const char* delay;                              // ".delay-config", or null
  // In these fields "-" means no revision. The frozen field is compared with frozen_revision(),
  // whose value for none is "0" in the table.
  std::string current;                            // expected texts, "-" for none
  std::string actual;
  std::string frozen;
  std::vector<std::string> available;
  // Each line must appear in the log. Other lines may appear as well and are not checked.
  std::vector<std::string> log;
};

// Each row is one marker layout. For example, in "two current revisions" both R1 and R2 are marked
// current: R2 is kept as the recent one, and the warning names R1. In "a frozen marker without a
// delay is approved", R2 becomes both current and actual and frozen reads "0".
TEST(Product, RevisionFlags) {
  const scenario_t scenarios[] = {
      {"two current revisions",
       {{".current"}, {".current"}},
       nullptr,
       R2,
       R2,
       "0",
       {R1, R2},
       {"wrn Product \"20-kstcs\" revision " + R1 + " is incorrect, it more than one revisions marked as current (" +
        R2 + " and " + R1 + "), will use recent one"}},
      {"two frozen revisions with a delay",
       {{}, {".frozen"}, {".frozen"}},
       "delay 24",
       R1,
       R3,
       R3,
       {R1, R2, R3},
       {"wrn Product \"20-kstcs\" revision " + R2 + " has several frozen revisions, ignored"}},
      {"a frozen marker without a delay is approved",
       {{}, {".frozen"}},
       nullptr,
       R2,
       R2,
       "0",
       {R1, R2},
       {"Approve frozen \"" + R2 + "\" due to disabled delay"}},
      {"only a frozen revision",
       {{".frozen"}},
       "delay approval",
       "-",
       "-",
       R1,
       {R1},
       {"wrn Product \"20-kstcs\" do not have any revisions"}},
      {"late deletion", {{}, {".delete-later"}}, nullptr, R1, R1, "0", {R1}, {}},
      {"current and frozen at once",
       {{}, {".current", ".frozen"}},
       "delay 1",
       R1,
       R1,
       "0",
       {R1, R2},
       {"wrn Product \"20-kstcs\" revision " + R2 + " is invalid, it has both '.current' and '.frozen' flags set"}},
      {"refused",
       {{}, {".refused"}},
       nullptr,
       R1,
       R1,
       "0",
       {R1, R2},
       {"wrn Product \"20-kstcs\" revision " + R2 + " refused, ignored"}},
      {"newest not current", {{".current"}, {}}, nullptr, R1, R2, "0", {R1, R2}, {}},
  };
  // Each scenario gets a fresh directory and a fresh log capture, so no markers or lines carry
  // over from the previous one.
  for (const scenario_t& s : scenarios) {
    // Adds the scenario title to every failure reported inside this iteration.
    SCOPED_TRACE(s.what);
    product_dir_t dir("20-kstcs");
    if (s.delay != nullptr) dir.control(".delay-config", s.delay);
    const std::string numbers[] = {R1, R2, R3};
    for (std::size_t i = 0; i < s.markers.size(); ++i) dir.revision(numbers[i], s.markers[i]);
    testing::log_lines_t log;
    const sh_product_t product = dir.load();
    EXPECT_EQ(text_of(product->current_revision()), s.current);
    EXPECT_EQ(text_of(product->actual_revision()), s.actual);
    EXPECT_EQ(product->frozen_revision(), s.frozen);
    EXPECT_EQ(available(*product), s.available);
    // The streamed text names the expected line that was missing.
    for (const std::string& line : s.log) EXPECT_TRUE(log.has(line)) << line;
  }
}

// Under "delay 24", two frozen revisions make the first load write a .refused marker into R1, and
// the second load then reports R1 as refused. In a directory with no delay config, the frozen R1
// is approved instead: its .frozen file is removed, and the actual revision no longer reads as
// frozen.
TEST(Product, MarkersLeftByTheLoader) {
  product_dir_t dir("20-kstcs");
  dir.control(".delay-config", "delay 24");
  dir.revision(R1, {".frozen"});
  dir.revision(R2, {".frozen"});
  dir.load();
  EXPECT_TRUE(runtime::file::exists((dir.path() + "/" + R1 + "/.refused").c_str()));
  testing::log_lines_t log;
  dir.load();
  EXPECT_TRUE(log.has("revision " + R1 + " refused, ignored"));

  product_dir_t approved("20-kstcs");
  approved.revision(R1, {".frozen"});
  EXPECT_FALSE(approved.load()->actual_revision()->is_frozen());
  EXPECT_FALSE(runtime::file::exists((approved.path() + "/" + R1 + "/.frozen").c_str()));
}

// With .rev-to-keep at 0, the expected set is the stable R2, R4 and the newer refused R5. The
// refused R1 and the unmarked R3 are gone.
TEST(Product, KeepingNoFurtherRevisions) {
  product_dir_t dir("20-kstcs");
  dir.control(".rev-to-keep", "0");
  dir.revision(R1, {".refused"});
  dir.revision(R2, {".stable"});
  dir.revision(R3);
  dir.revision(R4);
  dir.revision(R5, {".refused"});
  // A refused revision older than the actual one goes; a newer one stays.
  EXPECT_EQ(available(*dir.load()), (std::vector<std::string>{R2, R4, R5}));
}

// Three cases are checked. With no revisions, both pointers are null and a warning is logged. With
// the upper-case .ON-DEMAND marker, one empty revision serves as both current and actual. With
// .deleted, the product is deleted and sync is off, and there is no actual revision even though R1
// exists.
TEST(Product, OnDemandAndEmptyProducts) {
  product_dir_t empty("20-kstcs");
  testing::log_lines_t log;
  const sh_product_t nothing = empty.load();
  EXPECT_EQ(nothing->actual_revision(), nullptr);
  EXPECT_EQ(nothing->current_revision(), nullptr);
  EXPECT_TRUE(log.has("wrn Product \"20-kstcs\" do not have any revisions"));

  product_dir_t on_demand("20-kstcs");
  // The upper-case marker name is accepted here; the report test uses the lower-case ".on-demand".
  on_demand.control(".ON-DEMAND", "");
  const sh_product_t product = on_demand.load();
  EXPECT_TRUE(product->is_on_demand());
  ASSERT_NE(product->current_revision(), nullptr);
  EXPECT_EQ(product->current_revision(), product->actual_revision());
  EXPECT_EQ(text_of(product->current_revision()), "10020020501000000");
  EXPECT_EQ(product->current_revision()->total_files(), 0u);

  product_dir_t deleted("20-kstcs");
  deleted.control(".deleted", "");
  deleted.revision(R1);
  const sh_product_t gone = deleted.load();
  EXPECT_TRUE(gone->deleted());
  EXPECT_TRUE(gone->sync_off());
  EXPECT_EQ(gone->actual_revision(), nullptr);
  EXPECT_TRUE(log.has("Product \"20-kstcs\" marked as deleted"));
  EXPECT_TRUE(log.has("Product \"20-kstcs\" set to \"deleted\" state"));
}

// The test runs once with cleanup and once without. With cleanup, the plain file "notes" and the
// update caches are logged as to be removed; without it, "notes" is logged as skipped for its
// name. ".unknown" is skipped in both runs. "notes" still exists afterwards, and the plain file
// named R2 is never taken as a revision.
TEST(Product, LeftoversAreOnlyNamed) {
  for (const bool cleanup : {true, false}) {
    SCOPED_TRACE(cleanup ? "cleanup" : "no cleanup");
    product_dir_t dir("20-kstcs");
    dir.revision(R1);
    dir.control("notes", "a plain file");
    dir.control(".update-" + R2 + "/file", "");
    dir.control(".kscp-sync/file", "");
    dir.control(".unknown", "");
    dir.control(R2, "a file named like a revision");
    testing::log_lines_t log;
    const sh_product_t product = dir.load(cleanup);
    EXPECT_EQ(available(*product), std::vector<std::string>{R1});
    EXPECT_EQ(log.has("Unknown directory \"notes\" will be removed"), cleanup);
    EXPECT_EQ(log.has("Object \"notes\" skipped because of name has incorrect revision format"), !cleanup);
    EXPECT_EQ(log.has("Update cache \".update-" + R2 + "\" will be removed"), cleanup);
    EXPECT_EQ(log.has("Inter-server update cache \".kscp-sync\" will be removed"), cleanup);
    EXPECT_TRUE(log.has("Object \".unknown\" skipped because of name starts with dot"));
    EXPECT_TRUE(runtime::file::exists((dir.path() + "/notes").c_str()));
  }
}

// For the meta product, .sync-off, .sync-only and the delay are not applied. Its sync lists stay
// null, and the description falls back to the name. The refused R2 still becomes actual, and the
// malformed .sync-only expression raises nothing.
TEST(Product, TheMetaProductReadsOnlyItsDescription) {
  product_dir_t dir("05-kstmeta");
  dir.control(".sync-off", "");
  dir.control(".sync-only", "(");  // would not compile
  dir.control(".delay-config", "delay 24");
  dir.revision(R1, {".frozen"});
  dir.revision(R2, {".refused"});
  const sh_product_t product = dir.load();
  EXPECT_TRUE(product->is_meta());
  EXPECT_FALSE(product->sync_off());
  EXPECT_EQ(text_of(product->actual_revision()), R2);
  EXPECT_EQ(product->impl().sync_always, nullptr);
  EXPECT_EQ(product->impl().state_ignore, nullptr);
  EXPECT_EQ(product->description(), "05-kstmeta");
}

TEST(Product, DirectoriesThatCannotBeLoaded) {
  product_dir_t dir("20-kstcs");
  // Builds product_t directly rather than through the directory loader, so the constructor's own
  // checks raise the exceptions.
  const auto build = [&](const std::string& name, const std::string& location) {
    return std::make_shared<product_t>(name, location, runtime::sh_string_t(dir.etc()), nullptr, false, nullptr,
                                       utils::product_revs_t());
  };
  EXPECT_THROW(build("20-kstcs", dir.path() + "/missing"), exceptions_namespace::read_io_error_exception::shell);
  // Each of these names is rejected with repository_exception, even though the location exists.
  for (const char* name : {"../20-kstcs", "20 kstcs", "", "..", "a/b"}) {
    EXPECT_THROW(build(name, dir.path()), exceptions_namespace::repository_exception::shell) << name;
  }
  // The same unclosed expression that the meta product skips raises config_exception for an
  // ordinary product.
  dir.control(".sync-only", "(unclosed");
  EXPECT_THROW(build("20-kstcs", dir.path()), exceptions_namespace::config_exception::shell);
}

// An extra, unlisted file in R2 makes its check fail, and R2 is then ignored because of the
// late-deletion flag. R1 is not chosen in its place, so both actual and current stay null.
TEST(Product, ARevisionThatFailsItsCheckIsLeftOut) {
  product_dir_t dir("20-kstcs");
  dir.revision(R1);
  dir.revision(R2);
  kst_testing::write_file(dir.path() + "/" + R2 + "/extra", "not listed");
  testing::log_lines_t log;
  const sh_product_t product = dir.load();
  EXPECT_EQ(product->actual_revision(), nullptr);  // marked for late deletion when it was opened
  EXPECT_EQ(product->current_revision(), nullptr);
  EXPECT_TRUE(log.has("Ignore product \"20-kstcs\" revision \"" + R2 + "\" due to late deletion flag"));
}

TEST(Product, ACopySharesRevisionsAndLists) {
  product_dir_t dir("20-kstcs");
  dir.control(".sync-ignore", "\\.pdb$");
  dir.revision(R1);
  dir.revision(R2, {".current"});
  const sh_product_t product = dir.load();
  network::request_queue queue;
  revnum_t number;
  // Builds the cached inter-server listing in the original only, so the copy's empty slot shows
  // that this cache is not carried over.
  product->intsrv_state_2_queue(nullptr, queue, number, true);
  const product_t copy(*product);
  EXPECT_EQ(copy.actual_revision(), product->actual_revision());
  EXPECT_EQ(copy.current_revision(), product->current_revision());
  EXPECT_EQ(copy.impl().sync_ignore, product->impl().sync_ignore);
  EXPECT_EQ(available(copy), available(*product));
  EXPECT_EQ(copy.impl().state_text[1], nullptr);
  EXPECT_NE(product->impl().state_text[1], nullptr);
  // The copy's owner points at the copy itself, not at the product it came from.
  EXPECT_EQ(copy.impl().owner, &copy);
}

}  // namespace
}  // namespace server::repository
