// The error kinds of the repository library. Callers catch them by their shell (or by an
// ancestor's shell, or std::exception) and read the text with what().
//
// The I/O, parse and number kinds the library also raises are the runtime's
// (runtime/exceptions/kinds.h); config_exception, for a product's file list that cannot be
// loaded, is the configuration kind of the protocol library.
#pragma once

#include "protocol/ini/exceptions.h"
#include "runtime/exceptions/kinds.h"

namespace exceptions_namespace {

// Inconsistent repository content: a revision number of no known form, a content the cache
// cannot supply or that changed on disk, a product without revisions, a diff listing for
// another revision, no servers to update, lzma twins.
KST_EXCEPTION_KIND(repository_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(missed_product_exception, repository_exception);
KST_EXCEPTION_KIND(missed_revision_exception, repository_exception);
KST_EXCEPTION_KIND(update_protocol_exception, repository_exception);

// A part of the library that could not be set up.
KST_EXCEPTION_KIND(module_init_exception, ::exceptions::impl::exception);

}  // namespace exceptions_namespace
