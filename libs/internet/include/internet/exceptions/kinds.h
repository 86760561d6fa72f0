// The error kinds of the internet library that neither the runtime nor the network core has.
#pragma once

#include "network/exceptions/kinds.h"
#include "runtime/exceptions/kinds.h"

namespace exceptions_namespace {

// A download writer could not move to a position of its file or give the file a size.
KST_EXCEPTION_KIND(seek_io_error_exception, io_error_exception);

}  // namespace exceptions_namespace

namespace network::ssh::exceptions_namespace {

// Set-up errors of the SSH client: a bad target, missing credentials or settings, a local file
// that cannot be sent. Failures after the set-up reach the callbacks instead.
KST_EXCEPTION_KIND(ssh_exception, ::exceptions_namespace::network_exception);

}  // namespace network::ssh::exceptions_namespace
