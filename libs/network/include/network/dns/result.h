// The values DNS lookups hand out: address lists, IPv6 addresses with their scope, and the
// outcome of one lookup.
#pragma once

#include <netinet/in.h>

#include <list>
#include <memory>
#include <string>

namespace dns {

// Address texts; every lookup appends to the end.
using strings_t = std::list<std::string>;

// An IPv6 address (network order) with its scope, the interface index (0 for none).
struct ip6pp_t {
  in6_addr addr;
  int scope;
};

// The outcome of one lookup: good when `error` is empty and `timeout` is false.
struct result_t {
  std::string error;
  bool timeout = false;

  result_t() = default;
  explicit result_t(const char* message) : error(message) {}
  explicit result_t(std::string&& message) : error(std::move(message)) {}

  static result_t timed_out() {
    result_t r;
    r.timeout = true;
    return r;
  }
  bool good() const noexcept { return error.empty() && !timeout; }
};
using sh_result_t = std::shared_ptr<result_t>;

}  // namespace dns
