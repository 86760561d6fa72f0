// The process-wide settings of the DNS resolver and its statistics. The settings are meant to
// be made before lookups start.
#pragma once

#include <string>

#include "runtime/time/timegap.h"

namespace dns::resolver {

// Comma-separated servers, each an address with an optional port ("127.0.0.1:5353",
// "[::1]:53"); empty: the servers of the system configuration.
void set_servers(const std::string& servers);
// The stored list; valid until the next set_servers.
const std::string& get_servers();
// Search domains: the caller's array is kept (not copied) until replaced; null or a zero
// count clears them.
void set_domains(char** domains, int count);
// Seconds per server (each try and the whole wait for one server) and tries per server;
// 0 restores the defaults, 5 seconds and 3 tries.
void set_timeout(unsigned timeout, unsigned tries);
// Lookups made so far and their total time in milliseconds.
void get_stat(unsigned long long& calls, unsigned long long& total_ms);
// Logs "Total N calls, M ms average time"; `period` is not used.
void log_stat(const runtime::timegap_t& period);

}  // namespace dns::resolver
