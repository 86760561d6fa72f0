/*
 * Wraps the Windows service control manager: opening the manager and services, starting and
 * stopping services, polling for state changes, reading a service's start type from the registry,
 * and editing a service's DACL to add or lift a deny rule for the interactive user's SID. start()
 * first tries a plain start. On access denied it lifts the deny rule for guarded_right, reopens
 * the service so the handle carries the wider rights, and arms deny_guard_t to put the rule back
 * on return or exception unless keep_lifted is set. The wait functions sleep 500 ms per poll, so a
 * timeout of N gives 2N polls, about N seconds. Service failures raise service_process_exception;
 * failed security edits raise BUG_exception.
 */
#include "runtime/win/scm.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "runtime/exceptions/kinds.h"
#include "runtime/logging/subsystem.h"
#include "runtime/text/format.h"
#include "runtime/win/seams.h"
#include "win32/last_error.h"
#include "win32/registry.h"

namespace scm {
namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::service_process_exception;
using runtime::utils::sc_handle_res_t;
using runtime::utils::sid_res_t;
using win32::DWORD;

using local_res_t = runtime::utils::moveable_res_t<void*, void*, 0, void* (*)(void*), &win32::LocalFree>;

// Sentinel meaning the guard holds no rule to restore; due() tests against it.
constexpr std::uint32_t k_no_mask = 0xFFFFFFFF;
// Byte size of the fresh ACL built when a deny rule is added; the deny entry and every copied
// entry must fit, or InitializeAcl or AddAce fails and raises.
constexpr std::size_t k_new_acl_size = 8096;
// Two polls run per unit of timeout, so a timeout of 10 gives 20 polls, about 10 seconds.
constexpr auto k_poll = std::chrono::milliseconds(500);

// The system's text of the thread's last error.
std::string last_error_text() {
  runtime::error_saver_t saver;
  return get_win_error(saver);
}

// Used where an API returns its error code instead of setting the thread's last error, as
// GetSecurityInfo and RegOpenKeyExA do.
std::string code_text(DWORD code) {
  char buffer[1024];
  format_win_error(buffer, sizeof(buffer), code);
  return buffer;
}

void pause() { std::this_thread::sleep_for(k_poll); }

// The SID has one subauthority, SECURITY_INTERACTIVE_RID, under NT authority; every deny rule
// targets it, and failing to build it is treated as a bug.
sid_res_t interactive_sid() {
  sid_res_t sid;
  if (!win32::AllocateAndInitializeSid(&win32::SECURITY_NT_AUTHORITY, 1, win32::SECURITY_INTERACTIVE_RID, 0, 0, 0, 0,
                                       0, 0, 0, sid.out()))
    BUG_exception::raise("unable to get NT AUTHORITY\\INTERACTIVE user SID because of %s", last_error_text().c_str());
  return sid;
}

// Puts the deny rule back when start() leaves, unless it is to stay lifted.
class deny_guard_t {
 public:
  deny_guard_t(win32::SC_HANDLE manager, sc_handle_res_t& service, const char* name)
      : manager_(manager), service_(service), name_(name) {}
  deny_guard_t(const deny_guard_t&) = delete;
  deny_guard_t& operator=(const deny_guard_t&) = delete;

  // Until this runs the guard does nothing on exit, so failures before the rule is lifted restore
  // nothing.
  void arm(std::uint32_t mask, bool keep_lifted) {
    mask_ = mask;
    keep_lifted_ = keep_lifted;
  }
  // The way out after a success: a rule that cannot be put back is reported.
  void finish() {
    if (!due()) return;
    // The mask is cleared before the call, so the destructor that runs afterwards finds nothing
    // due. If the call throws, the exception propagates and the destructor does not try again.
    const std::uint32_t mask = std::exchange(mask_, k_no_mask);
    change_deny_service_security(service_.get(), name_, mask, true);
  }
  // The way out by an exception: the error that leaves stays the one reported; a failure to
  // put the rule back is logged.
  ~deny_guard_t() {
    if (!due()) return;
    try {
      change_deny_service_security(service_.get(), name_, mask_, true);
    } catch (const std::exception& e) {
      exceptions::impl::log(0, runtime::logging::SS_SVC, "Unable to restore deny rule of service because of %s", &e);
    }
  }

 private:
  bool due() const { return mask_ != k_no_mask && !keep_lifted_; }

  [[maybe_unused]] win32::SC_HANDLE manager_;
  // Held by reference because start() reassigns the caller's handle after the guard is built;
  // restoring must use the reopened handle.
  sc_handle_res_t& service_;
  const char* name_;
  std::uint32_t mask_ = k_no_mask;
  bool keep_lifted_ = false;
};

}  // namespace

sc_handle_res_t open_scm() {
  sc_handle_res_t manager(win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS));
  if (!manager) service_process_exception::raise("unable to open service manager because of %s", last_error_text().c_str());
  return manager;
}

// MAXIMUM_ALLOWED grants whatever the current DACL allows, which is why start() reopens after
// lifting the rule. With must_exist false, a missing service returns an empty handle for the
// caller to test; any other error always raises.
sc_handle_res_t open_service(win32::SC_HANDLE manager, const char* name, bool must_exist) {
  sc_handle_res_t service(win32::OpenServiceA(manager, name, win32::MAXIMUM_ALLOWED));
  if (!service && (must_exist || win32::get_last_error() != win32::ERROR_SERVICE_DOES_NOT_EXIST_CODE))
    service_process_exception::raise("unable to open service [%s] because of %s", name, last_error_text().c_str());
  return service;
}

void start(win32::SC_HANDLE manager, sc_handle_res_t& service, const char* name, bool keep_lifted) {
  // The guard exists only on the failure path, so a first-try success never touches the DACL.
  if (win32::StartServiceA(service.get(), 0, nullptr)) return;
  deny_guard_t guard(manager, service, name);
  if (win32::get_last_error() == win32::ERROR_ACCESS_DENIED_CODE) {
    change_deny_service_security(service.get(), name, guarded_right, false);
    // The old handle was opened under the deny rule and lacks the lifted right; it is released
    // before a new handle is opened under the edited DACL.
    service.reset();
    service = open_service(manager, name, true);
    // From here, any return or exception puts the rule back unless keep_lifted asks that it stay
    // lifted.
    guard.arm(guarded_right, keep_lifted);
    if (win32::StartServiceA(service.get(), 0, nullptr)) return guard.finish();
  }
  // The loop tests the last error from whichever StartServiceA failed most recently. It retries
  // only while the database is locked. With 3 allowed retries there are up to 3 more attempts,
  // about 1.5 s of pauses.
  for (unsigned tries = 0;
       win32::get_last_error() == win32::ERROR_SERVICE_DATABASE_LOCKED_CODE && tries < win::seams::locked_database_retries();
       ++tries) {
    pause();
    if (win32::StartServiceA(service.get(), 0, nullptr)) return guard.finish();
  }
  // This is reached on any other error or once the retries run out; if the guard is armed, its
  // destructor then restores the rule.
  service_process_exception::raise("unable to start service [%s] because of %s", name, last_error_text().c_str());
}

void stop(win32::SC_HANDLE service, const char* name, unsigned control, bool wait, unsigned timeout) {
  win32::SERVICE_STATUS status{};
  // Waiting happens only when ControlService succeeds; a failed control returns without raising,
  // and the reported status is discarded.
  if (win32::ControlService(service, control, &status) && wait && timeout != 0) wait_stop(service, name, timeout);
}

void stop(const char* name, unsigned control, bool wait, unsigned timeout) {
  sc_handle_res_t manager = open_scm();
  sc_handle_res_t service = open_service(manager.get(), name, false);
  // A missing service makes this a no-op.
  if (service) stop(service.get(), name, control, wait, timeout);
}

void wait_start(win32::SC_HANDLE service, const char* name, unsigned timeout) {
  // Each poll sleeps before it queries. A timeout of 0 runs no polls and raises the timeout error
  // at once.
  for (unsigned long polls = 0; polls < 2ul * timeout; ++polls) {
    pause();
    win32::SERVICE_STATUS status{};
    if (!win32::QueryServiceStatus(service, &status))
      service_process_exception::raise(
          "unable to verify start of service [%s] because of unable to query service status because of %s", name,
          last_error_text().c_str());
    if (status.dwCurrentState == win32::SERVICE_RUNNING) return;
    // START_PENDING keeps polling; any other state, including STOPPED, raises with its code.
    if (status.dwCurrentState != win32::SERVICE_START_PENDING)
      service_process_exception::raise("unable to start service [%s] because of service reported unexpected status code #%lu",
                                       name, static_cast<unsigned long>(status.dwCurrentState));
  }
  service_process_exception::raise(
      "unable to start service [%s] because of conventional time was elapsed without any favorable reaction", name);
}

// Unlike wait_start, a timeout of 0 returns without checking the state.
void wait_stop(win32::SC_HANDLE service, const char* name, unsigned timeout) {
  if (timeout == 0) return;
  DWORD state = 0;
  bool at_limit = false;
  // The count starts at 1 and the limit is tested after the sleep. With timeout 5 there are 10
  // sleeps but only 9 queries; the tenth sleep hits the limit.
  for (unsigned long polls = 1;; ++polls) {
    pause();
    if (polls >= 2ul * timeout) {
      at_limit = true;
      break;
    }
    win32::SERVICE_STATUS status{};
    // A failed query ends the loop with the last state seen, or 0 before any query. That is not
    // STOPPED, so it is reported as an unexpected status code, not as the query error.
    if (!win32::QueryServiceStatus(service, &status)) break;
    state = status.dwCurrentState;
    if (state != win32::SERVICE_STOP_PENDING && state != win32::SERVICE_RUNNING) break;
  }
  if (state == win32::SERVICE_STOPPED) return;
  // At the limit, state holds the last queried value, and it appears in the message.
  if (at_limit)
    service_process_exception::raise(
        "unable to stop service [%s] because of conventional time was elapsed without any favorable reaction (code #%lu)",
        name, static_cast<unsigned long>(state));
  service_process_exception::raise("unable to stop service [%s] because of service reported unexpected status code #%lu",
                                   name, static_cast<unsigned long>(state));
}

void wait_stop(const char* name, unsigned timeout) {
  sc_handle_res_t manager = open_scm();
  sc_handle_res_t service = open_service(manager.get(), name, false);
  if (service) wait_stop(service.get(), name, timeout);
}

std::uint32_t get_state(const char* name) {
  sc_handle_res_t manager = open_scm();
  // A missing service leaves the handle empty, so the query below fails and raises instead of
  // returning a state.
  sc_handle_res_t service = open_service(manager.get(), name, false);
  win32::SERVICE_STATUS status{};
  if (!win32::QueryServiceStatus(service.get(), &status))
    service_process_exception::raise("unable to query state of service [%s] because of %s", name,
                                     last_error_text().c_str());
  return status.dwCurrentState;
}

start_type_t get_start_type(const char* name) {
  // Reads the Start value straight from the service's registry key instead of asking the service
  // manager.
  const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + name;
  win32::HKEY raw = nullptr;
  if (const auto code = win32::RegOpenKeyExA(win32::HKEY_LOCAL_MACHINE, path.c_str(), 0, win32::KEY_READ, &raw); code != 0)
    service_process_exception::raise(
        "unable to retrieve [%s] service start type because of unable to open service registry because of %s", name,
        code_text(static_cast<DWORD>(code)).c_str());
  // Closes the key on every exit, including the raises below.
  struct key_closer_t {
    win32::HKEY key;
    ~key_closer_t() { win32::RegCloseKey(key); }
  } closer{raw};
  // size is in/out: it passes the buffer's capacity and receives the stored length.
  DWORD type = 0, value = 0, size = sizeof(value);
  const auto code =
      win32::RegQueryValueExA(raw, "Start", nullptr, &type, reinterpret_cast<win32::BYTE*>(&value), &size);
  std::string reason;
  if (code != 0) {
    reason = code_text(static_cast<DWORD>(code));
  } else if (type != win32::REG_DWORD || value > disabled) {
    reason = "corrupted registry value";
  }
  if (!reason.empty())
    service_process_exception::raise(
        "unable to retrieve [%s] service start type because of unable to query registry because of %s", name,
        reason.c_str());
  return static_cast<start_type_t>(value);
}

// With deny set, builds a new DACL holding the deny entry for the interactive SID and then copies
// of the old entries. Otherwise it deletes matching deny entries from the existing list in place.
// Either list is then applied to the service.
void change_deny_service_security(win32::SC_HANDLE service, const char* name, std::uint32_t mask, bool deny) {
  if (service == nullptr) BUG_exception::raise("null service handle");
  sid_res_t sid = interactive_sid();
  win32::ACL* old_list = nullptr;
  local_res_t descriptor;
  // old_list points into the descriptor's memory, which LocalFree releases when descriptor goes
  // out of scope; the list is used only before that.
  if (const DWORD code = win32::GetSecurityInfo(service, win32::SE_SERVICE, win32::DACL_SECURITY_INFORMATION, nullptr,
                                                nullptr, &old_list, nullptr, descriptor.out());
      code != 0)
    BUG_exception::raise("unable to get %s service DACL because of %s", name, code_text(code).c_str());

  local_res_t new_buffer;
  win32::ACL* list = old_list;
  if (deny) {
    win32::ACL_SIZE_INFORMATION size{};
    // Without an old list, size stays zeroed, so the copy loop below runs zero times.
    if (old_list != nullptr &&
        !win32::GetAclInformation(old_list, &size, sizeof(size), win32::AclSizeInformation))
      BUG_exception::raise("unable to get ACL size because of %s", last_error_text().c_str());
    new_buffer.reset(win32::LocalAlloc(win32::LPTR, k_new_acl_size));
    list = static_cast<win32::ACL*>(new_buffer.get());
    if (list == nullptr || !win32::InitializeAcl(list, k_new_acl_size, win32::ACL_REVISION))
      BUG_exception::raise("unable to initialize ACL because of %s", last_error_text().c_str());
    // The deny entry goes first so Windows meets it before any allow entry the copied list
    // contains.
    if (!win32::AddAccessDeniedAce(list, win32::ACL_REVISION, mask, sid.get()))
      BUG_exception::raise("unable to add deny rule to copy of %s service security descriptor ACL because of %s", name,
                           last_error_text().c_str());
    for (DWORD i = 0; i < size.AceCount; ++i) {
      void* entry = nullptr;
      if (!win32::GetAce(old_list, i, &entry) ||
          !win32::AddAce(list, win32::ACL_REVISION, win32::MAXDWORD, entry,
                         static_cast<win32::ACE_HEADER*>(entry)->AceSize))
        BUG_exception::raise("unable to copy rule #%lu to copy of %s service security descriptor ACL because of %s",
                             static_cast<unsigned long>(i), name, last_error_text().c_str());
    }
    // A service without a list lets everyone do everything; the new list keeps that behind
    // the deny rule.
    if (old_list == nullptr) {
      sid_res_t everyone;
      const bool made = win32::AllocateAndInitializeSid(&win32::SECURITY_WORLD_SID_AUTHORITY, 1,
                                                        win32::SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, everyone.out());
      if (!made || !win32::AddAccessAllowedAce(list, win32::ACL_REVISION, win32::SERVICE_ALL_ACCESS, everyone.get()))
        BUG_exception::raise("unable to add deny rule to copy of %s service security descriptor ACL because of %s",
                             name, last_error_text().c_str());
    }
  } else {
    if (old_list == nullptr) return;  // nothing is denied to lift
    // Walks downward so DeleteAce does not shift the entries not yet visited. Only deny entries
    // for the interactive SID whose mask is 0 or exactly mask are removed; the rest stay.
    for (DWORD i = old_list->AceCount; i-- > 0;) {
      void* entry = nullptr;
      if (!win32::GetAce(old_list, i, &entry)) continue;
      auto* ace = static_cast<win32::ACCESS_DENIED_ACE*>(entry);
      if (ace->Header.AceType == win32::ACCESS_DENIED_ACE_TYPE && win32::EqualSid(&ace->SidStart, sid.get()) &&
          (ace->Mask == 0 || ace->Mask == mask))
        win32::DeleteAce(old_list, i);
    }
  }
  // list is either the new buffer or the edited old list; both are still owned here.
  if (const DWORD code = win32::SetSecurityInfo(service, win32::SE_SERVICE, win32::DACL_SECURITY_INFORMATION, nullptr,
                                                nullptr, list, nullptr);
      code != 0)
    BUG_exception::raise("unable to apply new ACL to %s service because of %s", name, code_text(code).c_str());
}

}  // namespace scm
