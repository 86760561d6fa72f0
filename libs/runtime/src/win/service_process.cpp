/*
 * Manages one Windows service through service_process_t: it installs, removes, starts, stops and
 * queries the service through the service control manager and the service's registry key, and it
 * also runs as that service. go either calls the service main directly or hands it to the control
 * dispatcher, depending on run_as_service. report_status and abort only reach the manager after
 * register_handler has stored a status handle. The management calls run inside quiet, so their
 * exceptions are dropped whenever ignore_errors is set. A failing Windows call raises
 * service_process_exception, built from the text of the last error.
 */
#include "runtime/win/service_process.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/format.h"
#include "runtime/win/handles.h"
#include "runtime/win/regkey.h"
#include "runtime/win/scm.h"
#include "win32/last_error.h"
#include "win32/process.h"
#include "win32/registry.h"

namespace runtime {
namespace {

using exceptions_namespace::service_process_exception;
using utils::sc_handle_res_t;
using win32::DWORD;
using key_t = win::regkey_tpl_t<true>;
using local_res_t = utils::moveable_res_t<void*, void*, 0, void* (*)(void*), &win32::LocalFree>;

// Size in characters of the buffer that receives this executable's path. A path that fills the
// buffer is treated as a failure by install.
constexpr DWORD k_module_buffer = 32761;
// Starting size in bytes of the configuration query buffer. get_cmdline grows it once if the
// manager reports that it needs more.
constexpr DWORD k_config_buffer = 8192;

// Text of the last Windows error, read through error_saver_t. Every raise below builds its message
// from this text right after the failing call.
std::string last_error_text() {
  error_saver_t saver;
  return get_win_error(saver);
}

void log_line(logging::msgclass_t cls, const char* format, ...) KST_PRINTF(2, 3);
// Formats and writes only when is_logged returns a non-zero code for this class in the service
// subsystem. For disabled classes the variadic arguments are never walked.
void log_line(logging::msgclass_t cls, const char* format, ...) {
  if (const unsigned code = logging::is_logged(logging::SS_SVC, cls)) {
    va_list args;
    va_start(args, format);
    logging::impl::log(0, code, format, args);
    va_end(args);
  }
}

// The groups of the process token, read into a buffer that grows once when it is too small.
local_res_t token_groups(win32::HANDLE token) {
  // Starts with 50 bytes. When GetTokenInformation reports ERROR_INSUFFICIENT_BUFFER, it has
  // written the required size into size, and the second allocation uses that size.
  DWORD size = 50;
  local_res_t buffer(win32::LocalAlloc(win32::LPTR, size));
  if (!buffer) service_process_exception::raise("unable to allocate memory because of %s", last_error_text().c_str());
  if (win32::GetTokenInformation(token, win32::TokenGroups, buffer.get(), size, &size)) return buffer;
  if (win32::get_last_error() == win32::ERROR_INSUFFICIENT_BUFFER_CODE) {
    buffer.reset(win32::LocalAlloc(win32::LPTR, size));
    if (!buffer) service_process_exception::raise("unable to allocate memory because of %s", last_error_text().c_str());
    if (win32::GetTokenInformation(token, win32::TokenGroups, buffer.get(), size, &size)) return buffer;
  }
  // Reached for any error other than a too-small buffer, and when the second call also fails.
  service_process_exception::raise("unable to get token information because of %s", last_error_text().c_str());
}

}  // namespace

// Returns the argument unchanged when it is non-empty and holds no space, tab or double quote,
// unless always is set. An empty argument is always quoted so that it does not vanish from the
// line.
std::string quote_service_argument(const std::string& argument, bool always) {
  if (!always && !argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  // For the input a\"b, the backslash is only counted. The quote then emits 2*1+1 = 3 backslashes
  // and itself, which gives "a\\\"b".
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a double quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

// Only stores the flags. name keeps the given pointer, so that string must stay alive as long as
// the object does.
service_process_t::service_process_t(const char* service_name, bool protect_service, bool allow_configuration,
                                     bool accept_stop_control, bool allow_stop_control, bool accept_shutdown_control)
    : name(service_name),
      protect(protect_service),
      allow_config(allow_configuration),
      accept_stop(accept_stop_control),
      allow_stop(allow_stop_control),
      accept_shutdown(accept_shutdown_control) {}

service_process_t::~service_process_t() = default;

// Runs work and rethrows any exception unless ignore_errors is set. Because nested calls each wrap
// their own work, one failed step does not stop the caller's later steps when errors are ignored.
template <class F>
void service_process_t::quiet(F&& work) {
  try {
    work();
  } catch (...) {
    if (!ignore_errors) throw;
  }
}

// Key of the service under HKEY_LOCAL_MACHINE. For example, the name svc gives
// System\CurrentControlSet\services\svc.
std::string service_process_t::registry_path() const {
  return std::string("System\\CurrentControlSet\\services\\") + name;
}

// No controls are accepted while start is pending. In every other state, accept_shutdown and
// accept_stop choose the SHUTDOWN and STOP flags.
std::uint32_t service_process_t::accepted_controls(std::uint32_t state) const {
  if (state == win32::SERVICE_START_PENDING) return 0;
  return (accept_shutdown ? win32::SERVICE_ACCEPT_SHUTDOWN : 0) | (accept_stop ? win32::SERVICE_ACCEPT_STOP : 0);
}

// Decides from the process token: if the token's groups contain the well-known INTERACTIVE SID,
// the process belongs to a logged-on user and is not a service. Any failure along the way is
// logged and treated as not a service.
bool service_process_t::runned_as_nt_service() {
  try {
    utils::handle_res_t token;
    if (!win32::OpenProcessToken(win32::GetCurrentProcess(), win32::TOKEN_QUERY, token.out()))
      service_process_exception::raise("unable to open process token because of %s", last_error_text().c_str());
    const local_res_t groups = token_groups(token.get());
    utils::sid_res_t interactive;
    if (!win32::AllocateAndInitializeSid(&win32::SECURITY_NT_AUTHORITY, 1, win32::SECURITY_INTERACTIVE_RID, 0, 0, 0, 0,
                                         0, 0, 0, interactive.out()))
      service_process_exception::raise("cannot get NT AUTHORITY\\INTERACTIVE user sid because of %s",
                                       last_error_text().c_str());
    // TOKEN_GROUPS begins with the group count and is followed by the array. The count is copied
    // out with memcpy and the array is located with offsetof, instead of casting the buffer to the
    // struct.
    const auto* bytes = static_cast<const unsigned char*>(groups.get());
    DWORD count = 0;
    std::memcpy(&count, bytes, sizeof(count));
    const auto* entries =
        reinterpret_cast<const win32::SID_AND_ATTRIBUTES*>(bytes + offsetof(win32::TOKEN_GROUPS, Groups));
    for (DWORD i = 0; i < count; ++i)
      if (win32::EqualSid(entries[i].Sid, interactive.get())) return false;
    return true;
  } catch (const std::exception& e) {
    exceptions::impl::log(0, logging::SS_SVC,
                          "Unable to determine how I was runned, as service or as application because of %s", &e);
    return false;
  }
}

// Shutdown parameters are set in both modes, and a failure there only produces a warning. Without
// run_as_service, the service main runs on this thread with the process arguments. Otherwise the
// dispatcher call returns 0 when it finishes, and go returns 1 if the dispatcher could not start.
int service_process_t::go(service_main_t service_main, int argc, char** argv) {
  if (!win32::SetProcessShutdownParameters(0x3FF, win32::SHUTDOWN_NORETRY))
    log_line(logging::msgclass::WARNING, "Unable to set shutdown parameters because of %s", last_error_text().c_str());
  if (!run_as_service) {
    service_main(static_cast<std::uint32_t>(argc), argv);
    return 0;
  }
  // The table binds name to service_main and ends with the null entry that the dispatcher
  // requires.
  const win32::SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(name), service_main}, {nullptr, nullptr}};
  if (win32::StartServiceCtrlDispatcherA(table)) {
    log_line(logging::msgclass::TRACE3, "StartServiceCtrlDispatcher successfully finished");
    return 0;
  }
  log_line(logging::msgclass::CRIT, "Unable to start service [%s] control dispatcher because of %s", name,
           last_error_text().c_str());
  return 1;
}

// Stores the handler, registers it under name and resets the status fields for an own-process
// service. Until this runs, status_handle is null and status reports are dropped.
void service_process_t::register_handler(handler_t control_handler) {
  handler = control_handler;
  status_handle = win32::RegisterServiceCtrlHandlerA(name, control_handler);
  if (status_handle == nullptr)
    service_process_exception::raise("unable to register service [%s] handler because of %s", name,
                                     last_error_text().c_str());
  status.dwServiceType = win32::SERVICE_WIN32_OWN_PROCESS;
  status.dwWin32ExitCode = 0;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = 0;
  // Default wait hint in milliseconds. report_status raises it to 120000 for STOP_PENDING, and it
  // stays at that value until register_handler runs again.
  status.dwWaitHint = 3000;
}

// Returns false when no handle is registered; otherwise returns whether SetServiceStatus
// succeeded. The accepted controls are recomputed for every state.
bool service_process_t::report_status(std::uint32_t state) {
  if (status_handle == nullptr) return false;
  status.dwControlsAccepted = accepted_controls(state);
  status.dwCurrentState = state;
  if (state == win32::SERVICE_STOP_PENDING) status.dwWaitHint = 120000;
  return win32::SetServiceStatus(status_handle, &status) != 0;
}

// The exit codes are stored before the handle check, so status holds them even when nothing can be
// reported. With a handle, it reports STOPPED directly.
void service_process_t::abort() {
  status.dwWin32ExitCode = win32::ERROR_SERVICE_SPECIFIC_ERROR_CODE;
  status.dwServiceSpecificExitCode = 0xDEADBEEF;
  if (status_handle == nullptr) return;
  status.dwControlsAccepted = accepted_controls(win32::SERVICE_STOPPED);
  status.dwCurrentState = win32::SERVICE_STOPPED;
  win32::SetServiceStatus(status_handle, &status);
}

void service_process_t::install(const char* display_name, const char* description, const char* image_path,
                                const char* dependencies, bool auto_start, const char* account, const char* password,
                                bool unused) {
  // Runs inside quiet, so errors from install_nt are rethrown or dropped according to
  // ignore_errors.
  quiet([&] {
    install_nt(display_name, description, image_path, dependencies, auto_start, account, password, unused);
  });
}

// Builds the image path from a null-terminated list. Without list_holds_program, this executable's
// path comes first and is always quoted; with it, the first item is the program and is always
// quoted. Every other item is quoted only when needed. For example, C:\svc.exe with -x and a b
// gives "C:\svc.exe" -x "a b".
void service_process_t::install(const char* display_name, const char* description, const char** arguments,
                                const char* dependencies, bool auto_start, const char* account, const char* password,
                                bool list_holds_program) {
  quiet([&] {
    std::string line;
    if (!list_holds_program) {
      std::vector<char> path(k_module_buffer, '\0');
      // The last error is cleared first because a truncated path can still return a non-zero
      // length while setting ERROR_INSUFFICIENT_BUFFER.
      win32::set_last_error(0);
      const DWORD length = win32::GetModuleFileNameA(nullptr, path.data(), k_module_buffer);
      if (length == 0 || win32::get_last_error() == win32::ERROR_INSUFFICIENT_BUFFER_CODE)
        service_process_exception::raise("unable to get module file name because of %s", last_error_text().c_str());
      line = quote_service_argument(std::string(path.data(), length), true);
    }
    // A null arguments pointer contributes no items. The list ends at its first null entry.
    for (std::size_t i = 0; arguments != nullptr && arguments[i] != nullptr; ++i) {
      if (!line.empty()) line.push_back(' ');
      line += quote_service_argument(arguments[i], list_holds_program && i == 0);
    }
    install(display_name, description, line.c_str(), dependencies, auto_start, account, password, false);
  });
}

// Creates the service through the manager only when its registry key does not exist yet. It then
// writes the key values in every case, so installing again rewrites the type, start mode, image
// path, display name, account and description of an existing service. Dependencies and password
// reach only CreateServiceA.
void service_process_t::install_nt(const char* display_name, const char* description, const char* image_path,
                                   const char* dependencies, bool auto_start, const char* account,
                                   const char* password, bool) {
  quiet([&] {
    // A null display name, description or image path is treated as a programming error and raises
    // BUG_exception.
    if (display_name == nullptr || description == nullptr || image_path == nullptr)
      exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                 "display name, description and image path are given");
    const std::string path = registry_path();
    if (!key_t::is_key_exists(win32::HKEY_LOCAL_MACHINE, path.c_str(), 0)) {
      sc_handle_res_t manager = scm::open_scm();
      sc_handle_res_t service(win32::CreateServiceA(
          manager.get(), name, display_name, win32::SERVICE_ALL_ACCESS, win32::SERVICE_WIN32_OWN_PROCESS,
          auto_start ? win32::SERVICE_AUTO_START : win32::SERVICE_DEMAND_START, win32::SERVICE_ERROR_NORMAL, image_path,
          nullptr, nullptr, dependencies, account, password));
      if (!service)
        service_process_exception::raise("unable to create service [%s] because of %s", name, last_error_text().c_str());
      // With protect set, deny entries are added for the rights that allow_stop or allow_config
      // leave out. This happens only when the service is created here.
      if (protect) {
        if (!allow_stop) scm::change_deny_service_security(service.get(), name, scm::guarded_right, true);
        if (!allow_config) scm::change_deny_service_security(service.get(), name, win32::SERVICE_CHANGE_CONFIG, true);
      }
    }
    key_t key;
    key.open(win32::HKEY_LOCAL_MACHINE, path.c_str(), win32::KEY_READ | win32::KEY_CREATE_SUB_KEY | win32::KEY_SET_VALUE);
    // Type 16 and ErrorControl 1 are the registry values of SERVICE_WIN32_OWN_PROCESS and
    // SERVICE_ERROR_NORMAL. Start is 2 for automatic and 3 for on demand, matching the start type
    // passed to CreateServiceA.
    key.set_dword_value("Type", 16);
    key.set_dword_value("Start", auto_start ? 2 : 3);
    key.set_dword_value("ErrorControl", 1);
    key.set_string_value<char>("ImagePath", image_path, win32::REG_EXPAND_SZ);
    key.set_string_value<char>("DisplayName", display_name, win32::REG_SZ);
    // With no account, LocalSystem is written, which is also what CreateServiceA assumes for a
    // null account.
    key.set_string_value<char>("ObjectName", account != nullptr ? account : "LocalSystem", win32::REG_SZ);
    key.set_string_value<char>("Description", description, win32::REG_SZ);
  });
}

void service_process_t::remove() {
  quiet([&] { remove_nt(); });
}

// If open_service, called with its flag false, returns no handle, nothing is removed. Otherwise
// the service is stopped through scm::stop with kill_control and a limit of 60, and then deleted.
void service_process_t::remove_nt() {
  quiet([&] {
    sc_handle_res_t manager = scm::open_scm();
    sc_handle_res_t service = scm::open_service(manager.get(), name, false);
    if (!service) return;
    scm::stop(service.get(), name, kill_control, true, 60);
    if (!win32::DeleteService(service.get()))
      service_process_exception::raise("unable to remove service [%s] because of %s", name, last_error_text().c_str());
  });
}

// Returns true when the service must be created: either its registry key is missing, or the key
// exists but the manager knows no such service. Returns false when the service opens. Any other
// open failure raises.
bool service_process_t::recreate_service() {
  if (!key_t::is_key_exists(win32::HKEY_LOCAL_MACHINE, registry_path().c_str(), 0)) {
    log_line(logging::msgclass::TRACE3, "Reg key \"%s\" doesn't exist", name);
    return true;
  }
  sc_handle_res_t manager = scm::open_scm();
  sc_handle_res_t service(win32::OpenServiceA(manager.get(), name, win32::SERVICE_ALL_ACCESS));
  if (service) {
    log_line(logging::msgclass::TRACE3, "Service \"%s\" already exist", name);
    return false;
  }
  if (win32::get_last_error() == win32::ERROR_SERVICE_DOES_NOT_EXIST_CODE) {
    log_line(logging::msgclass::TRACE3, "Service %s does not exist, but reg_key is present. (%lu)", name,
             static_cast<unsigned long>(win32::ERROR_SERVICE_DOES_NOT_EXIST_CODE));
    return true;
  }
  service_process_exception::raise("unable to get service [%s] because of %s", name, last_error_text().c_str());
}

// Deletes the whole key tree. A key that does not exist is not an error.
void service_process_t::drop_orphan_key() {
  const std::string path = registry_path();
  if (key_t::is_key_exists(win32::HKEY_LOCAL_MACHINE, path.c_str(), 0))
    key_t::delete_tree(win32::HKEY_LOCAL_MACHINE, path.c_str(), 0);
}

// Reads the configured binary path. The buffer is a vector of 64-bit words so that the structure
// placed in it is suitably aligned, while every size passed to the query is in bytes.
void service_process_t::get_cmdline(std::string& command_line) {
  sc_handle_res_t manager = scm::open_scm();
  sc_handle_res_t service = scm::open_service(manager.get(), name, true);
  std::vector<std::uint64_t> buffer(k_config_buffer / sizeof(std::uint64_t));
  DWORD needed = 0;
  auto query = [&] {
    return win32::QueryServiceConfigA(service.get(), reinterpret_cast<win32::QUERY_SERVICE_CONFIGA*>(buffer.data()),
                                      static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed);
  };
  bool ok = query();
  if (!ok && win32::get_last_error() == win32::ERROR_INSUFFICIENT_BUFFER_CODE) {
    // needed is in bytes, and dividing by 8 then adding one word rounds up. For example, a need of
    // 8200 bytes gives 1026 words, which is 8208 bytes.
    buffer.resize(needed / sizeof(std::uint64_t) + 1);
    ok = query();
  }
  if (!ok)
    service_process_exception::raise("unable to get service [%s] configuration because of %s", name,
                                     last_error_text().c_str());
  // The path string lives inside buffer, so it is copied into command_line before buffer is freed.
  command_line = reinterpret_cast<const win32::QUERY_SERVICE_CONFIGA*>(buffer.data())->lpBinaryPathName;
}

// Also sets recovery actions: restart after 2000 ms on the first two failures, then take no
// action, with the failure count reset after 120 seconds. A failure there is only logged. Returns
// the result of setting the description, or 0 if an exception escapes.
int service_process_t::change_service_description(win32::SC_HANDLE service, const char* description) {
  try {
    win32::SC_ACTION actions[3] = {
        {win32::SC_ACTION_RESTART, 2000}, {win32::SC_ACTION_RESTART, 2000}, {win32::SC_ACTION_NONE, 2000}};
    win32::SERVICE_FAILURE_ACTIONSA failure{120, nullptr, nullptr, 3, actions};
    if (!win32::ChangeServiceConfig2A(service, win32::SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
      log_line(logging::msgclass::ERROR, "Unable to set recovery mode for service because of %s",
               last_error_text().c_str());
    // A null description becomes an empty string. text.data() supplies the writable buffer that
    // the non-const description field takes.
    std::string text = description != nullptr ? description : "";
    win32::SERVICE_DESCRIPTIONA info{text.data()};
    return win32::ChangeServiceConfig2A(service, win32::SERVICE_CONFIG_DESCRIPTION, &info);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, logging::SS_SVC, "Unable to change service description because of %s", &e);
    return 0;
  }
}

// Opens the service, starts it through scm::start, and then waits through scm::wait_start with the
// same timeout.
void service_process_t::start(unsigned timeout) {
  quiet([&] {
    sc_handle_res_t manager = scm::open_scm();
    sc_handle_res_t service = scm::open_service(manager.get(), name, true);
    scm::start(manager.get(), service, name, allow_stop);
    scm::wait_start(service.get(), name, timeout);
  });
}

void service_process_t::stop(unsigned timeout) {
  quiet([&] { scm::stop(name, win32::SERVICE_CONTROL_STOP, true, timeout); });
}

// stop and start each run their own quiet, so with ignore_errors set a failed stop still lets
// start run.
void service_process_t::restart(unsigned timeout) {
  quiet([&] {
    stop(timeout);
    start(timeout);
  });
}

void service_process_t::kill(unsigned timeout) {
  quiet([&] { scm::stop(name, kill_control, true, timeout); });
}

void service_process_t::wait_stop(unsigned timeout) {
  quiet([&] { scm::wait_stop(name, timeout); });
}

// Passes control through scm::stop with its flag false and a zero timeout, whereas stop and kill
// pass true and their timeout.
void service_process_t::send_async_command(std::uint32_t control) {
  quiet([&] { scm::stop(name, control, false, 0); });
}

}  // namespace runtime
