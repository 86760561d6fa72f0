// A separate shared library that raises errors, for the tests of kinds across libraries.
#pragma once

#include "runtime/exceptions/kinds.h"

namespace exceptions_namespace {
KST_EXCEPTION_KIND(raiser_network_exception, io_error_exception);
}  // namespace exceptions_namespace

namespace raiser {
[[noreturn]] void raise_io_error(const char* name);
[[noreturn]] void raise_own_kind();
}  // namespace raiser
