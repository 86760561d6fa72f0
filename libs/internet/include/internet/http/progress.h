// The download progress callback: one call for every body block a transfer client receives.
#pragma once

#include <cstdint>
#include <string>

namespace network::http {

class progress_cb {
 public:
  virtual ~progress_cb();
  // `url` of the request, milliseconds since talk() began (all tries included), the expected
  // total of the current answer (0xFFFFFFFF while unknown) and the body bytes of this try.
  // The base raises BUG_exception "pure virtual `...' called": an implementation that is
  // handed to a client overrides it. What it throws ends the transfer and reaches the caller
  // of talk() unchanged.
  virtual void file_progress(const std::string& url, std::uint64_t elapsed_ms, std::uint32_t expected,
                             std::uint32_t received);
};

}  // namespace network::http
