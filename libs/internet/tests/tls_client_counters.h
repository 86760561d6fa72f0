// The TLS client counters of the network core around one TLS connection of an internet client.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "network/tls/context.h"
#include "statistics_switch.h"

namespace kst_internet_test {

// Runs `connect` (one new TLS connection) with statistics off, then on: the counters stay still
// while they are off, and count one handshake and some CPU time while they are on.
inline void expect_one_counted_handshake(const std::function<void()>& connect) {
  namespace ssl = network::ssl::stat;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "statistics on" : "statistics off");
    const std::uint64_t calls = ssl::cli_calls, time = ssl::cli_time;
    {
      std::optional<kst_testing::statistics_on> statistics;
      if (on) statistics.emplace();
      connect();
    }
    EXPECT_EQ(ssl::cli_calls - calls, on ? 1u : 0u);
    if (on) EXPECT_GT(ssl::cli_time, time);
    else EXPECT_EQ(ssl::cli_time, time);
  }
}

}  // namespace kst_internet_test
