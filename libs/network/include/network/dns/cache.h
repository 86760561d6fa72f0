// The optional process-wide cache of DNS answers, positive and negative, in four name caches:
// host name to IPv4 addresses, host name to IPv6 addresses, IPv4 address to name and IPv6
// address to name. It is off until dns::cache::start. An entry lives for its time to live
// (minutes, one for found and one for not-found answers); after that it is a miss, and a
// garbage-collection pass frees it.
#pragma once

#include <cstdint>
#include <memory>

namespace dns {

// One name cache: its entries, and the lookups that found or missed their key.
struct stat_t {
  std::uint64_t items = 0;
  std::uint64_t hits = 0;
  std::uint64_t missed = 0;
};

class cache_t {
 public:
  cache_t(unsigned found_ttl, unsigned notfound_ttl);
  ~cache_t();
  cache_t(const cache_t&) = delete;
  cache_t& operator=(const cache_t&) = delete;

  // Frees the entries whose time has passed.
  void gc();
  // Logs the entries, hits and misses of each name cache.
  void info();
  // Adds the totals of the four caches to the outputs.
  void stat(unsigned long long& hits, unsigned long long& missed, unsigned long long& items);
  // Name to IPv4, name to IPv6, IPv4 to name, IPv6 to name.
  void get_stat(stat_t& name_ip4, stat_t& name_ip6, stat_t& ip4_name, stat_t& ip6_name);

  struct impl_t;
  impl_t& impl() { return *impl_; }

 private:
  std::unique_ptr<impl_t> impl_;
};
using sh_cache_t = std::shared_ptr<cache_t>;

// A copy of the process-wide handle; empty while the cache is off. A lookup works on its copy,
// so a cache stopped meanwhile lives until the lookup ends.
sh_cache_t get_sh_cache();

namespace cache {
// Installs a new cache with the two times to live (minutes), replacing any earlier one.
void start(unsigned found_ttl, unsigned notfound_ttl);
void stop();
bool started();
void gc();
// The totals of the installed cache; zeros when there is none.
void stat(unsigned long long& hits, unsigned long long& missed, unsigned long long& items);
// Logs each cache's state, or "Cache was not enabled".
void info();
}  // namespace cache

}  // namespace dns
