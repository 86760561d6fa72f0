// Running a program as a service and managing its own service entry: install and remove
// (service manager entry and registry key), protection against interactive users, the
// service control dispatcher, the control handler and status reports, and start, stop,
// restart and kill from outside.
//
// The operations marked quiet rethrow what they catch unless `ignore_errors` is set. Failures
// of system calls throw exceptions_namespace::service_process_exception; the registry steps
// throw the regkey kinds and the deny rules BUG_exception.
#pragma once

#include <cstdint>
#include <string>

#include "win32/scm.h"

namespace runtime {

class service_process_t {
 public:
  using service_main_t = void (*)(std::uint32_t argc, char** argv);
  using handler_t = void (*)(std::uint32_t control);

  // The control code that kill and remove send.
  static constexpr std::uint32_t kill_control = 129;

  bool run_as_service = false;
  const char* name;  // the caller's string; it must outlive the object
  bool protect;
  bool allow_config;
  bool accept_stop;
  bool allow_stop;
  bool accept_shutdown;
  handler_t handler = nullptr;
  ::win32::SERVICE_STATUS status{};
  ::win32::SERVICE_STATUS_HANDLE status_handle = nullptr;
  bool ignore_errors = false;

  service_process_t(const char* name, bool protect, bool allow_config, bool accept_stop, bool allow_stop,
                    bool accept_shutdown);
  service_process_t(const service_process_t&) = delete;
  service_process_t& operator=(const service_process_t&) = delete;
  ~service_process_t();

  // True when no group of the process token is NT AUTHORITY\INTERACTIVE; false on any failure.
  static bool runned_as_nt_service();
  // Runs `service_main` directly (run_as_service false) or through the service control
  // dispatcher; 0, or 1 when the dispatcher cannot be started.
  int go(service_main_t service_main, int argc, char** argv);
  void register_handler(handler_t handler);
  // False without a status handle; otherwise whether the status was sent.
  bool report_status(std::uint32_t state);
  // Reports a stop with the service-specific error 0xDEADBEEF.
  void abort();

  // Quiet. The image path is stored as given.
  void install(const char* display_name, const char* description, const char* image_path, const char* dependencies,
               bool auto_start, const char* account, const char* password, bool unused);
  // Quiet. Builds the image path from a null-terminated argument list: this program's path
  // first unless the list holds the program; each part quoted as the command-line rules need.
  void install(const char* display_name, const char* description, const char** arguments, const char* dependencies,
               bool auto_start, const char* account, const char* password, bool list_holds_program);
  // Quiet. Creates the service entry when its registry key is missing and writes the values.
  void install_nt(const char* display_name, const char* description, const char* image_path,
                  const char* dependencies, bool auto_start, const char* account, const char* password, bool unused);
  void remove();
  void remove_nt();
  bool recreate_service();
  void drop_orphan_key();
  void get_cmdline(std::string& command_line);
  // Sets the failure actions (restart, restart, none) and the description; nonzero on success.
  static int change_service_description(::win32::SC_HANDLE service, const char* description);

  void start(unsigned timeout);
  void stop(unsigned timeout);
  void restart(unsigned timeout);
  void kill(unsigned timeout);
  void wait_stop(unsigned timeout);
  void send_async_command(std::uint32_t control);

 private:
  template <class F>
  void quiet(F&& work);
  std::string registry_path() const;
  std::uint32_t accepted_controls(std::uint32_t state) const;
};

// One argument as the command-line rules of the service manager read it back: bare when it
// holds no blank, tab or double quote and is not empty; otherwise in double quotes with each
// double quote and the backslashes before it (or before the closing quote) escaped.
std::string quote_service_argument(const std::string& argument, bool always);

}  // namespace runtime
