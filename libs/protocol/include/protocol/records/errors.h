// The error kind of the agent text protocol and of the records it carries.
#pragma once

#include "runtime/exceptions/kinds.h"

namespace network::proto::exceptions_namespace {
KST_EXCEPTION_KIND(text_protocol_error, ::exceptions::impl::exception);
}  // namespace network::proto::exceptions_namespace
