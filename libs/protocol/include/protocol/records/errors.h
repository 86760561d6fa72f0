// The error kinds of the agent text protocol and of the records it carries.
#pragma once

#include "runtime/exceptions/kinds.h"

namespace network::proto::exceptions_namespace {
KST_EXCEPTION_KIND(text_protocol_error, ::exceptions::impl::exception);
// Received bytes that break the command format: the connection cannot go on.
KST_EXCEPTION_KIND(internal_parser_violation, text_protocol_error);
}  // namespace network::proto::exceptions_namespace
