// A revision read from disk is checked against the state listing kept in its directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "revision_dir.h"
#include "runtime/fs/file.h"
#include "runtime/hash/digest.h"
#include "runtime/regex/regexp.h"
#include "server/repository/revision/revision.h"
#include "server/repository/state/state_listing.h"
#include "state/packed_note.h"

namespace server::repository {
namespace {

namespace upn = kst_testing::upn;

// Revision number used both as the revision's directory name under the product and as the first
// line of a listing, as the "no files listed" case signs it alone.
const std::string k_rev = "12020210401000000";

// Wraps one pattern into a shared list of a single regexp, for the sync lists that open() takes.
sh_regexp_list_t list_of(const char* pattern) {
  return std::make_shared<regexp_list_t>(regexp_list_t{std::make_shared<runtime::regexp_t>(pattern, 2)});
}

// The constructor saves the public key under etc_ as "update.upub", and open() hands that
// directory to the revision for its keys. The description has one directory and four files, so a
// good load counts five entries. Each test writes the revision to disk first, then changes files,
// then opens it.
class Check : public ::testing::Test {
 protected:
  Check() {
    key_.save_public(etc_ / "update.upub");
    description_.number = k_rev;
    description_.dirs = {"bin"};
    description_.files = {upn::make_file("bin/a.exe", 300, 1), upn::make_file("bin/b.dll", 2000, 2),
                          upn::make_file("readme.txt", 40, 3),
                          upn::make_file("bin/c.dat", 20000, 4, true)};  // kept packed, as "bin/c.dat.z0"
  }

  // Each call builds a new revision_t from what is on disk now, and the check has run by the time
  // the pointer returns, so a test can damage files between calls. The sync_always list goes in
  // the eighth argument and sync_ignore in the tenth.
  sh_revision_t open(sh_regexp_list_t sync_always = nullptr, sh_regexp_list_t sync_ignore = nullptr) {
    return std::make_shared<revision_t>(revnum_t(runtime::lstr_t(k_rev), 0), product_.path(), "20-kstcs", "Console",
                                        runtime::sh_string_t(etc_.path()), nullptr, nullptr, std::move(sync_always),
                                        nullptr, std::move(sync_ignore));
  }
  // Directory of the revision: the product directory joined with k_rev.
  std::string dir() const { return product_ / k_rev; }
  // The revision is invalid: emptied, flagged, given a ".delete-later" file, with this reason.
  void expect_invalid(const sh_revision_t& revision, const std::string& reason) {
    EXPECT_EQ(revision->total_files(), 0u);
    EXPECT_NE(revision->get_flags() & revision_t::delete_later, 0);
    EXPECT_TRUE(log_.has("ERR Invalid product \"Console\" revision \"" + k_rev + "\" because of " + reason)) << reason;
    // The marker's contents are checked by size only.
    EXPECT_EQ(kst_testing::read_file(dir() + "/.delete-later").size(), 17u);
  }

  kst_testing::temp_dir_t product_{"kst-product"};
  kst_testing::temp_dir_t etc_{"kst-etc"};
  upn::key_t key_;
  upn::revision_t description_;
  testing::log_lines_t log_;
};

// Five entries: the "bin" directory plus the four files. No ".stable" is written here, so the
// flags stay 0.
TEST_F(Check, AnIntactRevisionPasses) {
  testing::write_revision(dir(), description_, &key_);
  const sh_revision_t revision = open();
  EXPECT_EQ(revision->total_files(), 5u);
  EXPECT_EQ(revision->get_flags(), 0);
  EXPECT_TRUE(log_.has("Checking product \"Console\" revision \"" + k_rev + "\" against \".state-http\" file"));
  EXPECT_FALSE(runtime::file::exists((dir() + "/.delete-later").c_str()));
}

// Each case damages a freshly written revision one way, then checks the reason and that the detail
// lines come in the listed order.
TEST_F(Check, DifferencesFromTheListingMakeTheRevisionInvalid) {
  const struct {
    const char* what;
    void (*damage)(const std::string& dir);
    std::vector<std::string> reports;  // in the order logged
    std::string reason;
  } cases[] = {
      {"one changed byte",
       [](const std::string& d) {
         std::string data = kst_testing::read_file(d + "/bin/b.dll");
         // Flips the lowest bit of byte 1000 of the 2000-byte file, so the size stays the same and
         // only the digest can reveal it.
         data[1000] ^= 1;
         kst_testing::write_file(d + "/bin/b.dll", data);
       },
       {"detected 1 corrupted file", "       2'000 bin/b.dll"},
       "1 invalid revision file found"},
      {"a missing file",
       [](const std::string& d) { runtime::file::remove(d + "/readme.txt", false); },
       {"detected 1 missing file", "          40 readme.txt"},
       "1 invalid revision file found"},
      {"an extra file",
       [](const std::string& d) { kst_testing::write_file(d + "/bin/extra.txt", "x"); },
       {"detected 1 extra file", "           1 bin/extra.txt"},
       "1 invalid revision file found"},
      {"two missing and one corrupted",
       [](const std::string& d) {
         runtime::file::remove(d + "/readme.txt", false);
         runtime::file::remove(d + "/bin/a.exe", false);
         // Writing "other" changes both the size and the digest of b.dll.
         kst_testing::write_file(d + "/bin/b.dll", "other");
       },
       {"detected 2 missing files", " bin/a.exe", " readme.txt", "detected 1 corrupted file", " bin/b.dll"},
       "3 invalid revision files found"},
  };
  // The previous case removed the directory, so write_revision starts each case from nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_revision(dir(), description_, &key_);
    kst_testing::write_file(dir() + "/.stable", "");  // kept on disk to look at
    c.damage(dir());
    // Drops the lines logged while writing, so the reports gathered after open() come from this
    // load alone.
    log_.take();
    expect_invalid(open(), c.reason);
    std::string reports;
    // Joins the lines so each report can be found as text even when it is only part of a line.
    for (const std::string& line : log_.take()) reports += line + "\n";
    std::size_t at = 0;
    // Each search starts at the previous match's position, so the reports must appear in the
    // listed order. For example, " bin/a.exe" must come after "detected 2 missing files".
    for (const std::string& report : c.reports) {
      at = reports.find(report, at);
      ASSERT_NE(at, std::string::npos) << report << " in\n" << reports;
    }
    // Removes the whole revision directory so the next case does not see this case's damage.
    runtime::file::remove(dir(), false);
  }
}

// In these cases the listing's content or signature fails, not the files. The marker written
// beforehand lets the test check that the load leaves an existing marker as it is.
TEST_F(Check, ListingsThatCannotBeTrusted) {
  upn::key_t stranger;
  const struct {
    const char* what;
    std::string listing;
    std::string reason;
  } cases[] = {
      {"signed by another key", stranger.sign(upn::state_listing(description_)), "incorrect signature"},
      {"no files listed", key_.sign(k_rev + "\n"), "empty state file \".state-http\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No key is given, so the listing written next is the only one the case controls.
    testing::write_revision(dir(), description_, nullptr);
    kst_testing::write_file(dir() + "/.state-http", c.listing);
    kst_testing::write_file(dir() + "/.delete-later", "kept");
    const sh_revision_t revision = open();
    // expect_invalid is not used here because it would require a fresh 17-byte marker.
    EXPECT_EQ(revision->total_files(), 0u);
    EXPECT_TRUE(log_.has("because of " + c.reason)) << c.reason;
    EXPECT_EQ(kst_testing::read_file(dir() + "/.delete-later"), "kept");  // an old marker stays as it was
  }
}

// A listing that agrees with the files in part only is found out as a listing read whole is:
// the lines are not in the entries' order here, and each case breaks the agreement late.
TEST_F(Check, ListingsThatAgreeInPartOnly) {
  // Digest of readme.txt (files[2]) as it appears in the listing.
  const std::string readme = upn::publish(description_.files[2]).md5;
  std::string upper = readme;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Makes sure the digest has at least one letter, so the upper-case case really changes the text.
  ASSERT_NE(upper, readme);
  // Leaves the listing as generated.
  const auto same = [](const std::string& listing) { return listing; };
  const struct {
    const char* what;
    std::function<void(upn::revision_t&)> files;
    std::function<std::string(const std::string&)> listing;
    std::string reason;
  } cases[] = {
      {"two names of one lower-case form, both on disk",
       [](upn::revision_t& r) { r.files.push_back(upn::make_file("bin/A.exe", 30, 9)); }, same,
       "invalid state file: same files with different cases \"bin/A.exe\" -> \"bin/a.exe\""},
      {"one file listed twice", [](upn::revision_t& r) { r.files.push_back(r.files[2]); }, same,
       "invalid state file: same files with different cases \"readme.txt\" -> \"readme.txt\""},
      {"a line that does not parse after good ones", [](upn::revision_t&) {},
       [](const std::string& listing) { return listing + "x 1 y\n"; },
       "invalid state file: field 'file-md5' is incorrect"},
      {"a digest in upper case", [](upn::revision_t&) {},
       [&](const std::string& listing) {
         std::string out = listing;
         // Replaces only the first occurrence of readme's digest. The listing still parses, but
         // the file is then reported as not matching its line.
         out.replace(out.find(readme), readme.size(), upper);
         return out;
       },
       "1 invalid revision file found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a copy so the files one case adds do not carry into the next.
    upn::revision_t description = description_;
    c.files(description);
    // The listing is signed with the trusted key, so the signature holds and only the content can
    // fail.
    testing::write_revision(dir(), description, nullptr);
    kst_testing::write_file(dir() + "/.state-http", key_.sign(c.listing(upn::state_listing(description))));
    kst_testing::write_file(dir() + "/.stable", "");
    log_.take();
    expect_invalid(open(), c.reason);
    runtime::file::remove(dir(), false);
  }
}

// A listing longer than a piece of reading, its lines across the pieces' bounds and its last
// line without a line feed: the revision agrees with it, and is known to have been checked
// against that very text.
TEST_F(Check, ALongListingReadInPieces) {
  upn::revision_t big;
  big.number = k_rev;
  for (int f = 0; f < 6000; ++f) big.files.push_back(upn::make_file("f" + std::to_string(f), 1 + f % 7, f));
  testing::write_revision(dir(), big, nullptr);
  std::string listing = upn::state_listing(big);
  // The listing is more than 2 << 16 = 131072 bytes long.
  ASSERT_GT(listing.size(), std::size_t(2) << 16);
  // Drops the final line feed, so the last line ends the file without one.
  listing.pop_back();
  const std::string signed_text = key_.sign(listing);
  kst_testing::write_file(dir() + "/.state-http", signed_text);
  const sh_revision_t revision = open();
  EXPECT_EQ(revision->total_files(), 6000u);
  EXPECT_TRUE(revision->checked_against(signed_text));
  // The text the revision remembers must match exactly; one trailing space is enough to make it
  // differ.
  EXPECT_FALSE(revision->checked_against(signed_text + " "));

  // The inter-server form alike.
  runtime::hash::md5_t digest;
  digest.feed(listing);
  runtime::file::remove(dir() + "/.state-http", false);
  // The inter-server form is the listing followed directly by the hex MD5 of that same listing,
  // with no separator.
  kst_testing::write_file(dir() + "/.state-kscp", listing + digest.finalize().hex_digest());
  EXPECT_EQ(open()->total_files(), 6000u);
}

// The note of the packed body that the listing came in is believed only for the very listing
// the revision was checked against; any other note, or a listing that did not hold, leaves the
// body unknown.
TEST_F(Check, ThePackedBodyIsKnownOnlyForTheListingThatHeld) {
  testing::write_revision(dir(), description_, &key_);
  const std::string listing = kst_testing::read_file(dir() + "/.state-http");
  // Digest of an arbitrary text, standing for the packed body in the note.
  const std::string packed = utils::listing_digest("the body as served");
  // Digest of a text that differs from the listing by one trailing space, so it never matches.
  const std::string other = utils::listing_digest(listing + " ");
  const std::string note = dir() + "/" + utils::k_packed_note_file;
  const struct {
    const char* what;
    std::string note;  // none written when empty
    std::string known;
  } cases[] = {
      {"the note of the listing", packed + " " + utils::listing_digest(listing) + "\n", packed},
      {"no note", "", ""},
      {"the note of another listing", packed + " " + other + "\n", ""},
      {"a note cut short", (packed + " " + utils::listing_digest(listing)).substr(0, 100), ""},
      {"a note with more after it", packed + " " + utils::listing_digest(listing) + "\n\n", ""},
      {"digits that are no digest", std::string(64, 'X') + " " + utils::listing_digest(listing) + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(note.c_str());
    // Each case first unlinks the note, so the "no note" case really has none on disk.
    if (!c.note.empty()) kst_testing::write_file(note, c.note);
    const sh_revision_t revision = open();
    // The note never affects the check itself: all five entries load in every case.
    EXPECT_EQ(revision->total_files(), 5u);
    EXPECT_EQ(revision->packed_listing(), c.known);
  }

  // What the update writes is read back.
  utils::write_packed_note(dir(), packed, listing);
  EXPECT_EQ(open()->packed_listing(), packed);
  // A listing that does not hold, even with a note of it: the revision is invalid and no body
  // is known.
  const std::string forged = listing.substr(0, listing.size() - 1) + (listing.back() == '0' ? "1" : "0");
  kst_testing::write_file(dir() + "/.state-http", forged);
  // The note matches the forged text, so only the failed check can keep the body unknown.
  utils::write_packed_note(dir(), packed, forged);
  const sh_revision_t broken = open();
  EXPECT_EQ(broken->total_files(), 0u);
  EXPECT_EQ(broken->packed_listing(), "");
}

// A listing written long enough before the load has its signature checked on a thread of its
// own while the files are read: the verdicts are the same.
TEST_F(Check, ASettledListingIsJudgedAlike) {
  upn::key_t stranger;
  const struct {
    const char* what;
    const upn::key_t* signer;
    bool extra_file;  // a file the listing does not name
    std::string reason;  // empty: the revision passes
  } cases[] = {
      {"intact", &key_, false, ""},
      {"signed by another key", &stranger, false, "incorrect signature"},
      {"a file more than listed", &key_, true, "1 invalid revision file found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_revision(dir(), description_, nullptr);
    // Signs with the trusted key or a stranger's key, depending on the case.
    const std::string signed_text = c.signer->sign(upn::state_listing(description_));
    kst_testing::write_file(dir() + "/.state-http", signed_text);
    if (c.extra_file) kst_testing::write_file(dir() + "/bin/extra.txt", "x");
    kst_testing::write_file(dir() + "/.stable", "");
    // Waits so the listing counts as settled before the load reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Drops earlier lines so log_.has looks only at this load.
    log_.take();
    const sh_revision_t revision = open();
    if (c.reason.empty()) {
      EXPECT_EQ(revision->total_files(), 5u);
      EXPECT_TRUE(revision->checked_against(signed_text));
    } else {
      EXPECT_EQ(revision->total_files(), 0u);
      EXPECT_TRUE(log_.has("because of " + c.reason)) << c.reason;
    }
    runtime::file::remove(dir(), false);
  }
}

// Without update keys the listing cannot be checked: the revision is not condemned for that.
TEST_F(Check, MissingKeysLeaveTheRevisionAsLoaded) {
  testing::write_revision(dir(), description_, &key_);
  // With the key file removed, etc_ holds no update keys.
  runtime::file::remove(etc_ / "update.upub", false);
  const sh_revision_t revision = open();
  EXPECT_EQ(revision->total_files(), 5u);
  EXPECT_EQ(revision->get_flags() & revision_t::delete_later, 0);
  EXPECT_TRUE(log_.has("wrn Checking product \"Console\" revision \"" + k_rev +
                       "\" is impossible because of no GOST keys"));
  EXPECT_FALSE(runtime::file::exists((dir() + "/.delete-later").c_str()));
}

TEST_F(Check, InterServerListings) {
  testing::write_revision(dir(), description_, nullptr);
  std::string listing = upn::state_listing(description_);
  runtime::hash::md5_t digest;
  digest.feed(listing);
  // Appends the listing's own MD5 in hex, the form the ".state-kscp" file takes.
  listing += digest.finalize().hex_digest();
  kst_testing::write_file(dir() + "/.state-kscp", listing);
  EXPECT_EQ(open()->total_files(), 5u);
  EXPECT_TRUE(log_.has("against \".state-kscp\" file"));

  // The update network's listing comes first when both are there.
  kst_testing::write_file(dir() + "/.state-kscp", "garbage");
  kst_testing::write_file(dir() + "/.state-http", key_.sign(upn::state_listing(description_)));
  EXPECT_EQ(open()->total_files(), 5u);

  // With ".state-http" gone, the unreadable ".state-kscp" is used and the revision fails.
  runtime::file::remove(dir() + "/.state-http", false);
  kst_testing::write_file(dir() + "/.stable", "");
  expect_invalid(open(), "invalid state file");

  // Removes the last listing and the marker left by the failure. Loading then finds nothing to
  // check against and keeps all five entries.
  runtime::file::remove(dir() + "/.state-kscp", false);
  runtime::file::remove(dir() + "/.delete-later", false);
  EXPECT_EQ(open()->total_files(), 5u);
  EXPECT_TRUE(log_.has("Checking product \"Console\" revision \"" + k_rev + "\" is impossible"));
}

TEST_F(Check, IgnoredFilesMayDiffer) {
  testing::write_revision(dir(), description_, &key_);
  runtime::file::remove(dir() + "/readme.txt", false);
  kst_testing::write_file(dir() + "/bin/b.dll", "changed");
  // Four entries: the "bin" directory, a.exe, c.dat and the changed b.dll. The missing readme.txt
  // is not counted, and the change to b.dll is not held against the revision.
  EXPECT_EQ(open(nullptr, list_of("^readme|^bin/b"))->total_files(), 4u);

  // What the "always" list matches is checked all the same.
  kst_testing::write_file(dir() + "/.stable", "");
  // b.dll matches both lists, and the "always" list wins: its changed content invalidates the
  // revision.
  expect_invalid(open(list_of("^bin/b"), list_of("^readme|^bin/b")), "1 invalid revision file found");
}

TEST_F(Check, TenThousandFiles) {
  upn::revision_t big;
  big.number = k_rev;
  for (int d = 0; d < 100; ++d) {
    big.dirs.push_back("d" + std::to_string(d));
    for (int f = 0; f < 100; ++f) {
      // File sizes run from 16 to 115 bytes, so byte 3 used below always exists.
      big.files.push_back(upn::make_file(big.dirs.back() + "/f" + std::to_string(f), 16 + f, d * 100 + f));
    }
  }
  testing::write_revision(dir(), big, &key_);
  kst_testing::write_file(dir() + "/.stable", "");
  // 10100 entries = 100 directories + 10000 files.
  EXPECT_EQ(open()->total_files(), 10100u);

  const struct {
    const char* what;
    void (*damage)(const std::string& dir);
    void (*repair)(const std::string& dir);
  } cases[] = {
      {"one changed byte",
       [](const std::string& d) {
         std::string data = kst_testing::read_file(d + "/d42/f7");
         // Flips bit 0x20 of byte 3, leaving the size unchanged.
         data[3] ^= 0x20;
         kst_testing::write_file(d + "/d42/f7", data);
       },
       [](const std::string& d) {
         // The same XOR again restores the original bytes.
         std::string data = kst_testing::read_file(d + "/d42/f7");
         data[3] ^= 0x20;
         kst_testing::write_file(d + "/d42/f7", data);
       }},
      {"one missing file", [](const std::string& d) { runtime::file::rename(d + "/d99/f99", d + "/../f99"); },
       [](const std::string& d) { runtime::file::rename(d + "/../f99", d + "/d99/f99"); }},
      {"one extra file", [](const std::string& d) { kst_testing::write_file(d + "/d0/extra", ""); },
       [](const std::string& d) { runtime::file::remove(d + "/d0/extra", false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(dir());
    expect_invalid(open(), "1 invalid revision file found");
    c.repair(dir());
    // Removes the marker the failed load left behind before the clean reload.
    runtime::file::remove(dir() + "/.delete-later", false);
    // Once repaired, the flags are exactly "stable", because ".stable" is on disk and nothing is
    // invalid.
    EXPECT_EQ(open()->get_flags(), revision_t::stable);
  }
}

}  // namespace
}  // namespace server::repository
