// The DNS lookup engine: one blocking c-ares operation at a time on the calling thread, over a
// channel of its own, asking the configured servers one after another.
#pragma once

#include <ares.h>

#include <cstdint>
#include <functional>
#include <string>

#include "network/dns/result.h"

namespace dns::engine {

// A c-ares channel for one operation, set up from the resolver settings.
class channel_t {
 public:
  channel_t();
  ~channel_t();
  channel_t(const channel_t&) = delete;
  channel_t& operator=(const channel_t&) = delete;

  ares_channel channel = nullptr;
  int rc = ARES_SUCCESS;  // the c-ares code of the set-up
};

// Asks the channel's servers one after another: for each, `start` issues one request whose
// callback stores its c-ares status in `status`; returns the status of the operation.
int run_over_servers(channel_t& channel, const std::function<void()>& start, int& status);

// The result of a c-ares status for the named operation ("gethostbyname", ...).
result_t make_result(const void* id, int status, const char* operation);

// Raises for a bad result: dns_timeout_exception for a time-out, host_not_found_exception
// otherwise, with `format` filled with the name and the reason.
void raise_for(const result_t& result, const char* format, const char* name);

// The c-ares message of a status with its first letter in lower case.
std::string status_text(int status);

// Measures one lookup: unless marked local, finishing it logs its time and counts it.
class lookup_timer_t {
 public:
  lookup_timer_t(std::string name, unsigned ip_version, bool is_host);
  ~lookup_timer_t() { finish(); }
  lookup_timer_t(const lookup_timer_t&) = delete;
  lookup_timer_t& operator=(const lookup_timer_t&) = delete;

  void finish();

  bool local = false;  // answered without DNS: neither logged nor counted

 private:
  std::string name_;
  std::uint64_t started_;
  unsigned ip_version_;
  bool is_host_;
  bool finished_ = false;
};

}  // namespace dns::engine
