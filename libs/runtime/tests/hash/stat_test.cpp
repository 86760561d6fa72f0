#include "runtime/hash/stat.h"

#include "runtime/hash/digest.h"
#include "runtime/hash/hmac.h"
#include "runtime/text/base64.h"
#include "runtime/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Statistics are off in this system: the counted operations leave their counters alone.
TEST(OperationCounters, StayAtZeroWhileStatisticsAreOff) {
  {
    runtime::hash::md5_t d;
    d.feed(runtime::lstr_t("abc"));
    d.finalize();
    runtime::hmac_sha256_t h("key");
    h.produce("data");
    std::string out;
    runtime::quote_string("a b", 3, out);
    runtime::add_b64_encoded(runtime::lstr_t("abc"), out);
  }
  EXPECT_EQ(runtime::hash::stat::md5::calls, 0u);
  EXPECT_EQ(runtime::hash::stat::md5::size, 0u);
  EXPECT_EQ(runtime::hash::stat::hmac_sha256::calls, 0u);
  EXPECT_EQ(runtime::quote::stat::quote::calls, 0u);
  EXPECT_EQ(runtime::base64::stat::encode::size, 0u);
}

}  // namespace
