/*
 * Checks the result-code helpers against one table: each code's message text, whether it counts as
 * success, and that code 108 alone is fatal among the listed codes. It then checks the
 * update-policy names, and an exception's code, formatted message and chained reason.
 */
#include "server/repository/errors/result_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace server::repository::utils {
namespace {

// Unlisted codes all read "unknown error"; of those, -1, 6 and 99 count as success while 109 and
// 113 count as failure.
TEST(ResultCodes, TextsAndClassOfEveryCode) {
  struct row_t {
    int code;
    const char* text;
    bool success;
  };
  const row_t rows[] = {
      {0, "update is in progress", true},
      {1, "up-to-date, no changes", true},
      {2, "updated successfully", true},
      {3, "new revision, imported OK", true},
      {4, "updates is disabled", true},
      {5, "product not found on UPN servers and was not explicitly selected", true},
      {100, "update error", false},
      {101, "concurrent update in progress", false},
      {102, "frozen state", false},
      {103, "I/O error", false},
      {104, "no servers to sync", false},
      {105, "communication error", false},
      {106, "product not found on UPN servers", false},
      {107, "invalid product on UPN server", false},
      {108, "update interrupted", false},
      {110, "invalid or untrusted certificate", false},
      {111, "missing repository verification gost key", false},
      {112, "missing SSL certificate bundle", false},
      // Codes without a row.
      {-1, "unknown error", true},
      {6, "unknown error", true},
      {99, "unknown error", true},
      {109, "unknown error", false},
      {113, "unknown error", false},
  };
  for (const row_t& row : rows) {
    EXPECT_STREQ(update_message(row.code), row.text) << row.code;
    EXPECT_EQ(is_success_rc(row.code), row.success) << row.code;
    // Of every code in the table, only 108, the interrupted update, is fatal; 101 and 105, for
    // instance, are not.
    EXPECT_EQ(is_fatal_rc(row.code), row.code == 108) << row.code;
  }

  const char* const policies[] = {"update all", "update none", "update only bases", "unknown", "unknown"};
  for (int policy = -1; policy <= 3; ++policy) {
    // Policy -1 maps to index 3, so both -1 and 3, one past the last named policy, must give
    // "unknown".
    EXPECT_STREQ(update_policy(policy), policies[policy == -1 ? 3 : policy]) << policy;
  }
}

TEST(ResultCodes, ExceptionCarriesItsCodeAndReason) {
  try {
    try {
      // raise formats printf-style, so this message becomes "http status for file "current" is
      // 404" with code 105.
      update_exception_t::raise(105, "http status for file \"%s\" is %d", "current", 404);
    } catch (const update_exception_t::shell& e) {
      // The new exception takes code 105 + 3 = 108 and keeps the caught one as its reason.
      update_exception_t::raise_because(e, e.rc() + 3, "retry of \"%s\" failed", "current");
    }
    // Reached only if neither raise threw.
    FAIL() << "nothing thrown";
  } catch (const update_exception_t::shell& e) {
    EXPECT_EQ(e.rc(), 108);
    EXPECT_STREQ(e.what(), "retry of \"current\" failed");
    // The reason is held through the framework's base type and cast back to read the first
    // exception's own code and message.
    const auto& reason = static_cast<const update_exception_t&>(*e.get_sh().ptr->reason().ptr);
    EXPECT_EQ(reason.rc, 105);
    EXPECT_EQ(reason.message(), "http status for file \"current\" is 404");
  }
  // Caught as any error of the framework.
  EXPECT_THROW(update_exception_t::raise(108, "%s", "update has been interrupted"), ::exceptions::impl::exception::shell);
}

}  // namespace
}  // namespace server::repository::utils
