/*
 * Checks how the DNS engine builds a c-ares channel from the resolver's process-wide settings, and
 * how it turns c-ares status codes into results and exceptions. settings_of reads a built
 * channel's options back out of c-ares. The tests compare the timeout, tries and lookup order
 * against what set_timeout asked for. make_result maps a status onto result_t's good(), timeout
 * and error fields. raise_for then throws an exception whose kind follows that status. Settings
 * are global, so each test puts them back once its channel exists.
 */
#include "dns/engine.h"

#include <string>

#include <gtest/gtest.h>

#include "network/dns/resolver.h"
#include "network/exceptions/kinds.h"

namespace {

namespace ns = exceptions_namespace;

struct channel_settings {
  int timeout_ms;
  int tries;
  std::string lookups;
};

// Copies the channel's live options out with ares_save_options and frees them again at once; a
// null lookups string becomes empty before it reaches std::string.
channel_settings settings_of(const dns::engine::channel_t& channel) {
  ares_options options{};
  int mask = 0;
  EXPECT_EQ(ares_save_options(channel.channel, &options, &mask), ARES_SUCCESS);
  channel_settings s{options.timeout, options.tries, options.lookups != nullptr ? options.lookups : ""};
  ares_destroy_options(&options);
  return s;
}

TEST(DnsEngine, ChannelSettings) {
  // Seconds and tries: the 2 seconds given here show up in c-ares as 2000 milliseconds.
  dns::resolver::set_timeout(2, 4);
  {
    // The inner scope ends this channel's life before the settings are reset below.
    const dns::engine::channel_t channel;
    ASSERT_EQ(channel.rc, ARES_SUCCESS);
    const auto s = settings_of(channel);
    EXPECT_EQ(s.timeout_ms, 2000);
    EXPECT_EQ(s.tries, 4);
    EXPECT_EQ(s.lookups, "fb");
  }
  // Zeros fall back to defaults, which come out here as 5000 ms and 3 tries.
  dns::resolver::set_timeout(0, 0);
  const dns::engine::channel_t channel;
  const auto s = settings_of(channel);
  EXPECT_EQ(s.timeout_ms, 5000);
  EXPECT_EQ(s.tries, 3);
}

// A server list c-ares cannot read fails the set-up; the lookup's result says why.
TEST(DnsEngine, BadServerList) {
  dns::resolver::set_servers("not an address");
  const dns::engine::channel_t channel;
  // Cleared straight after construction so the bad list cannot reach later tests; the channel has
  // already recorded its failed status in rc.
  dns::resolver::set_servers("");
  EXPECT_NE(channel.rc, ARES_SUCCESS);
  EXPECT_FALSE(dns::engine::make_result(&channel, channel.rc, "gethostbyname").good());
}

TEST(DnsEngine, ResultsAndTheirKinds) {
  // A null channel is accepted, and a success status gives a good result.
  EXPECT_TRUE(dns::engine::make_result(nullptr, ARES_SUCCESS, "gethostbyname").good());
  const dns::result_t timed_out = dns::engine::make_result(nullptr, ARES_ETIMEOUT, "gethostbyname");
  EXPECT_TRUE(timed_out.timeout);
  const dns::result_t refused = dns::engine::make_result(nullptr, ARES_ECONNREFUSED, "gethostbyname");
  EXPECT_EQ(refused.error, "could not contact DNS servers");

  const char* format = "unable to resolve address of host \"%s\" because of %s";
  // A timed-out result raises dns_timeout_exception; its text fills the format's second %s.
  try {
    dns::engine::raise_for(timed_out, format, "h.test");
    ADD_FAILURE() << "nothing raised";
  } catch (const ns::dns_timeout_exception::shell& e) {
    EXPECT_STREQ(e.what(),
                 "unable to resolve address of host \"h.test\" because of Timeout while contacting DNS servers");
  }
  // A refused connection maps to host_not_found_exception instead, with the error text shown
  // above.
  try {
    dns::engine::raise_for(refused, format, "h.test");
    ADD_FAILURE() << "nothing raised";
  } catch (const ns::host_not_found_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to resolve address of host \"h.test\" because of could not contact DNS servers");
  }
}

}  // namespace
