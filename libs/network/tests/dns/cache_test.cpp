/*
 * Tests the DNS cache: switching it on and off and its hit, miss and item counts through
 * dns::cache, then the expiry rules of cache_name_ip4_t driven with explicit times. ResolverTest
 * counts the lookups that reach the resolver, so a cache hit shows as a lookup count that did not
 * grow. The two numbers passed to start are lifetimes for found and not-found answers; a zero for
 * either keeps nothing of that kind.
 */
#include "network/dns/cache.h"

#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "dns/cache_impl.h"
#include "dns/resolver_fixture.h"
#include "network/dns/lookup.h"
#include "network/exceptions/kinds.h"

namespace {

using kst_testing::ResolverTest;

// Mirrors the three output arguments of stat.
struct totals {
  unsigned long long hits, missed, items;
};
totals cache_totals() {
  totals t{};
  dns::cache::stat(t.hits, t.missed, t.items);
  return t;
}

// Returns the message of a host_not_found failure, or "(found)" when the name resolves.
std::string failure(const char* name) {
  try {
    dns::resolve_name0(name);
  } catch (const exceptions_namespace::host_not_found_exception::shell& e) {
    return e.what();
  }
  return "(found)";
}

TEST_F(ResolverTest, CacheOffAndZeroTimesToLive) {
  EXPECT_FALSE(dns::cache::started());
  const totals off = cache_totals();
  EXPECT_EQ(off.hits + off.missed + off.items, 0u);

  // A started cache with both lifetimes zero still sends every call to the resolver and keeps no
  // item.
  dns::cache::start(0, 0);
  EXPECT_TRUE(dns::cache::started());
  const auto before = lookups();
  dns::resolve_name0("www.test");
  dns::resolve_name0("www.test");
  EXPECT_EQ(lookups(), before + 2);
  EXPECT_EQ(cache_totals().items, 0u);
}

TEST_F(ResolverTest, CacheServesFoundAnswersShared) {
  dns::cache::start(10, 0);
  const auto first = dns::resolve_name0("www.test");
  const auto before = lookups();
  EXPECT_EQ(dns::resolve_name0("www.test"), first);  // the same vector, not a copy
  EXPECT_EQ(lookups(), before);
  // A failure is not remembered with a not-found time of 0.
  failure("nowhere.test");
  failure("nowhere.test");
  // Both failures reach the resolver, because a not-found lifetime of 0 keeps nothing.
  EXPECT_EQ(lookups(), before + 2);
  const totals t = cache_totals();
  EXPECT_EQ(t.items, 1u);
  EXPECT_EQ(t.hits, 1u);
  EXPECT_EQ(t.missed, 3u);
}

TEST_F(ResolverTest, CacheRaisesNegativeAnswersAgain) {
  dns::cache::start(0, 10);
  const std::string first = failure("nowhere.test");
  const auto before = lookups();
  // With a not-found lifetime, a cached failure is thrown again with the same message and no
  // lookup.
  EXPECT_EQ(failure("nowhere.test"), first);
  EXPECT_EQ(lookups(), before);

  char buf[64];
  in_addr unknown;
  inet_pton(AF_INET, "192.0.2.99", &unknown);
  // Reverse lookups are cached too: two failing calls make one lookup.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(dns::resolve_addr(unknown, buf, sizeof buf), exceptions_namespace::host_not_found_exception::shell);
  }
  EXPECT_EQ(lookups(), before + 1);
}

TEST_F(ResolverTest, CacheStoppedWhileHeld) {
  dns::cache::start(10, 10);
  const dns::sh_cache_t held = dns::get_sh_cache();
  dns::cache::stop();
  EXPECT_FALSE(dns::cache::started());
  unsigned long long hits = 0, missed = 0, items = 0;
  // A handle taken before stop() stays usable, and stat still answers on it.
  held->stat(hits, missed, items);
  EXPECT_EQ(items, 0u);
}

// Expiry, driven with explicit times.
class NameCache : public ::testing::Test {
 protected:
  using value_t = std::vector<in_addr>;
  // The two numbers are lifetimes on the same scale as minutes(): found entries last 10 and
  // not-found entries 1, as the expiry test shows.
  dns::cache_name_ip4_t cache{10, 1};
  runtime::timestamp_t now = runtime::timestamp_t::now();
  dns::sh_result_t good = std::make_shared<dns::result_t>();
  // The message makes entries added with bad count as not-found answers.
  dns::sh_result_t bad = std::make_shared<dns::result_t>("domain name not found");

  static runtime::timegap_t minutes(int n) { return runtime::timegap_t(n, 1); }
};

TEST_F(NameCache, AnExpiredEntryIsAMiss) {
  cache.add("a.test", std::make_shared<value_t>(1), good, now);
  cache.add("b.test", std::make_shared<value_t>(), bad, now);
  EXPECT_NE(cache.find("a.test", now + minutes(9)), nullptr);
  // An entry is still found one step before its lifetime ends and missed exactly at its end: found
  // at 9, gone at 10.
  EXPECT_EQ(cache.find("b.test", now + minutes(1)), nullptr);  // the not-found time has passed
  EXPECT_EQ(cache.find("a.test", now + minutes(10)), nullptr);
  EXPECT_EQ(cache.size(), 0u);  // a missed expired entry goes at once
  // ...so a fresh answer can take its place.
  cache.add("a.test", std::make_shared<value_t>(2), good, now + minutes(10));
  EXPECT_EQ(cache.find("a.test", now + minutes(11))->value->size(), 2u);
}

TEST_F(NameCache, FirstAnswerStays) {
  const auto first = std::make_shared<value_t>(1);
  cache.add("a.test", first, good, now);
  // A second add of a key already held leaves the first value in place.
  cache.add("a.test", std::make_shared<value_t>(2), good, now);
  EXPECT_EQ(cache.find("a.test", now)->value, first);
}

TEST_F(NameCache, GarbageCollection) {
  cache.add("a.test", std::make_shared<value_t>(1), good, now);
  cache.add("b.test", std::make_shared<value_t>(1), good, now);  // the same expiry time
  cache.add("c.test", std::make_shared<value_t>(1), good, now + minutes(5));
  cache.gc(now + minutes(9));
  EXPECT_EQ(cache.size(), 3u);
  // At exactly 10 both entries that share that expiry time go together, while c, added 5 later,
  // lasts until 15.
  cache.gc(now + minutes(10));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.find("c.test", now + minutes(10)), nullptr);
  cache.gc(now + minutes(15));
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
