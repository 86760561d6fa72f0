/*
 * Checks how revnum_t reads a revision text into a number and a version base, and which texts it
 * refuses. It also checks that ordering compares the version base and then the number, never the
 * text; that a move copies both numbers and empties the text; and that the printed forms follow
 * both the chosen format and a client's protocol version. The texts come in three lengths: 17
 * digits (a three-digit version, then a 14-digit date number), 14 digits (the date number alone)
 * and 10 digits (Unix seconds). Shorter texts are treated as legacy numbers.
 */
#include "server/repository/revision/revnum.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "runtime/exceptions/kinds.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/host/client.h"

namespace server::repository {
namespace {

// version_base holds the version multiplied by this unit, so 120 * V stands for version 120, and
// version() divides it back out.
constexpr std::uint64_t V = revnum_t::k_version_unit;

TEST(Revnum, TextFormsGiveTheirTwoNumbers) {
  struct row_t {
    const char* text;
    std::uint64_t version_arg;
    std::uint64_t number;
    std::uint64_t version_base;
  };
  const row_t rows[] = {
      {"100", 0, 100, 0},
      {"7", 120 * V, 7, 0},  // a legacy number ignores the version given
      {"0", 0, 0, 0},
      {"20210331000000", 0, 20210331000000, 0},
      {"20210331000000", 120 * V, 20210331000000, 120 * V},
      {"12020210331000000", 5 * V, 20210331000000, 120 * V},  // the text's version wins
      {"00020210331000000", 0, 20210331000000, 0},
      {"1617148800", 0, 20210331000000, 60 * V},  // Unix time of 2021-03-31 00:00:00 UTC
      {"1617148800", 130 * V, 20210331000000, 130 * V},
      {"1000", 0, 19700101001640, 60 * V},
      {"4294967295", 0, 19691231235959, 60 * V},  // the low 32 bits are a signed count: -1
      {"0000000000", 0, 19700101000000, 60 * V},
  };
  for (const row_t& row : rows) {
    const revnum_t r(runtime::lstr_t(row.text), row.version_arg);
    EXPECT_EQ(r.text, row.text);
    EXPECT_EQ(r.number, row.number) << row.text;
    EXPECT_EQ(r.version_base, row.version_base) << row.text;
    EXPECT_TRUE(revnum_t::good(row.text)) << row.text;
  }
  EXPECT_EQ(revnum_t(runtime::lstr_t("12020210331000000"), 0).version(), 120u);
}

TEST(Revnum, MalformedTextsAreRefusedNeverReadAsAnotherNumber) {
  struct row_t {
    const char* text;
    bool wrong_length;  // repository_exception; else a number format error
  };
  const row_t rows[] = {
      {"", false},
      {"12345678901", true},         // 11
      {"123456789012", true},        // 12
      {"1234567890123", true},       // 13
      {"123456789012345", true},     // 15
      {"1234567890123456", true},    // 16
      {"123456789012345678", true},  // 18
      {"+", false},
      {"+12", false},
      {"-1", false},
      {"12a", false},
      {" 100", false},
      {"100 ", false},
      {"0x10", false},
      {"1e3", false},
      {"2021033100000x", false},
      {"+2021033100000", false},
      {"-2021033100000", false},
      {"1202021033100000\n", false},
  };
  for (const row_t& row : rows) {
    EXPECT_FALSE(revnum_t::good(row.text)) << '"' << row.text << '"';
    if (row.wrong_length) {
      try {
        revnum_t r(runtime::lstr_t(row.text), 0);
        ADD_FAILURE() << row.text;
      } catch (const exceptions_namespace::repository_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("incorrect revision number \"") + row.text + "\" because of it is in unknown format");
      }
    } else {
      EXPECT_THROW(revnum_t(runtime::lstr_t(row.text), 0), exceptions_namespace::number_format_exception::shell)
          << '"' << row.text << '"';
    }
  }
}

TEST(Revnum, OrderIsVersionThenDateAndIgnoresTheText) {
  // Here the two integer arguments are the number and the version base; a version base of 1
  // outweighs a number of 5.
  const revnum_t small(5, 0), big(1, 1);
  EXPECT_TRUE(small < big);
  EXPECT_TRUE(big > small);
  EXPECT_FALSE(big < small);

  const revnum_t with_version(runtime::lstr_t("20210331000000"), 120 * V);
  const revnum_t full(runtime::lstr_t("12020210331000000"), 0);
  EXPECT_NE(with_version.text, full.text);
  // Equality and order look only at the two numbers, so different texts with the same numbers
  // compare equal.
  EXPECT_TRUE(with_version == full);
  EXPECT_FALSE(with_version != full);
  EXPECT_FALSE(with_version < full);
  EXPECT_FALSE(full < with_version);

  // A newer version sorts after a later date of an older one.
  EXPECT_TRUE(revnum_t(runtime::lstr_t("12020200101000000"), 0) > revnum_t(runtime::lstr_t("1617148800"), 0));
  // "100" sorts before every revision whose version part is not 0.
  EXPECT_TRUE(revnum_t::rev_100 < revnum_t(1, 1));
  EXPECT_EQ(revnum_t::rev_100.number, 100u);

  // rev_max: after everything of a smaller version, and of its own version below its date.
  EXPECT_EQ(revnum_t::rev_max.version_base, 999 * V);
  EXPECT_TRUE(revnum_t::rev_max > revnum_t(~std::uint64_t(0), 998 * V));
  EXPECT_TRUE(revnum_t::rev_max > revnum_t(runtime::lstr_t("99899991231235959"), 0));
  EXPECT_TRUE(revnum_t::rev_max > revnum_t(revnum_t::rev_max.number - 1, 999 * V));
  // Same number and same version base: rev_max is equal to this value, not greater than it.
  EXPECT_FALSE(revnum_t::rev_max > revnum_t(revnum_t::rev_max.number, 999 * V));

  // The build's revision: its date, version part 0.
  EXPECT_EQ(build_revnum.text, "20210331000000");
  EXPECT_EQ(build_revnum.number, 20210331000000u);
  EXPECT_EQ(build_revnum.version_base, 0u);
  EXPECT_TRUE(revnum_t::rev_100 < build_revnum);
  EXPECT_TRUE(revnum_t::rev_max > build_revnum);

  // Ordered sets of revisions, as products keep them.
  const std::set<revnum_t> revisions = {full, revnum_t::rev_100, revnum_t(runtime::lstr_t("1617148800"), 0),
                                        with_version};
  // full and with_version are equal, so the set keeps only one of them, leaving 3 elements. The
  // 10-digit text has version 60, which puts it between rev_100 and version 120.
  ASSERT_EQ(revisions.size(), 3u);
  EXPECT_EQ(revisions.begin()->number, 100u);
  EXPECT_EQ(revisions.rbegin()->version_base, 120 * V);
}

TEST(Revnum, MoveLeavesTheNumbersAndEmptiesTheText) {
  revnum_t source(runtime::lstr_t("12020210331000000"), 0);
  revnum_t moved(std::move(source));
  EXPECT_EQ(moved.text, "12020210331000000");
  EXPECT_TRUE(source.text.empty());  // NOLINT: the state after a move is specified
  // Both numbers survive the move unchanged; only the text is moved out.
  EXPECT_EQ(source.number, 20210331000000u);
  EXPECT_EQ(source.version_base, 120 * V);

  revnum_t assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.text.empty());  // NOLINT
  EXPECT_EQ(assigned.text, "12020210331000000");
}

TEST(Revnum, PrintedForms) {
  const revnum_t full(runtime::lstr_t("12020210331000000"), 0);
  EXPECT_EQ(full.as_string(revnum_t::fmt_full), "12020210331000000");
  EXPECT_EQ(full.as_string(revnum_t::fmt_date), "20210331000000");
  EXPECT_EQ(full.as_string(revnum_t::fmt_unix), "1617148800");
  // The timestamp form is the 14-digit number followed by three digits of milliseconds, which are
  // "000" here.
  EXPECT_EQ(std::string(full.as_timestamp()), "20210331000000000");
  try {
    (void)full.as_string(3);
    ADD_FAILURE();
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unexpected revnum format #3");
  }

  // A legacy number prints as itself in any format and has no timestamp.
  for (int fmt : {0, 1, 2, 7}) EXPECT_EQ(revnum_t::rev_100.as_string(fmt), "100");
  EXPECT_EQ(revnum_t::rev_100.as_timestamp().ticks(), 0);

  // From a timestamp: "120" and the date, whatever version part is given.
  const runtime::timestamp_t t(std::string("20210331123456789"));
  const revnum_t stamped(t, 0);
  // The milliseconds "789" are dropped and the text always starts with "120", whatever version is
  // given.
  EXPECT_EQ(stamped.text, "12020210331123456");
  EXPECT_EQ(stamped.number, 20210331123456u);
  EXPECT_EQ(stamped.version_base, 120 * V);
  const revnum_t other_version(t, 130 * V);
  EXPECT_EQ(other_version.text, "12020210331123456");
  EXPECT_EQ(other_version.version_base, 130 * V);
  // With 130 * V passed, the text still says 120 but fmt_full is built from version_base, so the
  // two forms disagree.
  EXPECT_EQ(other_version.as_string(revnum_t::fmt_full), "13020210331123456");
}

TEST(Revnum, FormsForClientsFollowTheirProtocolVersion) {
  const revnum_t full(runtime::lstr_t("12020210331000000"), 0);
  struct row_t {
    unsigned major, minor;
    const char* cln;
    const char* srv;
  };
  // Clients from 3.1 up get the full form both ways. From 2.32 to 3.0 the client form is the date
  // and the server form is full. From 2.15 to 2.31 both are the date, and below 2.15 both are Unix
  // seconds.
  const row_t rows[] = {
      {3, 1, "12020210331000000", "12020210331000000"},
      {3, 0, "20210331000000", "12020210331000000"},
      {2, 32, "20210331000000", "12020210331000000"},
      {2, 31, "20210331000000", "20210331000000"},
      {2, 15, "20210331000000", "20210331000000"},
      {2, 14, "1617148800", "1617148800"},
      {1, 99, "1617148800", "1617148800"},
  };
  for (const row_t& row : rows) {
    proto::client_t client;
    client.major = row.major;
    client.minor = row.minor;
    EXPECT_EQ(full.as_cln_string(&client), row.cln) << row.major << '.' << row.minor;
    EXPECT_EQ(full.as_srv_string(&client), row.srv) << row.major << '.' << row.minor;
    EXPECT_EQ(revnum_t::rev_100.as_cln_string(&client), "100");
  }
  // Without a client, the client form defaults to the date.
  EXPECT_EQ(full.as_cln_string(nullptr), "20210331000000");
}

}  // namespace
}  // namespace server::repository
