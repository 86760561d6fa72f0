/*
 * Runs the loader process. `entry` sets up signals, locale and logging, and parses the switches.
 * It then layers the XML config and the command line, in that order, into `config`, opens the log,
 * logs the parameters, installs the console handler and prepares the directories. Any failure up
 * to that point prints a message and returns `exit_startup_failed`. `dispatch` then runs one of
 * four drivers, chosen by mode and `show_products`. An exception inside a driver is logged and
 * gives `exit_failure`. `exit_code` maps repository result codes to process exit codes.
 */
#include "loader/startup.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <optional>

#include "loader/config.h"
#include "loader/converters.h"
#include "loader/directories.h"
#include "loader/drivers.h"
#include "loader/interrupt.h"
#include "loader/options.h"
#include "loader/subsystems.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/logging/logger.h"
#include "runtime/process/locale.h"
#include "server/repository/errors/result_codes.h"

namespace loader {

namespace {

using runtime::logging::msgclass::ERROR;
using runtime::logging::msgclass::INFO;

// Lets a waiting console handler go when the run is left, whichever way.
struct finish_guard_t {
  finish_guard_t() = default;
  finish_guard_t(const finish_guard_t&) = delete;
  finish_guard_t& operator=(const finish_guard_t&) = delete;
  // Calls `run_finished` on every way out of the block, including an exception thrown by the
  // driver.
  ~finish_guard_t() { run_finished(); }
};

int run_driver() {
  // Mirror mode uses the mirror drivers, and any other mode uses the repository drivers.
  if (config.mode == mode_mirror) return config.show_products ? list_mirror_products() : download_mirror();
  return config.show_products ? list_repository_products() : download_repository();
}

int dispatch() {
  try {
    // The guard sits inside the `try`, so `run_finished` has already run when a handler below logs
    // the failure.
    const finish_guard_t guard;
    return run_driver();
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Failure occured: %s", &e);
  } catch (...) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Failure occured: %s", nullptr);
  }
  return exit_failure;
}

}  // namespace

void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

// The message is logged under `SS_CONFIG` errors, when enabled, and printed. `second` (the help
// text, for example) is printed after it. Returning `code` lets callers return this call directly.
int print_failure(int code, const char* message, const char* second) {
  if (message != nullptr) {
    if (const unsigned log_code = runtime::logging::is_logged(SS_CONFIG, ERROR))
      runtime::logging::log(log_code, "Failure: %s", message);
    print("%s\n", message);
  }
  if (second != nullptr) print("%s\n", second);
  return code;
}

void create_log_file(const std::string& path, const std::string& verbosity, const std::string& rotation) {
  try {
    runtime::logging::create::file(verbosity.c_str(), path.c_str(), rotation.c_str(), nullptr);
  } catch (const std::exception& e) {
    // A log that cannot be created is not fatal; the run continues without a log file.
    print("Failed to create log `%s`: %s\nLogging will be disabled\n", path.c_str(), exceptions::impl::what(e).c_str());
  }
}

// No password and no private-key path are logged, only user names and public settings.
void log_parameters(int argc, const char* const* argv) {
  const unsigned code = runtime::logging::is_logged(SS_CONFIG, INFO);
  if (code == 0) return;
  runtime::logging::log(code, "Command line: %s", command_line_text(argc, argv).c_str());
  const auto parameter = [code](const char* name, const std::string& value) {
    runtime::logging::log(code, "Parameter %s set to '%s'", name, value.c_str());
  };
  const config_t& c = config;
  parameter("mode", mode_text(c.mode));
  parameter("path", c.download_path);
  parameter("archive", bool_text(c.archive));
  parameter("update:proto", proto_text(c.proto));
  parameter("update:url", c.update_url);
  parameter("update:version", c.update_version);
  parameter("update:cdn", bool_text(c.cdn));
  parameter("update:auth:user", c.auth_user);
  for (const std::string& server : c.servers) parameter("update:server", server);
  parameter("update:ssl:cert-mode", cert_mode_text(c.cert_mode));
  parameter("update:ssl:cert-file", c.cert_file);
  parameter("update:ssl:cert-revoked", c.cert_revoked);
  parameter("update:ssh:auth-mode", ssh_mode_text(c.ssh_mode));
  parameter("update:ssh:pubkey", c.ssh_pubkey);
  parameter("update:proxy:host", c.proxy_host);
  parameter("update:proxy:port", std::to_string(c.proxy_port));
  parameter("update:proxy:user", c.proxy_user);
  for (const auto& [name, update] : c.products)
    parameter("product", name + " (update: " + bool_text(update) + ")");
  parameter("log:path", c.log_path);
  parameter("log:verbosity", c.verbosity);
  parameter("log:rotate", c.rotation);
}

bool change_directory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

// For example, `rc_communication` gives 5, any success code gives `exit_success`, and unlisted
// codes give `exit_failure`.
int exit_code(int result) {
  namespace repo = server::repository;
  if (repo::is_success_rc(result)) return exit_success;
  switch (result) {
    case repo::rc_io_error: return 8;
    case repo::rc_communication: return 5;
    case repo::rc_not_on_upn: return 9;
    case repo::rc_invalid_product: return 7;
    case repo::rc_interrupted: return exit_interrupted;
    case repo::rc_certificate: return 6;
    default: return exit_failure;
  }
}

int entry(int argc, const char* const* argv) {
  std::string help;
  // Held until the run has ended: its work directory and the lock of its destination.
  std::optional<run_directories_t> directories;
  try {
    prepare_signals();
    runtime::locale::setup();
    runtime::logging::drop_all_loggers();
    runtime::logging::last_repeat_avail(false);
    runtime::logging::set_level(runtime::logging::SS_ALL, runtime::logging::msgclass::DEBUG3);

    options_t options;
    options.parse(argc, argv, help);
    if (options.help) {
      print("%s\n", help.c_str());
      return exit_success;
    }
    // The working directory is changed before the config is loaded, so a relative config path is
    // resolved against the new directory.
    if (!options.cwd.empty() && !change_directory(options.cwd))
      return print_failure(exit_startup_failed, "Unable change working directory", nullptr);
    // The XML is loaded before `apply`, so switches given on the command line override its values.
    if (!options.config.empty()) config.load_xml(options.config);
    options.apply();
    if (!config.log_path.empty()) create_log_file(config.log_path, config.verbosity, config.rotation);
    log_parameters(argc, argv);
    if (!install_console_handler())
      return print_failure(exit_startup_failed, "Unable to install signal handlers", nullptr);
    directories.emplace(prepare_directories());
  } catch (const exceptions_namespace::destination_busy_exception::shell& e) {
    // A busy destination is reported without the help text; any other startup failure also prints
    // the help.
    return print_failure(exit_startup_failed, e.what(), nullptr);
  } catch (const std::exception& e) {
    return print_failure(exit_startup_failed, exceptions::impl::what(e).c_str(), help.c_str());
  }
  // Runs outside the `try` above, so a driver's failure is handled by `dispatch` and not reported
  // as a startup failure.
  return dispatch();
}

}  // namespace loader
