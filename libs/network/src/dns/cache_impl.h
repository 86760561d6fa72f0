// The name caches behind dns::cache_t.
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dns/log.h"
#include "network/dns/cache.h"
#include "network/dns/result.h"
#include "runtime/sync/guards.h"
#include "runtime/sync/spinlock.h"
#include "runtime/time/timestamp.h"

namespace dns {

// Texts of keys and values in traces.
std::string cache_text(const std::string& name);
std::string cache_text(const in_addr& address);
std::string cache_text(const ip6pp_t& address);
// A list prints as <a,b>, and an empty list as <>.
template <class T>
std::string cache_text(const std::vector<T>& values) {
  std::string text = "<";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ',';
    text += cache_text(values[i]);
  }
  return text + ">";
}

// Orders by the raw s_addr value, whatever its byte order; the map needs only a strict order.
struct cmp4 {
  bool operator()(const in_addr& a, const in_addr& b) const noexcept { return a.s_addr < b.s_addr; }
};
struct cmp6 {
  bool operator()(const ip6pp_t& a, const ip6pp_t& b) const noexcept {
    const int c = std::memcmp(&a.addr, &b.addr, sizeof a.addr);
    // Equal address bytes fall back to the scope, so the same address in two scopes makes two
    // keys.
    return c != 0 ? c < 0 : static_cast<unsigned>(a.scope) < static_cast<unsigned>(b.scope);
  }
};

class name_cache_base_t {
 public:
  // The name is kept as a pointer, not copied; each derived cache passes a string literal.
  name_cache_base_t(const char* name, unsigned found_ttl, unsigned notfound_ttl)
      : found_ttl_(found_ttl), notfound_ttl_(notfound_ttl), name_(name) {
    detail::cache_trace("{%s} ctor()", name_);
  }
  virtual ~name_cache_base_t() { detail::cache_trace("{%s} dtor()", name_); }
  name_cache_base_t(const name_cache_base_t&) = delete;
  name_cache_base_t& operator=(const name_cache_base_t&) = delete;

  virtual std::uint64_t size() = 0;
  virtual void gc(runtime::timestamp_t now) = 0;
  virtual void clear() = 0;
  stat_t get_stat();
  void info();

 protected:
  runtime::syncers::spinlock lock_;  // guards everything below and the derived cache's maps
  std::uint64_t hits_ = 0;
  std::uint64_t missed_ = 0;
  // Lifetimes for good and for failed answers; 0 means that kind is not stored.
  unsigned found_ttl_;
  unsigned notfound_ttl_;
  const char* name_;
};

template <class K, class V, class Cmp>
class name_cache_t : public name_cache_base_t {
 public:
  using sh_value_t = std::shared_ptr<V>;
  // Map values are shared pointers, so an entry handed out by find stays valid after gc or clear
  // removes it.
  struct entry_t {
    runtime::timestamp_t expires;
    sh_value_t value;
    sh_result_t result;
  };
  using sh_entry_t = std::shared_ptr<entry_t>;

  using name_cache_base_t::name_cache_base_t;
  ~name_cache_t() override = default;

  std::uint64_t size() override {
    runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(lock_);
    return map_.size();
  }

  // The live entry of the key, or empty. An entry whose time has passed is a miss and goes.
  sh_entry_t find(const K& key, runtime::timestamp_t now = runtime::timestamp_t::now()) {
    runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(lock_);
    auto found = map_.find(key);
    // An entry counts as expired once its stamp equals now, as in gc. Finding it expired counts as
    // a miss and removes it.
    if (found != map_.end() && found->second->expires <= now) {
      detail::cache_trace("{%s} entry \"%s\" expired", name_, cache_text(key).c_str());
      erase(found);
      found = map_.end();
    }
    if (found == map_.end()) {
      ++missed_;
      detail::cache_trace("{%s} entry \"%s\" not found", name_, cache_text(key).c_str());
      return {};
    }
    ++hits_;
    detail::cache_trace("{%s} entry \"%s\" found as \"%s\"", name_, cache_text(key).c_str(),
                        cache_text(*found->second->value).c_str());
    return found->second;
  }

  // Stores the answer for its time to live; an entry already there stays.
  void add(const K& key, sh_value_t value, sh_result_t result, runtime::timestamp_t now = runtime::timestamp_t::now()) {
    // The result's good() picks which lifetime applies.
    const unsigned ttl = result->good() ? found_ttl_ : notfound_ttl_;
    if (ttl == 0) {
      detail::cache_trace("{%s} entry \"%s\" with zero TTL NOT added as \"%s\"", name_, cache_text(key).c_str(),
                          cache_text(*value).c_str());
      return;
    }
    // The entry is built before the lock is taken, keeping the locked part short.
    auto entry = std::make_shared<entry_t>(entry_t{now + runtime::timegap_t(ttl, 1), value, std::move(result)});
    {
      runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(lock_);
      // emplace leaves an existing key untouched, and only a new entry gets an index place, so
      // map_ and by_expiry_ stay one-to-one.
      const auto [position, inserted] = map_.emplace(key, entry);
      if (inserted) by_expiry_.emplace(entry->expires, position);
    }
    detail::cache_trace("{%s} entry \"%s\" added as \"%s\"", name_, cache_text(key).c_str(),
                        cache_text(*value).c_str());
  }

  void gc(runtime::timestamp_t now) override {
    runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(lock_);
    detail::cache_trace("{%s} gc() byttl=%u entries=%u now=%lld", name_, static_cast<unsigned>(by_expiry_.size()),
                        static_cast<unsigned>(map_.size()), static_cast<long long>(now.ticks()));
    unsigned erased = 0;
    auto walked = by_expiry_.begin();
    // by_expiry_ is sorted by stamp, so the walk stops at the first live entry. With stamps 5, 7
    // and 9 and now 7, it removes two.
    for (; walked != by_expiry_.end() && walked->first <= now; ++walked, ++erased) {
      detail::cache_trace("{%s} entry \"%s\" removed", name_, cache_text(walked->second->first).c_str());
      map_.erase(walked->second);
    }
    detail::cache_trace("{%s} gc() erased %u biter==bbegin->%s", name_, erased, erased == 0 ? "YES" : "NO");
    // The index places are erased in one range after the walk. Each map_ erase above invalidates
    // only the map iterator it removes.
    by_expiry_.erase(by_expiry_.begin(), walked);
  }

  void clear() override {
    runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(lock_);
    by_expiry_.clear();
    map_.clear();
  }

 private:
  using map_t = std::map<K, sh_entry_t, Cmp>;

  // Under the lock: removes the entry and its place in the expiry index.
  void erase(typename map_t::iterator position) {
    // Several entries can share a stamp, so the range is searched for this entry's own iterator.
    auto [first, last] = by_expiry_.equal_range(position->second->expires);
    for (; first != last; ++first) {
      if (first->second == position) {
        by_expiry_.erase(first);
        break;
      }
    }
    map_.erase(position);
  }

  map_t map_;
  // std::map iterators stay valid across other insertions and erasures, which lets the index hold
  // them.
  std::multimap<runtime::timestamp_t, typename map_t::iterator> by_expiry_;
};

class cache_name_ip4_t : public name_cache_t<std::string, std::vector<in_addr>, std::less<>> {
 public:
  cache_name_ip4_t(unsigned found_ttl, unsigned notfound_ttl) : name_cache_t("name -> ip4", found_ttl, notfound_ttl) {}
};
class cache_name_ip6_t : public name_cache_t<std::string, std::vector<ip6pp_t>, std::less<>> {
 public:
  cache_name_ip6_t(unsigned found_ttl, unsigned notfound_ttl) : name_cache_t("name -> ip6", found_ttl, notfound_ttl) {}
};
class cache_ip4_name_t : public name_cache_t<in_addr, std::string, cmp4> {
 public:
  cache_ip4_name_t(unsigned found_ttl, unsigned notfound_ttl) : name_cache_t("ip4 -> name", found_ttl, notfound_ttl) {}
};
class cache_ip6_name_t : public name_cache_t<ip6pp_t, std::string, cmp6> {
 public:
  cache_ip6_name_t(unsigned found_ttl, unsigned notfound_ttl) : name_cache_t("ip6 -> name", found_ttl, notfound_ttl) {}
};

struct cache_t::impl_t {
  impl_t(unsigned found_ttl, unsigned notfound_ttl)
      : name_ip4(found_ttl, notfound_ttl),
        name_ip6(found_ttl, notfound_ttl),
        ip4_name(found_ttl, notfound_ttl),
        ip6_name(found_ttl, notfound_ttl) {}

  // One pass over the four caches with one current time.
  void gc(runtime::timestamp_t now);

  // Each cache has its own lock, so a gc or statistics pass takes them one after another, never
  // together.
  cache_name_ip4_t name_ip4;
  cache_name_ip6_t name_ip6;
  cache_ip4_name_t ip4_name;
  cache_ip6_name_t ip6_name;
};

}  // namespace dns
