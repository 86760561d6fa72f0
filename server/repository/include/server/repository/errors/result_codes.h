// Result codes of a product update and of a batch, their fixed texts, and the exception that
// carries a code besides its message.
//
// Codes below 100 are success or information, 100 and above are errors.
#pragma once

#include "runtime/exceptions/exception.h"

namespace server::repository {

enum : int {
  rc_progress = 0,          // "update is in progress"
  rc_up_to_date = 1,        // "up-to-date, no changes"
  rc_updated = 2,           // "updated successfully"
  rc_imported = 3,          // "new revision, imported OK"
  rc_disabled = 4,          // "updates is disabled"
  rc_not_on_upn_info = 5,   // not on the update network and not explicitly selected
  rc_error = 100,           // "update error"
  rc_concurrent = 101,      // "concurrent update in progress"
  rc_frozen = 102,          // "frozen state"
  rc_io_error = 103,        // "I/O error"
  rc_no_servers = 104,      // "no servers to sync"
  rc_communication = 105,   // "communication error"
  rc_not_on_upn = 106,      // "product not found on UPN servers"
  rc_invalid_product = 107, // "invalid product on UPN server"
  rc_interrupted = 108,     // "update interrupted"
  rc_certificate = 110,     // "invalid or untrusted certificate"
  rc_no_update_key = 111,   // "missing repository verification gost key"
  rc_no_cert_bundle = 112,  // "missing SSL certificate bundle"
};

// True for the codes of success and information (below 100).
constexpr bool is_success_rc(int code) noexcept { return code < rc_error; }

namespace utils {

// The fixed text of a result code; "unknown error" for a code that has none.
const char* update_message(int code) noexcept;
// "update all" (0), "update none" (1), "update only bases" (2), else "unknown".
const char* update_policy(int policy) noexcept;
// A code that ends a batch at once: an interruption.
bool is_fatal_rc(const int& code) noexcept;

// An update failure with its result code.
class update_exception_t : public ::exceptions::impl::exception {
 public:
  explicit update_exception_t(int code) noexcept : rc(code) {}
  update_exception_t(int code, const ::exceptions::impl::sh_exception& reason) noexcept
      : ::exceptions::impl::exception(reason), rc(code) {}

  class shell : public ::exceptions::impl::exception::shell {
   public:
    [[gnu::always_inline]] shell(update_exception_t* body, const char* format, va_list& args)
        : ::exceptions::impl::exception::shell(body, format, args) {}
    shell(const shell&) noexcept = default;
    shell(shell&&) noexcept = default;
    ~shell() override = default;

    int rc() const noexcept { return static_cast<const update_exception_t&>(*get_sh().ptr).rc; }
  };

  [[noreturn, gnu::format(printf, 2, 3)]] static void raise(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    shell s(new update_exception_t(code), format, args);
    va_end(args);
    throw s;
  }
  [[noreturn, gnu::format(printf, 3, 4)]] static void raise_because(const ::exceptions::impl::exception::shell& why,
                                                                    int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    shell s(new update_exception_t(code, why.get_sh()), format, args);
    va_end(args);
    throw s;
  }

  const int rc;
};

}  // namespace utils
}  // namespace server::repository
