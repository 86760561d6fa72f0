// Started by the tests with a prepared environment: prints what the library set up while it
// loaded.
#include <cstdio>

#include "internet/module/tunables.h"
#include "module/setup_internal.h"

int main() {
  using namespace network;
  std::printf("switches=%d%d%d%d%d%d%d\n", http::debug::g_debug_flag, http::debug::g_debug_x509_flag,
              http::debug::g_show_secure_headers, debug::CURL_WRT, ssh::DEBUG, ssh::DEBUG_DEEP,
              http::use_compression);
  std::printf("timeout=%u\n", detail::default_timeout);
  std::printf("share=%d\n", detail::curl_share("") != nullptr);
  return 0;
}
