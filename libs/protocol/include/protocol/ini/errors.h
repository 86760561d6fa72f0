// The error kinds of configuration files: a settings or list file that cannot be read as
// configuration (config_exception, which the repository library raises for product lists too),
// and an INI file that breaks its format.
#pragma once

#include "runtime/exceptions/kinds.h"

namespace exceptions_namespace {
KST_EXCEPTION_KIND(config_exception, parse_exception);
KST_EXCEPTION_KIND(ini_exception, config_exception);
}  // namespace exceptions_namespace
