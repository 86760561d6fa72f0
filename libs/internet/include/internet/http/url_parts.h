// A server or address text taken apart: [scheme "://"] host [":" port] [path] ["?" args].
// The host and port are read as network::parse_host_port reads them: the host of an IPv6 literal
// keeps its brackets and its scope as written; a text without a host is refused.
#pragma once

#include <string>

#include "runtime/text/lstr.h"

namespace network {

struct url_parts_t {
  std::string proto;  // the scheme with "://", or empty
  std::string host;
  std::string port;   // decimal text, or empty
  std::string path;   // at least "/"
  std::string args;
  std::string error;  // why the text could not be parsed; empty when it could

  // Never throws: a text that does not parse leaves its reason in `error`.
  explicit url_parts_t(const runtime::lstr_t& text);

  // proto + host [+ ":" + port]
  std::string base() const;
};

}  // namespace network
