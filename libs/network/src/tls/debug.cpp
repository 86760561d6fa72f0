/*
 * Gates and writes the TLS debug lines and builds the library's load-time state. A debug line
 * needs both the switch and "SSL" logging at class ERROR. logged checks a class alone, for callers
 * that check the switch themselves.
 */
#include "tls/debug.h"

#include <openssl/ssl.h>

#include <cstdarg>

#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "network/tls/context.h"
#include "tls/bio.h"

namespace network::tls::detail {

unsigned debug_code() noexcept {
  return DEBUG ? runtime::logging::is_logged(runtime::logging::SS_SSL, runtime::logging::msgclass::ERROR) : 0;
}

void debug(const char* format, ...) {
  const unsigned code = debug_code();
  if (code == 0) return;
  va_list args;
  va_start(args, format);
  runtime::logging::impl::log(0, code, format, args);
  va_end(args);
}

unsigned logged(unsigned cls) noexcept { return runtime::logging::is_logged(runtime::logging::SS_SSL, cls); }

void log_ciphers(const char* name, const void* object, const ssl_st* ssl) {
  const unsigned code = logged(runtime::logging::msgclass::DEBUG3);
  if (code == 0) return;
  // Counts until OpenSSL returns null, up to this cap, so the number in the header matches the
  // lines that follow.
  constexpr int k_most = 1000;
  int count = 0;
  while (count < k_most && SSL_get_cipher_list(ssl, count) != nullptr) ++count;
  runtime::logging::log(code, "Created %s implementation @%p supporting %u ciphers", name, object,
                        static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) runtime::logging::log(code, "  %s", SSL_get_cipher_list(ssl, i));
}

void load() {
  // Called for their side effects: both singletons are built here instead of on a connection's
  // first use.
  utils::bio_methods::instance();
  version();
}

}  // namespace network::tls::detail
