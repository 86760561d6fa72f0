/*
 * Checks that network::error gives lower-case text, and that get_random_less_than stays below its
 * bound yet reaches 0, 1 and 2 within 200 draws.
 */
#include "network/core/error.h"

#include <set>

#include <gtest/gtest.h>

#include "network/core/random.h"

namespace {

TEST(NetworkError, MessageInLowerCase) {
  EXPECT_EQ(network::error(std::make_error_code(std::errc::connection_refused)), "connection refused");
}

TEST(RandomIndex, StaysBelowTheBound) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    // A bound of 1 leaves 0 as the only possible value.
    EXPECT_EQ(network::ip::get_random_less_than(1), 0u);
    seen.insert(network::ip::get_random_less_than(3));
  }
  EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1, 2}));
}

}  // namespace
