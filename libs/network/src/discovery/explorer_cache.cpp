/*
 * Keeps the outcomes of past explorations for the whole process, in a map keyed by target endpoint
 * and the compared settings. Each entry holds the records found and an expiry stamp on the system
 * clock. The explorer calls lookup before sending and store when it ends. Both run under one mutex
 * and first drop expired entries. Outcomes with records and empty outcomes live for separately set
 * times, changed through ttl(); reset empties the map and show logs it.
 */
#include <map>
#include <tuple>
#include <utility>

#include "discovery/explorer_impl.h"
#include "network/socket/utils.h"
#include "network/udp/socket.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "runtime/sync/mutex.h"
#include "runtime/text/dumps.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timers.h"
#include "runtime/time/timestamp.h"

namespace network::discovery::cache::explorer {

namespace {

using record = discovery::explorer::record;

struct cache_key_t {
  asio::ip::udp::endpoint endpoint;
  explorer_settings settings;

  // Settings are compared field by field after the endpoint, so explorations that differ only in
  // name, timeout, retries, ttl or first get separate entries.
  bool operator<(const cache_key_t& other) const {
    const auto tie = [](const cache_key_t& k) {
      return std::tie(k.endpoint, k.settings.first, k.settings.ttl, k.settings.timeout.ticks, k.settings.retries,
                      k.settings.name);
    };
    return tie(*this) < tie(other);
  }
};

struct cache_entry_t {
  std::list<record> records;
  runtime::timestamp_t expires;
};

struct state_t {
  runtime::syncers::mutex lock;
  std::map<cache_key_t, cache_entry_t> entries;
  // These are the lifetimes of outcomes with records and without. A lifetime of zero ticks keeps
  // that kind from being stored.
  runtime::timegap_t found_ttl{180, 0};
  runtime::timegap_t not_found_ttl{10, 0};

  // With the lock held.
  void remove_expired(const runtime::timestamp_t& now) {
    for (auto i = entries.begin(); i != entries.end();) {
      // An entry whose expiry equals now already counts as expired and is removed.
      if (i->second.expires.ticks() <= now.ticks())
        i = entries.erase(i);
      else
        ++i;
    }
  }
};

state_t& state() {
  // Built on first use; C++ makes that first construction thread-safe.
  static state_t s;
  return s;
}

runtime::timestamp_t now() {
  // Expiry runs on the system clock, unlike the explorer's steady timer.
  return runtime::timestamp_t::from_ticks(static_cast<std::int64_t>(runtime::timers::system()));
}

using guard = runtime::syncers::xlock_guard<runtime::syncers::mutex>;

}  // namespace

void reset() {
  state_t& s = state();
  const guard g(s.lock);
  s.entries.clear();
}

void show(unsigned code) {
  // Code 0 means no logging.
  if (code == 0) return;
  state_t& s = state();
  const guard g(s.lock);
  runtime::logging::log(code, "Total %lu entr%s in discovery explorer cache",
                        static_cast<unsigned long>(s.entries.size()),
                        s.entries.size() == 1 ? grammar_n::str_y : grammar_n::str_ies);
  for (const auto& [key, entry] : s.entries) {
    runtime::logging::log(code, "  %s:%u (name='%s' timeout=%s retries=%u ttl=%u first=%s) expiring %s",
                          udp::to_string(key.endpoint.address()).c_str(), static_cast<unsigned>(key.endpoint.port()),
                          key.settings.name.c_str(), runtime::elapsed_time(key.settings.timeout).c_str(),
                          key.settings.retries, key.settings.ttl, key.settings.first ? "yes" : "no",
                          entry.expires.toReadableString(false).c_str());
    if (entry.records.empty()) runtime::logging::log(code, "    no data found");
    for (const record& r : entry.records) {
      runtime::logging::log(code, "    name '%s', RTT %s, address %s", r.name.c_str(),
                            runtime::elapsed_time(r.rtt).c_str(), utils::get_addr(r.address).c_str());
    }
  }
}

std::tuple<runtime::timegap_t, runtime::timegap_t> ttl() {
  state_t& s = state();
  const guard g(s.lock);
  return {s.found_ttl, s.not_found_ttl};
}

void ttl(const runtime::timegap_t& found, const runtime::timegap_t& not_found) {
  state_t& s = state();
  const guard g(s.lock);
  s.found_ttl = found;
  s.not_found_ttl = not_found;
}

namespace detail {

bool lookup(const asio::ip::udp::endpoint& endpoint, const explorer_settings& settings, std::list<record>& records) {
  state_t& s = state();
  const guard g(s.lock);
  s.remove_expired(now());
  // Records are copied out under the lock, so the caller's list stays valid after later stores.
  const auto found = s.entries.find(cache_key_t{endpoint, settings});
  if (found == s.entries.end()) return false;
  records = found->second.records;
  return true;
}

void store(const asio::ip::udp::endpoint& endpoint, const explorer_settings& settings, std::list<record>&& records) {
  state_t& s = state();
  const guard g(s.lock);
  const runtime::timestamp_t at = now();
  s.remove_expired(at);
  cache_key_t key{endpoint, settings};
  // Erasing first makes store a replacement. With a zero lifetime the old entry is still dropped:
  // a not-found lifetime of 0 means an empty outcome removes an earlier found entry and leaves
  // nothing.
  s.entries.erase(key);
  const runtime::timegap_t lifetime = records.empty() ? s.not_found_ttl : s.found_ttl;
  if (lifetime.ticks == 0) return;
  s.entries.emplace(std::move(key), cache_entry_t{std::move(records), at + lifetime});
}

}  // namespace detail

}  // namespace network::discovery::cache::explorer
