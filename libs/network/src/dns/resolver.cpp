/*
 * Holds the resolver's process-wide settings and lookup statistics, and the functions that change
 * them and log each change. The settings live in one function-local static settings_t reached
 * through settings(). Only the server list is replaced under its spinlock; domains, timeout and
 * tries are assigned directly. Statistics come from the two atomic counters lookups and lookup_ms.
 */
#include "network/dns/resolver.h"

#include "dns/state.h"
#include "dns/log.h"
#include "runtime/sync/guards.h"
#include "runtime/text/dumps.h"
#include "runtime/text/number.h"

namespace dns {

namespace detail {

// Built on first use, so callers from other translation units see it already constructed.
settings_t& settings() {
  static settings_t s;
  return s;
}

runtime::atomic::value64u_t lookups;
runtime::atomic::value64u_t lookup_ms;

// Joins with ',' and no spaces: {"a", "b"} gives "a,b", and a count of zero gives "".
std::string joined_domains(char** domains, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += domains[i];
  }
  return text;
}

}  // namespace detail

namespace resolver {

namespace {

using detail::log;

const char* plural(unsigned n) { return runtime::plural_suffix(n, grammar_n::str_s, grammar_n::str_empty); }

}  // namespace

void set_servers(const std::string& servers) {
  detail::settings_t& s = detail::settings();
  {
    runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(s.lock);
    s.servers = servers;
  }
  if (servers.empty())
    log(10, "Resolver DNS server list cleared");
  else
    log(10, "Resolver DNS server list set to \"%s\"", servers.c_str());
}

// Returns a reference to the shared string and reads it without taking the lock.
const std::string& get_servers() { return detail::settings().servers; }

// Keeps the caller's array pointer, not a copy, so the array must stay valid while it is set; a
// null array or a non-positive count clears the list.
void set_domains(char** domains, int count) {
  detail::settings_t& s = detail::settings();
  if (domains == nullptr || count <= 0) {
    s.domains = nullptr;
    s.domain_count = 0;
    log(6, "Resolver DNS domains list cleared");
    return;
  }
  s.domains = domains;
  s.domain_count = count;
  log(6, "Resolver DNS domains list set to \"%s\"", detail::joined_domains(domains, count).c_str());
}

// Zero for either value restores its default rather than storing zero.
void set_timeout(unsigned timeout, unsigned tries) {
  detail::settings_t& s = detail::settings();
  if (timeout == 0) {
    s.timeout = detail::default_timeout;
    log(6, "Resolver timeout set to it's default value (%u second%s)", s.timeout, plural(s.timeout));
  } else {
    s.timeout = timeout;
    log(6, "Resolver timeout set to %u second%s", timeout, plural(timeout));
  }
  if (tries == 0) {
    s.tries = detail::default_tries;
    log(6, "Resolver retry count set to it's default value %u", s.tries);
  } else {
    s.tries = tries;
    log(6, "Resolver retry count set to %u", tries);
  }
}

void get_stat(unsigned long long& calls, unsigned long long& total_ms) {
  calls = detail::lookups.get();
  total_ms = detail::lookup_ms.get();
}

// The average is whole milliseconds by integer division: 7 calls taking 100 ms print 14, and zero
// calls print 0 instead of dividing. The time gap argument is not used.
void log_stat(const runtime::timegap_t&) {
  const std::uint64_t calls = detail::lookups.get();
  const std::uint64_t total = detail::lookup_ms.get();
  std::string calls_text, average_text;
  runtime::add_number_to_string(static_cast<unsigned long long>(calls), calls_text);
  runtime::add_number_to_string(static_cast<unsigned long long>(calls == 0 ? 0 : total / calls), average_text);
  log(4, "Total %s calls, %s ms average time", calls_text.c_str(), average_text.c_str());
}

}  // namespace resolver

}  // namespace dns
