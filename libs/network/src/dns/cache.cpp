/*
 * Holds the process-wide DNS cache as a shared pointer behind a spinlock. start and stop replace
 * it, and get_sh_cache copies it out, so a caller keeps the cache it got alive even if it is
 * stopped meanwhile. The cache owns four maps: name to IPv4, name to IPv6 and the two reverse
 * directions. Its gc, info and statistics calls walk all four in that order. While no cache is
 * started, the free functions in dns::cache do nothing, report zeros or log that caching is off.
 */
#include "network/dns/cache.h"

#include "dns/cache_impl.h"
#include "network/dns/inet.h"
#include "runtime/text/dumps.h"
#include "runtime/text/number.h"

namespace dns {

namespace {

// The process-wide handle and the lock under which it is copied and replaced.
struct handle_t {
  runtime::syncers::spinlock lock;
  sh_cache_t cache;
};
handle_t& handle() {
  static handle_t h;
  return h;
}

void replace(sh_cache_t next) {
  handle_t& h = handle();
  {
    runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(h.lock);
    // The swap leaves the earlier cache in `next`. If this was its last reference, its destructor,
    // which clears all four maps, runs only after the spinlock is free.
    h.cache.swap(next);
  }
  // The earlier cache is released here, outside the lock.
}

std::string decimal(std::uint64_t value) {
  std::string text;
  runtime::add_number_to_string(static_cast<unsigned long long>(value), text);
  return text;
}

}  // namespace

std::string cache_text(const std::string& name) { return name; }

std::string cache_text(const in_addr& address) {
  std::string text;
  dinet_ntoa(address, text, true);
  return text;
}

std::string cache_text(const ip6pp_t& address) {
  std::string text;
  dinet6_ntoa_ex(address.addr, text, address.scope);
  return text;
}

stat_t name_cache_base_t::get_stat() {
  // size() takes lock_ itself, so it is called before the guard. The item count and the hit
  // counters are therefore read under two separate holds.
  const std::uint64_t items = size();
  runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(lock_);
  return stat_t{items, hits_, missed_};
}

void name_cache_base_t::info() {
  const stat_t s = get_stat();
  // The singular words are used only for exactly one item, so 0 items and 2 items both read "are
  // ... items".
  const bool one = s.items == 1;
  detail::log(5, "Now there %s %s item%s (%s hits, %s missed) in cache \"%s\"",
              one ? grammar_n::str_is : grammar_n::str_are, decimal(s.items).c_str(),
              one ? grammar_n::str_empty : grammar_n::str_s, decimal(s.hits).c_str(), decimal(s.missed).c_str(), name_);
}

void cache_t::impl_t::gc(runtime::timestamp_t now) {
  detail::cache_trace("{framework} gc() %s", "start");
  name_ip4.gc(now);
  name_ip6.gc(now);
  ip4_name.gc(now);
  ip6_name.gc(now);
  detail::cache_trace("{framework} gc() %s", "end");
}

cache_t::cache_t(unsigned found_ttl, unsigned notfound_ttl) : impl_(std::make_unique<impl_t>(found_ttl, notfound_ttl)) {
  detail::cache_trace("{framework} %s", "ctor()");
}

cache_t::~cache_t() {
  detail::cache_trace("{framework} dtor() %s", "start");
  // Each map is emptied under its own lock before impl_ and the caches are destroyed.
  impl_->name_ip4.clear();
  impl_->name_ip6.clear();
  impl_->ip4_name.clear();
  impl_->ip6_name.clear();
  detail::cache_trace("{framework} dtor() %s", "stop");
}

void cache_t::gc() { impl_->gc(runtime::timestamp_t::now()); }

void cache_t::info() {
  impl_->name_ip4.info();
  impl_->name_ip6.info();
  impl_->ip4_name.info();
  impl_->ip6_name.info();
}

void cache_t::get_stat(stat_t& name_ip4, stat_t& name_ip6, stat_t& ip4_name, stat_t& ip6_name) {
  name_ip4 = impl_->name_ip4.get_stat();
  name_ip6 = impl_->name_ip6.get_stat();
  ip4_name = impl_->ip4_name.get_stat();
  ip6_name = impl_->ip6_name.get_stat();
}

// Adds onto the caller's totals without zeroing them; cache::stat zeroes them first.
void cache_t::stat(unsigned long long& hits, unsigned long long& missed, unsigned long long& items) {
  stat_t all[4];
  get_stat(all[0], all[1], all[2], all[3]);
  for (const stat_t& s : all) {
    hits += s.hits;
    missed += s.missed;
    items += s.items;
  }
}

sh_cache_t get_sh_cache() {
  handle_t& h = handle();
  runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(h.lock);
  return h.cache;
}

namespace cache {

// Starting again replaces a running cache and drops what it held.
void start(unsigned found_ttl, unsigned notfound_ttl) { replace(std::make_shared<cache_t>(found_ttl, notfound_ttl)); }

void stop() { replace(nullptr); }

bool started() { return get_sh_cache() != nullptr; }

void gc() {
  if (const sh_cache_t c = get_sh_cache()) c->gc();
}

void stat(unsigned long long& hits, unsigned long long& missed, unsigned long long& items) {
  hits = missed = items = 0;
  if (const sh_cache_t c = get_sh_cache()) c->stat(hits, missed, items);
}

void info() {
  if (const sh_cache_t c = get_sh_cache())
    c->info();
  else
    detail::log(5, "Cache was not enabled");
}

}  // namespace cache

}  // namespace dns
