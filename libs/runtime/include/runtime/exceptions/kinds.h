// The error kinds of the runtime library. Other libraries and the program catch them by
// name and derive kinds of their own from them.
#pragma once

#include "runtime/exceptions/exception.h"

namespace exceptions_namespace {

// A kind's shell derives from its parent's shell, so a handler for BUG_exception::shell also
// catches invalid_time_unit_exception thrown by raise().
KST_EXCEPTION_KIND(BUG_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(invalid_time_unit_exception, BUG_exception);

KST_EXCEPTION_KIND(api_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(hash_exception, api_exception);
KST_EXCEPTION_KIND(base64_exception, api_exception);
// Every kind raised by file_io_t and directory_t for input and output errors sits under
// io_error_exception, several levels deep for compression and zip streams.
KST_EXCEPTION_KIND(io_error_exception, api_exception);
KST_EXCEPTION_KIND(compress_exception, io_error_exception);
KST_EXCEPTION_KIND(brotli_exception, compress_exception);
KST_EXCEPTION_KIND(zstream_error_exception, io_error_exception);
KST_EXCEPTION_KIND(zip_exception, zstream_error_exception);
KST_EXCEPTION_KIND(unzip_exception, zstream_error_exception);
KST_EXCEPTION_KIND(dir_create_exception, io_error_exception);
KST_EXCEPTION_KIND(remove_io_error_exception, io_error_exception);
KST_EXCEPTION_KIND(open_io_error_exception, io_error_exception);
// Creation failures are a kind of open failure, so a handler for open_io_error_exception also sees
// them; catch creat_io_error_exception first to tell them apart.
KST_EXCEPTION_KIND(creat_io_error_exception, open_io_error_exception);
KST_EXCEPTION_KIND(read_io_error_exception, io_error_exception);
// End of file derives from read errors, so a handler for read_io_error_exception must come after
// one for eof_io_exception to keep the two apart.
KST_EXCEPTION_KIND(eof_io_exception, read_io_error_exception);
KST_EXCEPTION_KIND(close_io_error_exception, io_error_exception);
KST_EXCEPTION_KIND(write_io_error_exception, io_error_exception);
KST_EXCEPTION_KIND(noent_exception, io_error_exception);
KST_EXCEPTION_KIND(invalid_io_range_exception, io_error_exception);
KST_EXCEPTION_KIND(library_load_exception, api_exception);
KST_EXCEPTION_KIND(logger_create_exception, api_exception);
KST_EXCEPTION_KIND(lwp_exception, api_exception);
KST_EXCEPTION_KIND(service_process_exception, api_exception);
KST_EXCEPTION_KIND(sync_exception, api_exception);
KST_EXCEPTION_KIND(mutex_exception, sync_exception);
KST_EXCEPTION_KIND(condvar_exception, sync_exception);
KST_EXCEPTION_KIND(event_exception, sync_exception);
KST_EXCEPTION_KIND(semaphore_exception, sync_exception);
KST_EXCEPTION_KIND(spinlock_exception, sync_exception);

// These kinds derive straight from the framework body, so only
// ::exceptions::impl::exception::shell or std::exception catches them together.
KST_EXCEPTION_KIND(bignum_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(parse_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(gost_cert_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(gost_key_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(number_format_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(quoted_format_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(regex_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(regkey_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(regkey_access_denied_exception, regkey_exception);
KST_EXCEPTION_KIND(regkey_not_exists_exception, regkey_exception);
KST_EXCEPTION_KIND(regkey_wrong_type_exception, regkey_exception);
KST_EXCEPTION_KIND(SEH_exception, ::exceptions::impl::exception);
KST_EXCEPTION_KIND(timestamp_format_exception, ::exceptions::impl::exception);

}  // namespace exceptions_namespace

namespace runtime::security::aes::exceptions_namespace {
// The parent is fully qualified because api_exception lives in the global exceptions_namespace,
// which no enclosing namespace of this one contains.
KST_EXCEPTION_KIND(crypt_exception, ::exceptions_namespace::api_exception);
}  // namespace runtime::security::aes::exceptions_namespace

namespace runtime::security::gost::locals::exceptions_namespace {
KST_EXCEPTION_KIND(gost_crypt_exception, ::exceptions_namespace::api_exception);
}  // namespace runtime::security::gost::locals::exceptions_namespace
