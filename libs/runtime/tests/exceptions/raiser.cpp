/*
 * Raises the eof kind with a formatted name, then catches it and chains it as the reason of
 * raiser_network_exception.
 */
#include "raiser.h"

namespace raiser {

void raise_io_error(const char* name) {
  exceptions_namespace::eof_io_exception::raise("unexpected end of \"%s\"", name);
}

void raise_own_kind() {
  try {
    raise_io_error("inner");
  } catch (const exceptions_namespace::io_error_exception::shell& e) {
    exceptions_namespace::raiser_network_exception::raise_because(e, "unable to receive because of %s", e.what());
  }
}

}  // namespace raiser
