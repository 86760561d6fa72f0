/*
 * Starts programs and reports start failures on standard error. execute starts a process with the
 * default error mode, optionally waits for it, and closes the handle of each process it started.
 * restart_process_as_admin never elevates: it sets the not-supported errors, builds a message
 * naming the executable, its parameters and the error text, and prints it through show_error.
 */
#include "runtime/process/execute.h"

#include <cerrno>
#include <cstdio>

#include "platform/executable.h"
#include "runtime/process/locations.h"
#include "runtime/system/process.h"
#include "runtime/text/format.h"
#include "win32/last_error.h"

namespace {

// The message box of a console program: the caption and the text on standard error.
void show_error(const char* caption, const std::string& text) {
  // Drops each carriage return that comes just before a line feed, so "A\r\nB" is printed as
  // "A\nB"; a lone '\r' is kept.
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    shown.push_back(text[i]);
  }
  std::fprintf(stderr, "%s\n%s\n", caption, shown.c_str());
  std::fflush(stderr);
}

}  // namespace

// Returns -1 when the start fails. Without waiting it returns the new process id. When waiting, it
// returns the exit code, or -1 if the wait or the exit-code query fails.
int execute(const char* program, const char* arguments, bool wait) {
  namespace process = runtime::process;
  unsigned long id = 0;
  void* handle = nullptr;
  if (!start_process<char>(program, arguments, process::CREATE_DEFAULT_ERROR_MODE, &id, &handle)) return -1;
  int result = static_cast<int>(id);
  if (wait) {
    unsigned long code = 0;
    result = process::wait(handle, process::INFINITE) == process::WAIT_OBJECT_0 && process::exit_code(handle, &code)
                 ? static_cast<int>(code)
                 : -1;
  }
  process::close(handle);
  return result;
}

// Always returns false. The second parameter is ignored. errno and the last error are both set
// before the saver and the message are made, so the error text describes the not-supported
// request.
bool restart_process_as_admin(const char* parameters, int*) {
  // The shell has no elevation verb here, so it refuses as it does for an unsupported request.
  errno = ENOTSUP;
  win32::set_last_error(win32::ERROR_NOT_SUPPORTED_CODE);
  const runtime::error_saver_t saver;
  // The message holds the executable name followed by the given parameters, or the current command
  // line when parameters is null.
  const std::string text = "Unable to start process\r\n\r\n" + runtime::my_exe_name<char>() + " " +
                           (parameters != nullptr ? std::string(parameters) : runtime::platform_impl::command_line()) + "\r\n\r\n" +
                           get_win_error(saver);
  show_error("Kestrel Fleetwatch Version 12.00.11.202103310", text);
  return false;
}
