// The GOST library's test helpers (libgcrypt as an oracle, the openssl program with the OpenSSL
// GOST engine, scratch directories, deterministic random bytes), for the runtime's GOST tests.
// Include it first: the helpers use OpenSSL's deprecated ENGINE interface.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "gost/fixtures.hpp"
