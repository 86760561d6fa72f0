// The program's entry and start-up: locale, logging, command line, configuration, log file,
// parameter log, console handler; then the run driver, whose outcome becomes the exit code.
// Everything printed goes to standard output.
#pragma once

#include <string>

#include "runtime/text/format.h"

namespace loader {

// Exit codes of the process besides those mapped from result codes (exit_code).
inline constexpr int exit_success = 0;
inline constexpr int exit_startup_failed = 1;
inline constexpr int exit_interrupted = 2;
inline constexpr int exit_failure = 4;

// The whole program: start-up, dispatch to the run driver, the exit code.
int entry(int argc, const char* const* argv);

// printf to standard output; no line break is added.
void print(const char* format, ...) KST_PRINTF(1, 2);
// Logs "Failure: <message>" (ERROR, "Config") and prints the message and then `second`, each
// followed by a line break, each only when not null. Returns `code`.
int print_failure(int code, const char* message, const char* second);

// A log file (or standard error for "-"). A failure is printed and logging stays off.
void create_log_file(const std::string& path, const std::string& verbosity, const std::string& rotation);
// "Command line: <command_line>" (options_t::command_line) and one "Parameter <name> set to
// '<value>'" per setting (INFO, "Config"); passwords and the private key path are never among
// them.
void log_parameters(const std::string& command_line);
bool change_directory(const std::string& path);

// Result code of a product update -> exit code: below 100 gives 0; 103 8, 105 5, 106 9,
// 107 7, 108 2, 110 6; every other code 4.
int exit_code(int result);

}  // namespace loader
