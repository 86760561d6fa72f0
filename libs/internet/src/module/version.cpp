/*
 * Answers the module's version queries: a fixed signature text, the transfer library's version,
 * the client version text built on first call, and libssh2's version.
 */
#include "internet/module/version.h"

#include <curl/curl.h>
#include <libssh2.h>

#include "module/setup_internal.h"

const char* network_internet_signature() {
  static const char banner[] = "Kestrel Internet Module Version 12.00.11.202103310 (master, Windows NT/x86)";
  return banner;
}

namespace network {

const char* libcurl::version() { return curl_version(); }

const std::string& http_client_version() { return detail::client_version(); }

// A required version of 0 sets no minimum, so the text is always returned.
const char* ssh_client_version() { return libssh2_version(0); }

}  // namespace network
