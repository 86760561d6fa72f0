/*
 * Emulates the Windows service control manager inside one process. A single global manager,
 * guarded by one mutex, keeps services keyed by upper-case name, the set of live handles and the
 * database lock. Manager and service handles are heap objects whose addresses are registered in
 * that set, and each service handle carries the rights granted from the service's access list when
 * it was opened. A start request from StartServiceA is only a flag until
 * StartServiceCtrlDispatcherA, running on some thread of the process, launches the service's main
 * function on its own thread and relays controls queued by ControlService to the registered
 * handler. Every state change is announced on one condition variable that starting, controlling
 * and dispatching threads all wait on, and service configuration is mirrored to the registry on
 * creation and removed on deletion.
 */
#include "win32/scm.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "sid_bytes.h"
#include "win32/last_error.h"
#include "win32/registry.h"
#include "win32/security.h"

namespace win32 {

using clock_type = std::chrono::steady_clock;

// Declared ahead so service_t can point at the dispatcher serving it.
struct dispatcher_t;

// One control passed from ControlService to a dispatcher; both hold it, so the waiting caller sees
// done once the dispatcher has run the handler, even after the request has left the queue.
struct control_request_t {
  DWORD code = 0;
  bool done = false;
};

// Everything known about one service: configuration written to the registry and reported by the
// query calls, its status, and the run state that StartServiceA, the dispatcher and the service's
// own calls hand between threads under the manager lock.
struct service_t {
  std::string name;
  std::string display_name;
  std::string binary_path;
  std::string dependencies;  // NUL-separated, ending in two NULs
  std::string account;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::string description;
  DWORD reset_period = 0;
  std::string reboot_message;
  std::string command;
  std::vector<SC_ACTION> actions;
  // False means the service has a null access list, which grants every right; dacl then stays
  // empty.
  bool has_dacl = true;
  std::vector<BYTE> dacl;
  // Set by DeleteService; the service leaves the name map but lives on through open handles, which
  // then refuse further starts and deletes.
  bool deleted = false;

  // What QueryServiceStatus and ControlService report; stopped at creation, start-pending after
  // StartServiceA, and afterwards whatever SetServiceStatus last stored.
  SERVICE_STATUS status{};
  // Running: the dispatcher that serves the service in this process, the pending start.
  dispatcher_t* dispatcher = nullptr;
  // Entry point taken from the dispatcher table entry with the same name.
  LPSERVICE_MAIN_FUNCTIONA main = nullptr;
  // Set by StartServiceA and cleared either by the dispatcher when it launches main or by
  // expire_start once start_deadline passes.
  bool start_requested = false;
  clock_type::time_point start_deadline;
  // Argument vector for main; StartServiceA puts the service name first.
  std::vector<std::string> start_args;
  // True from a successful thread launch until main returns; it keeps the service from counting as
  // done and from being started again.
  bool main_running = false;
  // Marks services whose start this dispatcher has taken up; all_done looks only at these, and the
  // dispatcher clears the flag on exit.
  bool launched = false;
  // Set by RegisterServiceCtrlHandlerA; while null, controls are refused, and main returning marks
  // the service stopped.
  LPHANDLER_FUNCTION handler = nullptr;
  // Created on first registration and reused afterwards; its address also goes into the manager's
  // status_handles so SetServiceStatus can validate it.
  std::unique_ptr<service_status_object> status_handle;
};

// What an SC_HANDLE points at: a manager handle has no service, while a service handle keeps its
// service alive and records the rights each call checks.
struct sc_handle_object {
  bool manager = false;
  DWORD granted = 0;
  std::shared_ptr<service_t> service;
};

// Target of a SERVICE_STATUS_HANDLE; points back to the service that owns it through
// status_handle.
struct service_status_object {
  service_t* service;
};

// State of one StartServiceCtrlDispatcherA call, living on that call's stack; services point at it
// while it runs, and controls is filled by ControlService and drained in arrival order by the
// dispatch loop.
struct dispatcher_t {
  std::vector<std::shared_ptr<service_t>> services;
  std::deque<std::pair<std::shared_ptr<service_t>, std::shared_ptr<control_request_t>>> controls;
  // One thread per launched main; all are joined before the dispatcher returns.
  std::vector<std::thread> threads;
};

namespace {

// How long a start request waits for a dispatcher, and how long a dispatcher waits for its first
// start request.
constexpr auto k_connect_limit = std::chrono::seconds(30);
// How long ControlService waits for the dispatcher to run the handler.
constexpr auto k_control_limit = std::chrono::seconds(30);
constexpr DWORD k_invalid_name = ERROR_INVALID_NAME_CODE;
// Rights the default access list gives interactive users: querying and reading plus interrogate
// and user-defined controls.
constexpr DWORD k_interactive_rights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                       SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
// Manager rights a caller outside the Administrators group may hold; asking for more fails.
constexpr DWORD k_unprivileged_manager = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                         SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Prefix of each service's key under HKEY_LOCAL_MACHINE; the service name is appended as given.
const char k_services_key[] = "SYSTEM\\CurrentControlSet\\Services\\";

// Shared state of the whole emulation; lock guards every field here and the mutable fields of
// services and dispatchers, and changed is notified after any change another thread may be waiting
// for.
struct manager_t {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<service_t>> services;  // by upper-case name
  // Addresses of open SC_HANDLE objects; a pointer counts as a handle only while it is in this
  // set.
  std::unordered_set<void*> handles;
  std::unordered_set<void*> status_handles;
  // Set by LockServiceDatabase; while set, StartServiceA fails. The address of lock_token serves
  // as the SC_LOCK value.
  bool locked = false;
  int lock_token = 0;
};

// Returns the single process-wide instance, created on first use.
manager_t& manager() {
  static manager_t* m = new manager_t;  // never destroyed: dispatcher threads may outlive statics
  return *m;
}

// Upper-cases ASCII letters only, so name lookups ignore ASCII case; other bytes pass unchanged,
// e.g. "svc-1" becomes "SVC-1".
std::string upper(const char* s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Records code through set_last_error and returns value, so each error path is one return
// statement.
template <class T>
T fail(std::uint32_t code, T value) {
  set_last_error(code);
  return value;
}
// BOOL form, returning 0.
BOOL fail(std::uint32_t code) { return fail<BOOL>(code, 0); }

// Checks membership before casting, so a closed or unknown pointer yields null instead of being
// dereferenced; callers hold the lock.
sc_handle_object* lookup(manager_t& m, void* handle) {
  return handle != nullptr && m.handles.count(handle) != 0 ? static_cast<sc_handle_object*>(handle) : nullptr;
}

// The service behind a service handle that holds `rights`; null with the last error set.
sc_handle_object* service_handle(manager_t& m, void* handle, DWORD rights) {
  sc_handle_object* h = lookup(m, handle);
  if (h == nullptr || h->manager) return fail<sc_handle_object*>(ERROR_INVALID_HANDLE_CODE, nullptr);
  // Every requested right must be held; e.g. asking for SERVICE_START and SERVICE_STOP on a handle
  // holding only SERVICE_START fails.
  if ((h->granted & rights) != rights) return fail<sc_handle_object*>(ERROR_ACCESS_DENIED_CODE, nullptr);
  return h;
}

// Allocates a handle object and registers its address under the held lock; CloseServiceHandle is
// where it is erased and freed.
SC_HANDLE new_handle(manager_t& m, bool is_manager, DWORD granted, std::shared_ptr<service_t> service) {
  auto* h = new sc_handle_object{is_manager, granted, std::move(service)};
  m.handles.insert(h);
  return h;
}

// ---- access lists -------------------------------------------------------------------------

std::vector<BYTE> default_dacl() {
  // Builds the list new services get: full access for LocalSystem and Administrators,
  // k_interactive_rights for interactive users. The 256-byte buffer is then cut to the bytes in
  // use, with AclSize set to match, so the stored list is exactly as long as its entries.
  std::vector<BYTE> buffer(256);
  auto* acl = reinterpret_cast<ACL*>(buffer.data());
  InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION);
  auto system = make_sid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  auto admins = make_sid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  auto interactive = make_sid(SECURITY_NT_AUTHORITY, {SECURITY_INTERACTIVE_RID});
  AddAccessAllowedAce(acl, ACL_REVISION, SERVICE_ALL_ACCESS, system.data());
  AddAccessAllowedAce(acl, ACL_REVISION, SERVICE_ALL_ACCESS, admins.data());
  AddAccessAllowedAce(acl, ACL_REVISION, k_interactive_rights, interactive.data());
  ACL_SIZE_INFORMATION info{};
  GetAclInformation(acl, &info, sizeof(info), AclSizeInformation);
  acl->AclSize = static_cast<WORD>(info.AclBytesInUse);
  buffer.resize(info.AclBytesInUse);
  return buffer;
}

// The rights the list grants the process token, entries taken in order: a right denied before
// it is allowed stays denied.
DWORD allowed_rights(service_t& s) {
  // A null access list grants everything.
  if (!s.has_dacl) return SERVICE_ALL_ACCESS;
  auto* acl = reinterpret_cast<ACL*>(s.dacl.data());
  DWORD allowed = 0, denied = 0;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(acl, i, &entry)) break;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // Entries for groups the process token lacks have no effect.
    if (!token_has_group(&ace->SidStart)) continue;
    // Worked case: a deny of SERVICE_STOP followed by an allow of SERVICE_ALL_ACCESS leaves
    // SERVICE_STOP out of allowed, because the allow is masked by denied.
    if (ace->Header.AceType == ACCESS_DENIED_ACE_TYPE) denied |= ace->Mask & ~allowed;
    if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) allowed |= ace->Mask & ~denied;
  }
  // Generic and other bits outside the service rights are dropped.
  return allowed & SERVICE_ALL_ACCESS;
}

// ---- registry entries of a service --------------------------------------------------------

void write_registry(const service_t& s) {
  // Mirrors the configuration to the service's key, creating it if needed; returns without writing
  // if the key cannot be created or opened.
  HKEY key = nullptr;
  const std::string path = k_services_key + s.name;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return;
  auto put_dword = [&](const char* name, DWORD v) {
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  };
  auto put_text = [&](const char* name, DWORD type, const std::string& v) {
    // The size counts the terminating NUL, as REG_SZ and REG_EXPAND_SZ values expect.
    RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>(v.size() + 1));
  };
  put_dword("Type", s.type);
  put_dword("Start", s.start_type);
  put_dword("ErrorControl", s.error_control);
  put_text("ImagePath", REG_EXPAND_SZ, s.binary_path);
  put_text("DisplayName", REG_SZ, s.display_name);
  put_text("ObjectName", REG_SZ, s.account);
  // With no dependencies the string is just its two terminating NULs, so only a longer one is
  // written, whole, as the REG_MULTI_SZ value.
  if (s.dependencies.size() > 2)
    RegSetValueExA(key, "DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(s.dependencies.data()),
                   static_cast<DWORD>(s.dependencies.size()));
  RegCloseKey(key);
}

// Deletes a key and all keys under it depth first, since RegDeleteKeyA removes only keys without
// subkeys; a key that cannot be opened is left alone. Names are collected before any deletion so
// removals do not shift the enumeration indexes.
void delete_registry_tree(HKEY parent, const std::string& subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, subkey.c_str(), 0, KEY_READ, &key) != 0) return;
  std::vector<std::string> names;
  char name[1024];
  for (DWORD i = 0;; ++i) {
    DWORD length = sizeof(name);
    if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    names.emplace_back(name, length);
  }
  for (const auto& n : names) delete_registry_tree(key, n);
  RegCloseKey(key);
  RegDeleteKeyA(parent, subkey.c_str());
}

// ---- running services ---------------------------------------------------------------------

// A start request that no dispatcher took up in time ends the start.
void expire_start(service_t& s) {
  // Checked lazily by StartServiceA, ControlService and QueryServiceStatus, so an abandoned start
  // shows as stopped with a timeout exit code; a request already seen by a dispatcher is left to
  // it.
  if (s.start_requested && s.dispatcher == nullptr && clock_type::now() >= s.start_deadline) {
    s.start_requested = false;
    s.status.dwCurrentState = SERVICE_STOPPED;
    s.status.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT_CODE;
  }
}

// Thread body for one service: builds a null-terminated argv over its own copy of the arguments,
// runs main without the lock, then under the lock clears main_running and wakes the dispatcher so
// it can see the service is done.
void run_main(std::shared_ptr<service_t> s, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  s->main(static_cast<DWORD>(args.size()), argv.data());
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  s->main_running = false;
  // A service that never registered a handler cannot report its stop, so returning from main stops
  // it; with a handler, the status set through SetServiceStatus stands.
  if (s->handler == nullptr) s->status.dwCurrentState = SERVICE_STOPPED;
  m.changed.notify_all();
}

// True only when at least one service was launched and every launched one has returned from main
// and reported stopped; services that never got a start request do not hold the dispatcher open.
bool all_done(const dispatcher_t& d) {
  bool any = false;
  for (const auto& s : d.services) {
    if (!s->launched) continue;
    any = true;
    if (s->main_running || s->status.dwCurrentState != SERVICE_STOPPED) return false;
  }
  return any;
}

}  // namespace

// Only the local machine and the active database exist. MAXIMUM_ALLOWED yields all manager rights
// for members of Administrators and k_unprivileged_manager for others.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) {
  if (machine != nullptr && machine[0] != '\0') return fail<SC_HANDLE>(k_invalid_name, nullptr);
  if (database != nullptr && ::strcasecmp(database, "ServicesActive") != 0)
    return fail<SC_HANDLE>(ERROR_DATABASE_DOES_NOT_EXIST_CODE, nullptr);
  const auto admins = make_sid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  const bool admin = token_has_group(const_cast<BYTE*>(admins.data()));
  DWORD granted = access;
  if (access & MAXIMUM_ALLOWED) granted = admin ? SC_MANAGER_ALL_ACCESS : k_unprivileged_manager;
  // Non-administrators asking for any right outside k_unprivileged_manager get no handle; e.g.
  // SC_MANAGER_CREATE_SERVICE fails while SC_MANAGER_CONNECT succeeds.
  if (!admin && (granted & ~k_unprivileged_manager) != 0) return fail<SC_HANDLE>(ERROR_ACCESS_DENIED_CODE, nullptr);
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  return new_handle(m, true, granted, nullptr);
}

// Rights are checked against the service's access list once, here; later calls check only what the
// handle recorded.
SC_HANDLE OpenServiceA(SC_HANDLE manager_handle, const char* name, DWORD access) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  sc_handle_object* mh = lookup(m, manager_handle);
  if (mh == nullptr || !mh->manager) return fail<SC_HANDLE>(ERROR_INVALID_HANDLE_CODE, nullptr);
  if (name == nullptr || name[0] == '\0') return fail<SC_HANDLE>(k_invalid_name, nullptr);
  auto it = m.services.find(upper(name));
  if (it == m.services.end()) return fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST_CODE, nullptr);
  const DWORD allowed = allowed_rights(*it->second);
  // MAXIMUM_ALLOWED is stripped first so explicitly requested rights must still all be allowed;
  // when present, the handle then gets every allowed right, and fails only if nothing is allowed.
  DWORD granted = access & ~MAXIMUM_ALLOWED;
  if ((granted & allowed) != granted) return fail<SC_HANDLE>(ERROR_ACCESS_DENIED_CODE, nullptr);
  if (access & MAXIMUM_ALLOWED) {
    if (allowed == 0) return fail<SC_HANDLE>(ERROR_ACCESS_DENIED_CODE, nullptr);
    granted = allowed;
  }
  return new_handle(m, false, granted, it->second);
}

// Validates the manager handle and arguments, stores the new service under its upper-case name
// with the default access list, and returns a handle checked against that list; the two unnamed
// string arguments are ignored. The registry is written after the lock is released, so a registry
// failure does not undo the creation.
SC_HANDLE CreateServiceA(SC_HANDLE manager_handle, const char* name, const char* display_name, DWORD access,
                         DWORD type, DWORD start_type, DWORD error_control, const char* binary_path, const char*,
                         DWORD* tag, const char* dependencies, const char* account, const char*) {
  auto& m = manager();
  std::shared_ptr<service_t> s;
  SC_HANDLE result = nullptr;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    sc_handle_object* mh = lookup(m, manager_handle);
    if (mh == nullptr || !mh->manager) return fail<SC_HANDLE>(ERROR_INVALID_HANDLE_CODE, nullptr);
    if ((mh->granted & SC_MANAGER_CREATE_SERVICE) == 0) return fail<SC_HANDLE>(ERROR_ACCESS_DENIED_CODE, nullptr);
    // Names may not be empty, contain a slash or backslash, or exceed 256 characters.
    if (name == nullptr || name[0] == '\0' || std::strpbrk(name, "/\\") != nullptr || std::strlen(name) > 256)
      return fail<SC_HANDLE>(k_invalid_name, nullptr);
    if (binary_path == nullptr || binary_path[0] == '\0' || start_type > SERVICE_DISABLED ||
        (type != SERVICE_WIN32_OWN_PROCESS && type != SERVICE_WIN32_SHARE_PROCESS))
      return fail<SC_HANDLE>(ERROR_INVALID_PARAMETER_CODE, nullptr);
    const std::string key = upper(name);
    // Names differing only in ASCII case collide, e.g. creating "Svc" after "SVC" fails.
    if (m.services.count(key) != 0) return fail<SC_HANDLE>(ERROR_SERVICE_EXISTS_CODE, nullptr);
    s = std::make_shared<service_t>();
    s->name = name;
    s->display_name = display_name != nullptr ? display_name : name;
    s->binary_path = binary_path;
    s->account = account != nullptr && account[0] != '\0' ? account : "LocalSystem";
    if (dependencies != nullptr) {
      const char* p = dependencies;
      while (*p != '\0') p += std::strlen(p) + 1;
      s->dependencies.assign(dependencies, static_cast<std::size_t>(p - dependencies));
    }
    s->dependencies.append(2, '\0');
    s->type = type;
    s->start_type = start_type;
    s->error_control = error_control;
    s->dacl = default_dacl();
    s->status.dwServiceType = type;
    s->status.dwCurrentState = SERVICE_STOPPED;
    const DWORD allowed = allowed_rights(*s);
    // With MAXIMUM_ALLOWED the handle gets whatever the default list grants this process;
    // otherwise all requested rights must be allowed, and a refusal leaves no service created.
    DWORD granted = access & MAXIMUM_ALLOWED ? allowed : access;
    if ((granted & allowed) != granted) return fail<SC_HANDLE>(ERROR_ACCESS_DENIED_CODE, nullptr);
    m.services[key] = s;
    result = new_handle(m, false, granted, s);
    if (tag != nullptr) *tag = 0;
  }
  write_registry(*s);
  return result;
}

// Marks the service deleted and drops it from the name map at once, so lookups fail and the name
// can be reused while open handles keep the object; the registry key is removed after the lock is
// released.
BOOL DeleteService(SC_HANDLE service) {
  auto& m = manager();
  std::string name;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    sc_handle_object* h = service_handle(m, service, DELETE);
    if (h == nullptr) return 0;
    // A second delete, even through another handle, fails.
    if (h->service->deleted) return fail(ERROR_SERVICE_MARKED_FOR_DELETE_CODE);
    h->service->deleted = true;
    m.services.erase(upper(h->service->name.c_str()));
    name = h->service->name;
  }
  delete_registry_tree(HKEY_LOCAL_MACHINE, k_services_key + name);
  return 1;
}

// The handle leaves the set before it is freed, so closing the same pointer again fails rather
// than freeing it twice; a closed service handle drops its share of the service.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  if (lookup(m, handle) == nullptr) return fail(ERROR_INVALID_HANDLE_CODE);
  m.handles.erase(handle);
  delete handle;
  return 1;
}

// Runs nothing itself: it sets start-pending, records the arguments and a deadline, and wakes any
// dispatcher, which is what actually launches main.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  sc_handle_object* h = service_handle(m, service, SERVICE_START);
  if (h == nullptr) return 0;
  service_t& s = *h->service;
  // A start that timed out earlier is ended first, so the service can be started again.
  expire_start(s);
  if (s.deleted) return fail(ERROR_SERVICE_MARKED_FOR_DELETE_CODE);
  if (m.locked) return fail(ERROR_SERVICE_DATABASE_LOCKED_CODE);
  // A service that is pending, already requested or whose main has not returned counts as running.
  if (s.status.dwCurrentState != SERVICE_STOPPED || s.start_requested || s.main_running)
    return fail(ERROR_SERVICE_ALREADY_RUNNING_CODE);
  if (s.start_type == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED_CODE);
  // Start-pending with a wait hint of 2000 milliseconds and no controls accepted until the service
  // reports otherwise.
  s.status = SERVICE_STATUS{s.type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  s.start_args.assign(1, s.name);
  // Null argument pointers become empty strings; a null argv adds nothing whatever argc says.
  for (DWORD i = 0; argv != nullptr && i < argc; ++i) s.start_args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  s.start_requested = true;
  s.start_deadline = clock_type::now() + k_connect_limit;
  m.changed.notify_all();
  return 1;
}

// Each control needs its own right: stop, pause/continue, interrogate, or user-defined for codes
// 128 to 255; any other code is rejected before the handle is looked at.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  DWORD right = 0;
  if (control == SERVICE_CONTROL_STOP) right = SERVICE_STOP;
  else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) right = SERVICE_PAUSE_CONTINUE;
  else if (control == SERVICE_CONTROL_INTERROGATE) right = SERVICE_INTERROGATE;
  else if (control >= 128 && control <= 255) right = SERVICE_USER_DEFINED_CONTROL;
  else return fail(ERROR_INVALID_PARAMETER_CODE);
  if (status == nullptr) return fail(ERROR_INVALID_PARAMETER_CODE);
  auto& m = manager();
  std::unique_lock<std::mutex> guard(m.lock);
  sc_handle_object* h = service_handle(m, service, right);
  if (h == nullptr) return 0;
  std::shared_ptr<service_t> s = h->service;
  expire_start(*s);
  const DWORD state = s->status.dwCurrentState;
  if (state == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE_CODE);
  // Controls need a registered handler and a live dispatcher, and are refused while a start or
  // stop is pending.
  if (s->handler == nullptr || s->dispatcher == nullptr || state == SERVICE_START_PENDING ||
      state == SERVICE_STOP_PENDING)
    return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL_CODE);
  const DWORD accepted = s->status.dwControlsAccepted;
  // Stop and pause/continue must be accepted in the last reported status; interrogate and
  // user-defined codes are not filtered here.
  if ((control == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP) == 0) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) == 0))
    return fail(ERROR_INVALID_SERVICE_CONTROL_CODE);
  // The request is shared with the dispatcher's queue so this thread sees done after the handler
  // has run with the lock released.
  auto request = std::make_shared<control_request_t>();
  request->code = control;
  s->dispatcher->controls.emplace_back(s, request);
  m.changed.notify_all();
  // wait_for releases the lock while waiting so the dispatcher can take it; the status returned is
  // the one current after the handler, e.g. stop-pending if the handler reported that before
  // returning.
  if (!m.changed.wait_for(guard, k_control_limit, [&] { return request->done; }))
    return fail(ERROR_SERVICE_REQUEST_TIMEOUT_CODE);
  *status = s->status;
  return 1;
}

// Reports the last stored status, after turning an expired start into stopped.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  sc_handle_object* h = service_handle(m, service, SERVICE_QUERY_STATUS);
  if (h == nullptr) return 0;
  if (status == nullptr) return fail(ERROR_INVALID_PARAMETER_CODE);
  expire_start(*h->service);
  *status = h->service->status;
  return 1;
}

namespace {

// Lays out a structure followed by strings in a caller's buffer.
class packer_t {
 public:
  // used_ starts past the structure so strings follow it; with a null buffer nothing is written
  // and only used_ grows, which lets a first pass measure the size needed.
  packer_t(BYTE* buffer, std::size_t head) : buffer_(buffer), used_(head) {}
  // Copies text and a terminating NUL and returns where they went, or null when measuring; e.g.
  // from used_ 36, "abc" lands at 36 and used_ becomes 40.
  char* put(const std::string& text) {
    char* at = buffer_ != nullptr ? reinterpret_cast<char*>(buffer_ + used_) : nullptr;
    if (at != nullptr) std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    if (buffer_ != nullptr) buffer_[used_] = 0;
    ++used_;
    return at;
  }
  void* put_bytes(const void* data, std::size_t size) {
    // Rounds up to a multiple of 8 before binary data so the copied structures are aligned; e.g.
    // used_ 41 becomes 48.
    used_ = (used_ + 7) & ~std::size_t{7};
    void* at = buffer_ != nullptr ? buffer_ + used_ : nullptr;
    if (at != nullptr && size != 0) std::memcpy(at, data, size);
    used_ += size;
    return at;
  }
  std::size_t used() const { return used_; }

 private:
  BYTE* buffer_;
  std::size_t used_;
};

}  // namespace

// Lays out twice: a measuring pass without a buffer gives needed, and a second pass into the
// caller's buffer fills the structure and the strings its pointers refer to.
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD size, DWORD* needed) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  sc_handle_object* h = service_handle(m, service, SERVICE_QUERY_CONFIG);
  if (h == nullptr) return 0;
  if (needed == nullptr) return fail(ERROR_INVALID_PARAMETER_CODE);
  const service_t& s = *h->service;
  const std::string deps = s.dependencies.substr(0, s.dependencies.size() - 1);  // put() adds the last NUL
  auto lay_out = [&](BYTE* buffer, QUERY_SERVICE_CONFIGA* c) {
    packer_t p(buffer, sizeof(QUERY_SERVICE_CONFIGA));
    char* path = p.put(s.binary_path);
    // The load-order group is reported empty and the tag as zero.
    char* group = p.put("");
    char* dependencies = p.put(deps);
    char* account = p.put(s.account);
    char* display = p.put(s.display_name);
    if (c != nullptr)
      *c = QUERY_SERVICE_CONFIGA{s.type, s.start_type, s.error_control, path, group, 0, dependencies, account, display};
    return p.used();
  };
  const std::size_t total = lay_out(nullptr, nullptr);
  *needed = static_cast<DWORD>(total);
  // needed is set before this check, so a caller given ERROR_INSUFFICIENT_BUFFER can retry with
  // that size.
  if (config == nullptr || size < total) return fail(ERROR_INSUFFICIENT_BUFFER_CODE);
  lay_out(reinterpret_cast<BYTE*>(config), config);
  return 1;
}

// Changes are kept in memory only. A null description pointer leaves the text unchanged.
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD level, void* info) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  sc_handle_object* h = service_handle(m, service, SERVICE_CHANGE_CONFIG);
  if (h == nullptr) return 0;
  if (info == nullptr) return fail(ERROR_INVALID_PARAMETER_CODE);
  service_t& s = *h->service;
  if (level == SERVICE_CONFIG_DESCRIPTION) {
    const char* text = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
    if (text != nullptr) s.description = text;
    return 1;
  }
  if (level != SERVICE_CONFIG_FAILURE_ACTIONS) return fail(ERROR_INVALID_PARAMETER_CODE);
  const auto* fa = static_cast<SERVICE_FAILURE_ACTIONSA*>(info);
  // Actions and reset period change together only when an action array is given; reboot message
  // and command change on their own when non-null.
  if (fa->lpsaActions != nullptr) {
    // Any restart action also needs SERVICE_START on the handle; the check runs before anything
    // changes, so a refusal keeps the old actions.
    for (DWORD i = 0; i < fa->cActions; ++i)
      if (fa->lpsaActions[i].Type == SC_ACTION_RESTART && (h->granted & SERVICE_START) == 0)
        return fail(ERROR_ACCESS_DENIED_CODE);
    s.actions.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
    s.reset_period = fa->dwResetPeriod;
  }
  if (fa->lpRebootMsg != nullptr) s.reboot_message = fa->lpRebootMsg;
  if (fa->lpCommand != nullptr) s.command = fa->lpCommand;
  return 1;
}

// Same measure-then-fill pattern as QueryServiceConfigA; for failure actions the strings come
// first, then the action array aligned to 8 bytes, so every pointer in the structure points into
// the caller's buffer.
BOOL QueryServiceConfig2A(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  sc_handle_object* h = service_handle(m, service, SERVICE_QUERY_CONFIG);
  if (h == nullptr) return 0;
  if (needed == nullptr) return fail(ERROR_INVALID_PARAMETER_CODE);
  const service_t& s = *h->service;
  auto lay_out = [&](BYTE* out) -> std::size_t {
    if (level == SERVICE_CONFIG_DESCRIPTION) {
      packer_t p(out, sizeof(SERVICE_DESCRIPTIONA));
      char* text = p.put(s.description);
      if (out != nullptr) reinterpret_cast<SERVICE_DESCRIPTIONA*>(out)->lpDescription = text;
      return p.used();
    }
    packer_t p(out, sizeof(SERVICE_FAILURE_ACTIONSA));
    char* reboot = p.put(s.reboot_message);
    char* command = p.put(s.command);
    void* actions = p.put_bytes(s.actions.data(), s.actions.size() * sizeof(SC_ACTION));
    if (out != nullptr)
      *reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(out) = SERVICE_FAILURE_ACTIONSA{
          s.reset_period, reboot, command, static_cast<DWORD>(s.actions.size()), static_cast<SC_ACTION*>(actions)};
    return p.used();
  };
  // Checked before measuring because lay_out treats every level other than the description as
  // failure actions.
  if (level != SERVICE_CONFIG_DESCRIPTION && level != SERVICE_CONFIG_FAILURE_ACTIONS)
    return fail(ERROR_INVALID_PARAMETER_CODE);
  const std::size_t total = lay_out(nullptr);
  *needed = static_cast<DWORD>(total);
  if (buffer == nullptr || size < total) return fail(ERROR_INSUFFICIENT_BUFFER_CODE);
  lay_out(buffer);
  return 1;
}

// Only one lock exists at a time; the returned value is the address of lock_token, which
// UnlockServiceDatabase compares against.
SC_LOCK LockServiceDatabase(SC_HANDLE manager_handle) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  sc_handle_object* mh = lookup(m, manager_handle);
  if (mh == nullptr || !mh->manager) return fail<SC_LOCK>(ERROR_INVALID_HANDLE_CODE, nullptr);
  if ((mh->granted & SC_MANAGER_LOCK) == 0) return fail<SC_LOCK>(ERROR_ACCESS_DENIED_CODE, nullptr);
  if (m.locked) return fail<SC_LOCK>(ERROR_SERVICE_DATABASE_LOCKED_CODE, nullptr);
  m.locked = true;
  return &m.lock_token;
}

// Any other pointer, or unlocking while not locked, fails.
BOOL UnlockServiceDatabase(SC_LOCK lock) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  if (lock != &m.lock_token || !m.locked) return fail(ERROR_INVALID_HANDLE_CODE);
  m.locked = false;
  return 1;
}

// Blocks until the services it serves have run and stopped. It claims table entries naming
// existing services, points them at this stack-held dispatcher, then loops under the lock:
// launching main threads for pending starts, running queued controls with the lock released, and
// waiting for changes.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (table == nullptr) return fail(ERROR_INVALID_PARAMETER_CODE);
  auto& m = manager();
  std::unique_lock<std::mutex> guard(m.lock);
  dispatcher_t d;
  for (const auto* e = table; e->lpServiceName != nullptr; ++e) {
    auto it = m.services.find(upper(e->lpServiceName));
    // Unknown names and entries without a function are skipped; a service already held by another
    // dispatcher fails the whole call before any service is claimed.
    if (it == m.services.end() || e->lpServiceProc == nullptr) continue;
    if (it->second->dispatcher != nullptr) return fail(ERROR_SERVICE_ALREADY_RUNNING_CODE);
    d.services.push_back(it->second);
  }
  // A table naming no known service connects to nothing.
  if (d.services.empty()) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT_CODE);
  for (std::size_t i = 0; i < d.services.size(); ++i) {
    d.services[i]->dispatcher = &d;
    // When a name repeats in the table, the last matching entry's function is the one kept.
    for (const auto* e = table; e->lpServiceName != nullptr; ++e)
      if (upper(e->lpServiceName) == upper(d.services[i]->name.c_str())) d.services[i]->main = e->lpServiceProc;
  }
  const auto connect_deadline = clock_type::now() + k_connect_limit;
  bool launched_any = false;
  bool ran_any = false;
  DWORD start_error = 0;  // why a main function could not be started
  for (;;) {
    // Each pass launches whatever start requests are pending, not only those present when the
    // dispatcher began.
    for (auto& s : d.services) {
      if (!s->start_requested) continue;
      s->start_requested = false;
      s->launched = true;
      launched_any = true;
      try {
        d.threads.emplace_back(run_main, s, s->start_args);
      } catch (const std::system_error& e) {
        // The service never runs: its start ends stopped, with the reason as its exit code (a
        // thread the system has no room for fails as CreateThread does).
        const int error = e.code().value();
        start_error = error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY_CODE : from_errno(error);
        s->status.dwCurrentState = SERVICE_STOPPED;
        s->status.dwWin32ExitCode = start_error;
        m.changed.notify_all();
        continue;
      }
      s->main_running = true;
      ran_any = true;
    }
    while (!d.controls.empty()) {
      auto [s, request] = d.controls.front();
      d.controls.pop_front();
      LPHANDLER_FUNCTION handler = s->handler;
      // The lock is released around the handler so it can call SetServiceStatus, which takes the
      // lock, without deadlocking.
      guard.unlock();
      if (handler != nullptr) handler(request->code);
      guard.lock();
      // Marked done even when no handler is registered anymore, so the waiting ControlService
      // returns instead of timing out.
      request->done = true;
      m.changed.notify_all();
    }
    // Leave once every launched service is done, or at the connect deadline if nothing was ever
    // launched.
    if (launched_any && all_done(d)) break;
    if (!launched_any && clock_type::now() >= connect_deadline) break;
    // Once something runs, wake at least every second to recheck; before that, sleep until a start
    // request or the deadline.
    m.changed.wait_until(guard, launched_any ? clock_type::now() + std::chrono::seconds(1) : connect_deadline);
  }
  // Services are detached before this call's storage ends, so later starts and controls no longer
  // reach this dispatcher.
  for (auto& s : d.services) {
    s->dispatcher = nullptr;
    s->handler = nullptr;
    s->launched = false;
  }
  guard.unlock();
  // Joined without the lock because each run_main takes it before finishing.
  for (auto& t : d.threads) t.join();
  // Succeeds if any main thread started; otherwise reports the last thread-start error, or a
  // connect failure when no start ever arrived.
  if (ran_any) return 1;
  return fail(launched_any ? start_error : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT_CODE);
}

// Only a service currently attached to a dispatcher may register. Registering again replaces the
// handler but returns the same status handle.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  if (name == nullptr || handler == nullptr) return fail<SERVICE_STATUS_HANDLE>(ERROR_INVALID_PARAMETER_CODE, nullptr);
  auto it = m.services.find(upper(name));
  if (it == m.services.end() || it->second->dispatcher == nullptr)
    return fail<SERVICE_STATUS_HANDLE>(ERROR_SERVICE_NOT_IN_EXE_CODE, nullptr);
  service_t& s = *it->second;
  s.handler = handler;
  if (!s.status_handle) {
    s.status_handle = std::make_unique<service_status_object>(service_status_object{&s});
    m.status_handles.insert(s.status_handle.get());
  }
  return s.status_handle.get();
}

// Replaces the whole status with the caller's; states outside stopped through paused are rejected.
// Waking waiters lets the dispatcher see a stop and ControlService callers read the new state.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  if (handle == nullptr || m.status_handles.count(handle) == 0) return fail(ERROR_INVALID_HANDLE_CODE);
  if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return fail(ERROR_INVALID_PARAMETER_CODE);
  handle->service->status = *status;
  m.changed.notify_all();
  return 1;
}

// Supports only the access list of a service handle holding READ_CONTROL. The list is copied into
// one LocalAlloc block after an 8-byte zeroed header, and descriptor receives that block for the
// caller to free; for a null list, dacl is null while the block is still returned.
DWORD GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      ACL** dacl, ACL** sacl, void** descriptor) {
  if (type != SE_SERVICE || info != DACL_SECURITY_INFORMATION || dacl == nullptr || descriptor == nullptr)
    return ERROR_INVALID_PARAMETER_CODE;
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  sc_handle_object* h = service_handle(m, object, READ_CONTROL);
  // service_handle has already set the last error, which becomes the result.
  if (h == nullptr) return get_last_error();
  const service_t& s = *h->service;
  void* block = LocalAlloc(LPTR, s.dacl.size() + 8);
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY_CODE;
  if (!s.dacl.empty()) std::memcpy(static_cast<BYTE*>(block) + 8, s.dacl.data(), s.dacl.size());
  *dacl = s.has_dacl ? reinterpret_cast<ACL*>(static_cast<BYTE*>(block) + 8) : nullptr;
  *descriptor = block;
  if (owner != nullptr) *owner = nullptr;
  if (group != nullptr) *group = nullptr;
  if (sacl != nullptr) *sacl = nullptr;
  return 0;
}

// Replaces the access list with a copy sized by its bytes in use; a null list grants every right
// from the next OpenServiceA on, while handles already open keep their recorded rights.
DWORD SetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID, PSID, ACL* dacl, ACL*) {
  if (type != SE_SERVICE || info != DACL_SECURITY_INFORMATION) return ERROR_INVALID_PARAMETER_CODE;
  ACL_SIZE_INFORMATION size{};
  if (dacl != nullptr && !GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation))
    return ERROR_INVALID_PARAMETER_CODE;
  auto& m = manager();
  std::lock_guard<std::mutex> guard(m.lock);
  sc_handle_object* h = service_handle(m, object, WRITE_DAC);
  if (h == nullptr) return get_last_error();
  service_t& s = *h->service;
  s.has_dacl = dacl != nullptr;
  s.dacl.clear();
  if (dacl != nullptr) {
    const auto* bytes = reinterpret_cast<const BYTE*>(dacl);
    s.dacl.assign(bytes, bytes + size.AclBytesInUse);
    // The copy's AclSize is set to its own length, as default_dacl does for its trimmed lists.
    reinterpret_cast<ACL*>(s.dacl.data())->AclSize = static_cast<WORD>(size.AclBytesInUse);
  }
  return 0;
}

}  // namespace win32
