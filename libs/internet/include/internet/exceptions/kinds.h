// The error kinds of the internet library that neither the runtime nor the network core has.
#pragma once

#include "runtime/exceptions/kinds.h"

namespace exceptions_namespace {

// A download writer could not move to a position of its file or give the file a size.
KST_EXCEPTION_KIND(seek_io_error_exception, io_error_exception);

}  // namespace exceptions_namespace
