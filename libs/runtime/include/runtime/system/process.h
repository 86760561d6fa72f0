// Starting other programs.
//
// start_process<C>(program, arguments, creation_flags, number, process) runs a program as a
// new process. The command line is the program, then one blank and the arguments when there
// are any; it is split into an argument vector by split_command_line below and the program
// is started with posix_spawnp (a name without "/" is looked up in PATH). No shell is ever
// involved. The child gets the caller's environment and current directory, inherits only the
// standard input, output and error descriptors, and starts with an empty signal mask and the
// default disposition of the console and pipe signals. Creation flags are accepted for
// compatibility and have no effect here.
//
// Without `process` the call waits for the child and stores its exit code through `number`:
// the code it exited with, or 128 plus the signal number when a signal ended it. With
// `process` it returns at once, stores a handle there and the process identifier through
// `number`; the caller waits on the handle and closes it with the functions of
// runtime::process. A program that cannot be started gives false and writes neither output.
#pragma once

#include <string>
#include <vector>

namespace runtime::process {

// Creation flags of the Win32 model; they have no effect here.
enum : unsigned long { CREATE_DEFAULT_ERROR_MODE = 0x04000000ul };

// The time-out of wait() that never ends, and wait()'s results.
enum : unsigned long { INFINITE = 0xFFFFFFFFul };
enum : unsigned long { WAIT_OBJECT_0 = 0, WAIT_TIMEOUT = 258, WAIT_FAILED = 0xFFFFFFFFul };

// Waits at most `milliseconds` for the process to end: WAIT_OBJECT_0 when it has ended,
// WAIT_TIMEOUT when it still runs, WAIT_FAILED for a null handle or when it cannot be
// waited for.
unsigned long wait(void* process, unsigned long milliseconds);
// The exit code of an ended process (as start_process stores it); false while it runs or
// when it cannot be read.
bool exit_code(void* process, unsigned long* code);
// The process identifier; 0 for a null handle.
unsigned long id(void* process);
// Releases the handle. A process that still runs goes on running; it is collected once it
// ends, so that it never lingers as a zombie for long.
void close(void* process);

// The fixed rule that turns a command line into an argument vector:
// - blanks and tabs separate arguments; runs of them count as one;
// - a double quote begins or ends a quoted part, in which blanks and tabs belong to the
//   argument; the quotes themselves are dropped, so "" alone is an empty argument;
//   inside a quoted part two double quotes give one literal double quote;
// - backslashes are literal unless a double quote follows them: then 2n backslashes give
//   n backslashes and the quote acts as above, 2n + 1 give n backslashes and a literal
//   double quote.
// The program name at the front follows the same rule.
std::vector<std::string> split_command_line(const std::string& line);

}  // namespace runtime::process

// Starts `program` with `arguments` (may be null or empty); see above. True when the process
// was started and, when waited for, the wait ended normally.
template <class C>
bool start_process(const C* program, const C* arguments, unsigned long creation_flags, unsigned long* number,
                   void** process);

extern template bool start_process<char>(const char*, const char*, unsigned long, unsigned long*, void**);
extern template bool start_process<wchar_t>(const wchar_t*, const wchar_t*, unsigned long, unsigned long*, void**);
