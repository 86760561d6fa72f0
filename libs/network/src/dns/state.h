// The process-wide state of the resolver: its settings and statistics.
#pragma once

#include <string>

#include "runtime/stats/atomic.h"
#include "runtime/sync/spinlock.h"

namespace dns::detail {

inline constexpr unsigned default_timeout = 5;  // seconds
inline constexpr unsigned default_tries = 3;

struct settings_t {
  runtime::syncers::spinlock lock;  // guards `servers` while it is replaced or copied
  std::string servers;
  char** domains = nullptr;  // the caller's array
  int domain_count = 0;
  unsigned timeout = default_timeout;
  unsigned tries = default_tries;
};
settings_t& settings();

extern runtime::atomic::value64u_t lookups;    // lookups counted
extern runtime::atomic::value64u_t lookup_ms;  // their total time in milliseconds

// The domains joined by ",".
std::string joined_domains(char** domains, int count);

}  // namespace dns::detail
