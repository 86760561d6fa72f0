/*
 * Runs child programs with posix_spawnp from a single Windows-style command line and hands back
 * opaque void* handles that point at heap handle_t records. start either blocks until the child
 * ends or returns the handle; wait, exit_code and close then use waitpid through poll_child, which
 * records the end in the handle. A handle closed while its child still runs leaves the pid on an
 * orphan list, which is reaped without blocking on later starts and closes.
 */
#include "runtime/system/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "runtime/logging/log.h"
#include "unicode/unicode.h"
#include "win32/last_error.h"

extern char** environ;

namespace runtime::process {
namespace {

// What a process handle points at.
struct handle_t {
  pid_t pid;
  bool ended = false;
  // Holds the all-ones code until poll_child sees the child end; exit_code_of also yields it for a
  // status that is neither an exit nor a signal.
  unsigned long code = 0xFFFFFFFFul;
};

// A normal exit gives its status; a signal gives 128 plus the signal number, e.g. SIGKILL (9)
// becomes 137, as shells report it.
unsigned long exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<unsigned long>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128ul + static_cast<unsigned long>(WTERMSIG(status));
  return 0xFFFFFFFFul;
}

// Children whose handle was closed while they still ran; collected without blocking
// whenever a process is started or a handle closed.
std::mutex g_orphans_lock;
std::vector<pid_t> g_orphans;

void collect_orphans() {
  std::lock_guard<std::mutex> guard(g_orphans_lock);
  std::erase_if(g_orphans, [](pid_t pid) {
    int status = 0;
    // A pid leaves the list once reaped or once waitpid fails with anything but EINTR (e.g. it is
    // no longer our child); an interrupted call keeps it for the next pass.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
  });
}

// One waitpid call; records the end in the handle. 1 ended, 0 still running, -1 failed.
int poll_child(handle_t& h, bool block) {
  if (h.ended) return 1;
  int status = 0;
  pid_t r;
  do {
    // Retries only on EINTR. Once ended, the handle answers from its cached code, because a reaped
    // pid cannot be waited for again.
    r = ::waitpid(h.pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  if (r < 0) return -1;
  h.ended = true;
  h.code = exit_code_of(status);
  return 1;
}

void set_errors(int err) {
  errno = err;
  win32::set_last_error(win32::from_errno(err));
}

bool spawn(const std::string& command_line, pid_t& pid) {
  const std::vector<std::string> args = split_command_line(command_line);
  if (args.empty()) {
    set_errors(ENOENT);
    return false;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Only the standard descriptors reach the child, whatever the caller forgot to mark.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with no blocked signals and with the listed signals reset to their default
  // actions, whatever this process blocks or handles.
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawnp searches PATH for argv[0]. It returns an errno value rather than setting errno,
  // which set_errors copies into both errno and the Windows-style last error.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    set_errors(rc);
    return false;
  }
  return true;
}

bool start(const std::string& program, const std::string& arguments, unsigned long* number, void** process) {
  if (const unsigned code = logging::is_logged(logging::SS_CORE, logging::msgclass::TRACE3); code != 0) {
    logging::log(0, code, "Executing \"%s%s%s\" %ssynchronously", program.c_str(), arguments.empty() ? "" : " ",
                 arguments.c_str(), process != nullptr ? "a" : "");
  }
  collect_orphans();
  std::string line;
  line.reserve(program.size() + arguments.size() + 4);
  line += program;
  if (!arguments.empty()) {
    line += ' ';
    line += arguments;
  }
  pid_t pid = 0;
  if (!spawn(line, pid)) return false;

  // In the asynchronous case number receives the pid; in the blocking case it receives the exit
  // code, and false is returned if waiting failed.
  auto* h = new handle_t{pid};
  if (process != nullptr) {
    *process = h;
    if (number != nullptr) *number = static_cast<unsigned long>(pid);
    return true;
  }
  const bool ended = poll_child(*h, true) == 1;
  if (ended && number != nullptr) *number = h->code;
  close(h);
  return ended;
}

}  // namespace

// INFINITE blocks in waitpid. Otherwise the child is polled with sleeps that start at 0.5 ms and
// double up to a 50 ms cap (0.5, 1, 2, ... 32, 50, 50 ...), each cut short to the time left before
// the deadline.
unsigned long wait(void* process, unsigned long milliseconds) {
  if (process == nullptr) return WAIT_FAILED;
  auto& h = *static_cast<handle_t*>(process);
  if (milliseconds == INFINITE) return poll_child(h, true) == 1 ? WAIT_OBJECT_0 : WAIT_FAILED;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    const int r = poll_child(h, false);
    if (r == 1) return WAIT_OBJECT_0;
    if (r < 0) return WAIT_FAILED;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(50000));
  }
}

bool exit_code(void* process, unsigned long* code) {
  if (process == nullptr) return false;
  auto& h = *static_cast<handle_t*>(process);
  if (poll_child(h, false) != 1) return false;
  if (code != nullptr) *code = h.code;
  return true;
}

unsigned long id(void* process) {
  return process == nullptr ? 0 : static_cast<unsigned long>(static_cast<handle_t*>(process)->pid);
}

// A child that is still running goes onto the orphan list before its handle is freed, so it is
// reaped later rather than left as a zombie.
void close(void* process) {
  if (process == nullptr) return;
  auto* h = static_cast<handle_t*>(process);
  if (poll_child(*h, false) == 0) {
    std::lock_guard<std::mutex> guard(g_orphans_lock);
    g_orphans.push_back(h->pid);
  }
  delete h;
  collect_orphans();
}

// Splits on spaces and tabs outside quotes. For example, "a b" c\"d x\\"y z" gives [a b], [c"d]
// and [x\y z]. A quoted empty string yields an empty argument.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        // 2n backslashes before a quote give n backslashes and leave the quote to toggle quoting;
        // 2n+1 give n backslashes and a literal quote. Backslashes that are not before a quote are
        // kept as they are.
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (c == '"') {
        // Inside quotes, a doubled quote is one literal quote and keeps the argument quoted.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace runtime::process

// Wide arguments are converted to the local encoding before they reach start; null pointers count
// as empty strings.
template <class C>
bool start_process(const C* program, const C* arguments, unsigned long /*creation_flags*/, unsigned long* number,
                   void** process) {
  if constexpr (std::is_same_v<C, char>) {
    return runtime::process::start(program != nullptr ? program : "", arguments != nullptr ? arguments : "", number,
                                   process);
  } else {
    return runtime::process::start(unicode::unicode_2_local(program != nullptr ? program : L""),
                                   unicode::unicode_2_local(arguments != nullptr ? arguments : L""), number,
                                   process);
  }
}

template bool start_process<char>(const char*, const char*, unsigned long, unsigned long*, void**);
template bool start_process<wchar_t>(const wchar_t*, const wchar_t*, unsigned long, unsigned long*, void**);
