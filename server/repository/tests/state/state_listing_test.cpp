/*
 * Tests the state listing parsers. upn_state_2_entries reads signed listings,
 * intsrv_state_2_entries reads listings with an MD5 trailer, and listing_check_t matches a listing
 * fed in pieces against an entry set. parse() signs each listing with the fixture's key, whose
 * public half is the only loaded key, so every case passes the signature. A full listing is a
 * revision line, then digest, size and name lines. A differential one joins two revisions with "-"
 * and puts an action number before each line. Failures are compared by their full exception text.
 */
#include "server/repository/state/state_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "runtime/hash/digest.h"
#include "server/repository/errors/exceptions.h"
#include "temp_dir.h"
#include "testnet.h"

namespace server::repository::utils {
namespace {

namespace upn = kst_testing::upn;

// A valid 32-digit hex value used as the file-md5 field throughout.
const std::string A = "0cc175b9c0f1b6a831c399e269772661";
const std::string B = "92EB5FFEE6AE2FEC3AD71C777531578F";  // upper case is kept as written

class StateListing : public ::testing::Test {
 protected:
  StateListing() {
    // key_ and dir_ are built before this body runs. Saving the public key first makes keys_ hold
    // exactly this key.
    key_.save_public(dir_ / "update.upub");
    keys_ = load_gost_keys(dir_.path());
  }

  // The parser's message for a listing, or "ok".
  std::string parse(const std::string& listing, bool differential = false) {
    return parse_signed(key_.sign(listing), differential);
  }
  // Catches only parse and number conversion errors. Any other exception, such as the revision
  // number's own, reaches the test.
  std::string parse_signed(const std::string& text, bool differential = false) {
    try {
      upn_state_2_entries(text, revnum_, entries_, keys_, differential);
      return "ok";
    } catch (const exceptions_namespace::parse_exception::shell& e) {
      return e.what();
    } catch (const exceptions_namespace::number_format_exception::shell& e) {
      return e.what();
    }
  }

  // One tuple per entry in the set's order: name, digest, size, z0 flag, action.
  std::vector<std::tuple<std::string, std::string, std::uint32_t, bool, int>> lines() const {
    std::vector<std::tuple<std::string, std::string, std::uint32_t, bool, int>> out;
    for (const sh_entry_t& e : entries_) out.emplace_back(e->name(), e->md5(), e->size(), e->z0(), e->action());
    return out;
  }

  upn::key_t key_;
  kst_testing::temp_dir_t dir_;
  gost_keys_t keys_;
  revnum_t revnum_;
  entry_set_t entries_;
};

TEST_F(StateListing, FullAndDifferentialForms) {
  // A .Z0 suffix in any case is removed and sets z0. "0 0 Bases" gives digest "0" and size 0. A
  // name may hold blanks up to the line end, 4294967295 still fits, and the last line needs no
  // line end.
  ASSERT_EQ(parse("12020210331000000\n" + A + " 10 Bases/x.dll.Z0\n0 0 Bases\n" + B + " 4294967295 a name with blanks"),
            "ok");
  EXPECT_EQ(revnum_, revnum_t(runtime::lstr_t("12020210331000000"), 0));
  using row = std::tuple<std::string, std::string, std::uint32_t, bool, int>;
  // The set's order puts "a name with blanks" ahead of "Bases", so it does not follow byte values.
  // Each entry of a full listing gets action 3.
  EXPECT_EQ(lines(), (std::vector<row>{{"a name with blanks", B, 4294967295u, false, 3},
                                       {"Bases", "0", 0, false, 3},
                                       {"Bases/x.dll", A, 10, true, 3}}));

  // Each line leads with its action number, and 0, 1 and 2 are kept as the entry's action. The
  // revision stored is the one after "-".
  ASSERT_EQ(parse("12020210301000000-12020210331000000\n0 " + A + " 1 add.txt\n1 " + A + " 1 del.txt\n2 " + B +
                      " 2 patch.bin.z0\n",
                  true),
            "ok");
  EXPECT_EQ(revnum_.as_string(0), "12020210331000000");
  EXPECT_EQ(lines(), (std::vector<row>{{"add.txt", A, 1, false, 0}, {"del.txt", A, 1, false, 1},
                                       {"patch.bin", B, 2, true, 2}}));

  // A sign and leading zeros are read as the number conversion reads them.
  ASSERT_EQ(parse("12020210331000000\n" + A + " +0000000000000000000000012 a\n"), "ok");
  EXPECT_EQ(lines(), (std::vector<row>{{"a", A, 12, false, 3}}));

  // A header without lines: the revision and an empty set.
  ASSERT_EQ(parse("100\n"), "ok");
  // A bare header of "100" gives the rev_100 constant.
  EXPECT_EQ(revnum_, revnum_t::rev_100);
  EXPECT_TRUE(entries_.empty());
}

TEST_F(StateListing, MalformedListings) {
  const std::string header = "12020210331000000\n";
  struct row_t {
    std::string listing;
    bool differential;
    std::string message;
  };
  const std::string invalid = "invalid state file: ";
  // A size or action that is no decimal number: the number conversion's own error.
  const auto number = [](const std::string& character, const std::string& text, int position) {
    return "invalid character " + character + " in \"unsigned int\" number \"" + text + "\" at position " +
           std::to_string(position);
  };
  // Each row holds a listing, whether it is differential, and the full message. A blank final line
  // or two blanks shows up as a bad size. A size of 4294967296 or more is refused. Names that are
  // empty once ".z0" is dropped, that climb out with "..", are absolute, or hold a backslash, a
  // drive colon or a NUL are refused. So are two names equal in lower case after the suffix is
  // removed.
  const row_t rows[] = {
      {"\n" + A + " 1 a\n", false, invalid + "field 'revision' is incorrect"},
      {"-12020210331000000\n", true, invalid + "field 'revision' is incorrect"},
      {"12020210331000000-\n", true, invalid + "field 'revision' is incorrect"},
      {header + A + " 1 a\n\n", false, invalid + "field 'file-size' is incorrect"},  // an empty line at the end
      {header + A + "  1 a\n", false, invalid + "field 'file-size' is incorrect"},   // two blanks
      {header + A + " 1\n", false, invalid + "field 'file-name' is incorrect"},
      {header + A.substr(1) + " 1 a\n", false, invalid + "field 'file-md5' is incorrect"},
      {header + A + "0 1 a\n", false, invalid + "field 'file-md5' is incorrect"},
      {header + "x 0 a\n", false, invalid + "field 'file-md5' is incorrect"},
      {header + "0cc175b9c0f1b6a831c399e26977266g 1 a\n", false, invalid + "field 'file-md5' is incorrect"},
      {header + A + " 4294967296 a\n", false, invalid + "field 'file-size' is incorrect"},
      {header + A + " 18446744073709551617 a\n", false, invalid + "field 'file-size' is incorrect"},
      {header + A + " 000000000000000000000001x a\n", false, number("'x' (0x78)", "000000000000000000000001x", 25)},
      {header + A + " -1 a\n", false, number("'-' (0x2d)", "-1", 1)},
      {header + A + " 1x a\n", false, number("'x' (0x78)", "1x", 2)},
      {header + A + " 1 .z0\n", false, invalid + "field 'file-name' is incorrect"},
      {header + A + " 1 ../outside\n", false, invalid + "field 'file-name' is incorrect"},
      {header + A + " 1 a/../../b\n", false, invalid + "field 'file-name' is incorrect"},
      {header + A + " 1 /etc/passwd\n", false, invalid + "field 'file-name' is incorrect"},
      {header + A + " 1 a\\b\n", false, invalid + "field 'file-name' is incorrect"},
      {header + A + " 1 C:b\n", false, invalid + "field 'file-name' is incorrect"},
      {header + A + " 1 a" + std::string(1, '\0') + "b\n", false, invalid + "field 'file-name' is incorrect"},
      {header + A + " 1 a.txt\n" + A + " 1 A.TXT\n", false,
       invalid + "same files with different cases \"A.TXT\" -> \"a.txt\""},
      {header + A + " 1 a.txt\n" + B + " 2 a.txt\n", false,
       invalid + "same files with different cases \"a.txt\" -> \"a.txt\""},
      {header + A + " 1 a.txt\n" + A + " 1 a.TXT.z0\n", false,
       invalid + "same files with different cases \"a.TXT\" -> \"a.txt\""},
      // Of two faults the one of the earlier line; lines in no order.
      {header + A + " 1 z\n" + A + " 1 b\n" + A + " 1 Z\n" + A + " 1 x\n" + A + " 1 B\n", false,
       invalid + "same files with different cases \"Z\" -> \"z\""},
      {header + A + " 1 z\n" + A + " 1 b\n" + A + " 1 B\n" + A + " 1 x\n" + A + " 1 Z\n" + A + " 1 z\n", false,
       invalid + "same files with different cases \"B\" -> \"b\""},
      {header + A + " 1 b\n" + A + " 1 B\n" + A + " 1 x\n" + A + "  1 y\n", false,
       invalid + "same files with different cases \"B\" -> \"b\""},
      {header + A + " 1 b\n" + A + "  1 y\n" + A + " 1 B\n", false, invalid + "field 'file-size' is incorrect"},
      {"1-" + header + "3 " + A + " 1 a\n", true, invalid + "field 'action' is incorrect"},
      {"1-" + header + "18446744073709551617 " + A + " 1 a\n", true, invalid + "field 'action' is incorrect"},
      {"1-" + header + "x " + A + " 1 a\n", true, number("'x' (0x78)", "x", 1)},
      {"1-" + header + " " + A + " 1 a\n", true, "scanned number empty"},
  };
  for (const row_t& row : rows) {
    // One marker entry is reset before each row, so the checks below show that a failed parse
    // leaves the caller's set as it was.
    entries_ = {std::make_shared<entry_t>(runtime::sh_string_t(), std::string("kept"), A, 1, false, entry_t::act_none)};
    EXPECT_EQ(parse(row.listing, row.differential), row.message) << row.listing;
    // The caller's set is untouched.
    ASSERT_EQ(entries_.size(), 1u);
    EXPECT_EQ((*entries_.begin())->name(), "kept");
  }
  // The revision is taken before the lines are read.
  revnum_ = revnum_t();
  // The bad name fails after the header, yet revnum_ already holds the revision.
  parse(header + A + " 1 ../x\n");
  EXPECT_EQ(revnum_.as_string(0), "12020210331000000");
  // A revision text of no form is the revision number's error.
  EXPECT_THROW(upn_state_2_entries(key_.sign("123456789012\n"), revnum_, entries_, keys_, false),
               exceptions_namespace::repository_exception::shell);
  // The signature is checked first.
  EXPECT_EQ(parse_signed(upn::signed_text(header, key_, upn::fault_t::other_key)), "incorrect signature");
}

TEST_F(StateListing, InterServerFormCarriesAnMd5Trailer) {
  auto with_md5 = [](const std::string& text) {
    runtime::hash::md5_t digest;
    digest.feed(text);
    return text + digest.finalize().hex_digest();
  };
  const std::string listing = "12020210301000000-12020210331000000\n0 " + A + " 1 a\n";
  // This form appends the hex MD5 of the text instead of a signature. A matching digest gives one
  // entry and the revision after "-".
  intsrv_state_2_entries(with_md5(listing), revnum_, entries_, true);
  EXPECT_EQ(entries_.size(), 1u);
  EXPECT_EQ(revnum_.as_string(0), "12020210331000000");

  auto message = [&](const std::string& text, bool differential) {
    try {
      intsrv_state_2_entries(text, revnum_, entries_, differential);
      return std::string("ok");
    } catch (const exceptions_namespace::parse_exception::shell& e) {
      return std::string(e.what());
    }
  };
  std::string changed = with_md5(listing);
  // A changed byte breaks the digest match and is reported as "incorrect signature". Text too
  // short to hold a digest gets the same message.
  changed[5] = '9';
  EXPECT_EQ(message(changed, true), "invalid state file: incorrect signature");
  EXPECT_EQ(message("short", false), "invalid state file: incorrect signature");
  // This parser names the two sides revision1 and revision2, where the signed form says only
  // "revision".
  EXPECT_EQ(message(with_md5("-12020210331000000\n"), true), "invalid state file: field 'revision1' is incorrect");
  EXPECT_EQ(message(with_md5("12020210331000000-\n"), true), "invalid state file: field 'revision2' is incorrect");
}

// A listing read a piece at a time against entries: in any pieces, the lines are the entries
// one for one, or they are not.
TEST_F(StateListing, ReadInPiecesAgainstEntries) {
  const std::string header = "12020210331000000\n";
  const std::string body = A + " 1 b.txt\n" + B + " 2 Dir/A.TXT.z0\n0 0 Dir\n" + A + " 3 a name with blanks";
  ASSERT_EQ(parse(header + body), "ok");
  const entry_set_t entries = entries_;
  const auto check = [&entries](const std::string& text, std::size_t piece) {
    // Pieces of the given size split the header, digests and names at every offset when the size
    // is 1. On a match, matched() also yields the revision.
    listing_check_t check(entries);
    for (std::size_t at = 0; at < text.size(); at += piece) check.feed(runtime::lstr_t(text.substr(at, piece)));
    revnum_t revnum;
    const bool matched = check.matched(revnum);
    if (matched) {
      EXPECT_EQ(revnum.as_string(0), "12020210331000000");
    }
    return matched;
  };
  // Sizes range from one byte to more than the whole text.
  for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(33), std::size_t(1000)}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(check(header + body, piece));
    // A single line end after the last line is accepted, but the blank line in the next case is
    // not.
    EXPECT_TRUE(check(header + body + "\n", piece));
    EXPECT_FALSE(check(header + body + "\n\n", piece));                       // an empty line
    EXPECT_FALSE(check(header + A + " 1 b.txt\n", piece));                      // entries left out
    EXPECT_FALSE(check(header + body + "\n" + A + " 1 B.TXT", piece));          // a name twice
    EXPECT_FALSE(check(header + body + "\n" + A + " 1 b.txt", piece));          // a line twice
    EXPECT_FALSE(check(header + A + " 1  b.txt\n" + body.substr(body.find('\n') + 1), piece));  // two blanks
    EXPECT_FALSE(check(header + A + " 9 b.txt\n" + body.substr(body.find('\n') + 1), piece));  // another size
    // Another letter case of a name: names compare in lower case.
    EXPECT_TRUE(check(header + A + " 1 B.txt\n" + body.substr(body.find('\n') + 1), piece));
    EXPECT_FALSE(check("\n" + body, piece));  // no revision
    // A bare header does not match because the entry set is not empty.
    EXPECT_FALSE(check(header, piece));        // no lines
  }
}

}  // namespace
}  // namespace server::repository::utils
