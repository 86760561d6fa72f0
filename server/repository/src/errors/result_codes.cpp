/*
 * Turns update result codes and policy numbers into text for logs and reports, and says which
 * codes end an update as fatal.
 */
#include "server/repository/errors/result_codes.h"

namespace server::repository::utils {
namespace {

struct message_t {
  int code;
  const char* text;
};

// Codes are looked up by value, not by position, so row order does not matter; a code listed twice
// would give its first text.
constexpr message_t k_messages[] = {
    {rc_progress, "update is in progress"},
    {rc_up_to_date, "up-to-date, no changes"},
    {rc_updated, "updated successfully"},
    {rc_imported, "new revision, imported OK"},
    {rc_disabled, "updates is disabled"},
    {rc_not_on_upn_info, "product not found on UPN servers and was not explicitly selected"},
    {rc_error, "update error"},
    {rc_concurrent, "concurrent update in progress"},
    {rc_frozen, "frozen state"},
    {rc_io_error, "I/O error"},
    {rc_no_servers, "no servers to sync"},
    {rc_communication, "communication error"},
    {rc_not_on_upn, "product not found on UPN servers"},
    {rc_invalid_product, "invalid product on UPN server"},
    {rc_interrupted, "update interrupted"},
    {rc_certificate, "invalid or untrusted certificate"},
    {rc_no_update_key, "missing repository verification gost key"},
    {rc_no_cert_bundle, "missing SSL certificate bundle"},
};

}  // namespace

const char* update_message(int code) noexcept {
  for (const message_t& m : k_messages) {
    if (m.code == code) return m.text;
  }
  // Any code not in the table gets this text.
  return "unknown error";
}

const char* update_policy(int policy) noexcept {
  switch (policy) {
    // Policies 0 to 2 are named; any other number reads "unknown".
    case 0: return "update all";
    case 1: return "update none";
    case 2: return "update only bases";
    default: return "unknown";
  }
}

// Only an interrupted update counts as fatal.
bool is_fatal_rc(const int& code) noexcept { return code == rc_interrupted; }

}  // namespace server::repository::utils
