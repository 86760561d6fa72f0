// The service control manager: opening the manager and services, starting with a retry while
// the service database is locked, stopping, waiting for a state, reading a service's state
// and start type, and the deny rule for interactive users on a service's access list.
//
// Failures throw exceptions_namespace::service_process_exception ("unable to ... because of
// <system text>"), except change_deny_service_security, which throws BUG_exception. Waits poll
// every 500 ms and end after the given number of seconds.
#pragma once

#include <cstdint>

#include "runtime/win/handles.h"

namespace scm {

// Start types as the registry stores them.
enum start_type_t : std::uint32_t {
  boot_start = 0,
  system_start = 1,
  auto_start = 2,
  demand_start = 3,
  disabled = 4,
};

// The right that the protection of a service denies to interactive users and that start()
// lifts for as long as it needs it: bit 0x0010, the right to start the service.
inline constexpr std::uint32_t guarded_right = 0x0010;

runtime::utils::sc_handle_res_t open_scm();
// An empty holder when the service does not exist and `must_exist` is false.
runtime::utils::sc_handle_res_t open_service(::win32::SC_HANDLE manager, const char* name, bool must_exist);

// Starts the service. When the start is refused with access denied, the deny rule for
// guarded_right is lifted, the service reopened into `service` and the start tried again; the
// rule is put back afterwards unless `keep_lifted`. A locked database is retried every 500 ms
// for a bounded time (win/seams.h).
void start(::win32::SC_HANDLE manager, runtime::utils::sc_handle_res_t& service, const char* name, bool keep_lifted);

// Sends a control; with `wait` and a timeout waits for the stopped state. A refused control is
// not reported. The form by name treats a missing service as nothing to do.
void stop(::win32::SC_HANDLE service, const char* name, unsigned control, bool wait, unsigned timeout);
void stop(const char* name, unsigned control, bool wait, unsigned timeout);

// Returns once the service runs; throws when it reports another state or the time is up
// (a timeout of 0 throws at once).
void wait_start(::win32::SC_HANDLE service, const char* name, unsigned timeout);
// Returns once the service has stopped (at once for a timeout of 0); throws when it reports
// another state or the time is up. The form by name treats a missing service as stopped.
void wait_stop(::win32::SC_HANDLE service, const char* name, unsigned timeout);
void wait_stop(const char* name, unsigned timeout);

// The current state (SERVICE_STOPPED 1 ... SERVICE_PAUSED 7).
std::uint32_t get_state(const char* name);
// The "Start" value of the service's registry key.
start_type_t get_start_type(const char* name);

// deny true: puts an entry denying `mask` to NT AUTHORITY\INTERACTIVE in front of the service's
// access list; deny false: removes every such denying entry whose mask is `mask` or 0.
void change_deny_service_security(::win32::SC_HANDLE service, const char* name, std::uint32_t mask, bool deny);

}  // namespace scm
