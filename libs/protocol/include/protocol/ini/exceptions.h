// The error kinds of configuration files: a configuration that cannot be read, and an INI
// text in particular.
#pragma once

#include "runtime/exceptions/kinds.h"

namespace exceptions_namespace {
KST_EXCEPTION_KIND(config_exception, parse_exception);
KST_EXCEPTION_KIND(ini_exception, config_exception);
}  // namespace exceptions_namespace
