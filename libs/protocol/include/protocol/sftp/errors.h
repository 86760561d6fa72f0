// The error kinds of the SFTP channel: sftp_error for replies that the client cannot accept,
// bad_message for packets whose fields run past their end.
#pragma once

#include "runtime/exceptions/exception.h"

namespace network::proto::exceptions_namespace {
KST_EXCEPTION_KIND(sftp_error, ::exceptions::impl::exception);
}  // namespace network::proto::exceptions_namespace

namespace network::proto::sftp::exceptions_namespace {
KST_EXCEPTION_KIND(bad_message, ::network::proto::exceptions_namespace::sftp_error);
}  // namespace network::proto::sftp::exceptions_namespace
