// Running the kstvmx program: found beside the executable (or in the directory the caller
// names), started with an argument vector and read through a pipe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/executable.h"
#include "runtime/path/path.h"
#include "runtime/platform/platform.h"
#include "runtime/text/format.h"
#include "win32/last_error.h"

extern char** environ;

namespace runtime {

namespace {

const char k_program[] = "kstvmx";

// Where the program lies: the given directory, else the executable's; a relative directory
// counts from the executable's directory.
std::string program_path(const char* dir) {
  const std::string home = platform_impl::executable_directory();
  std::string path = dir != nullptr && *dir != '\0' ? dir : home;
  path::rotate_slashes_real(lstr_t(path));
  if (!path.empty() && path[0] != '/') path = home.empty() ? std::string() : home + "/" + path;
  if (path.empty()) return path;
  if (path.back() != '/') path += '/';
  return path + k_program;
}

// Waits for the child's end.
void collect(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The child runs on its own: it is collected whenever it ends, so that it never lingers. Without
// a thread to wait for it, the caller waits.
void collect_later(pid_t pid) {
  if (waitpid(pid, nullptr, WNOHANG) != 0) return;
  try {
    std::thread([pid] { collect(pid); }).detach();
  } catch (const std::system_error&) {
    collect(pid);
  }
}

// Starts the program with its standard output on `out`; standard input and error are the
// null device. 0 or an error number.
int start(const std::string& path, int out, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

void kstvmx(std::string& first, std::string& second, const char* dir) {
  const std::string path = program_path(dir);
  auto fail = [&](const char* step, int error) {
    win32::set_last_error(win32::from_errno(error));
    const error_saver_t saver;
    first += "unable to execute \"" + path + "\" because of unable to " + step + " because of " + get_win_error(saver);
    second = first;
  };

  if (path.empty() || access(path.c_str(), F_OK) != 0) return fail("find file", path.empty() ? ENOENT : errno);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail("create pipe", errno);
  pid_t pid = 0;
  const int rc = start(path, fds[1], pid);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail("create process", rc);
  }

  std::string* current = &first;
  for (unsigned char c;;) {
    const ssize_t n = read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == 0xFF) break;
    if (c == '\r') continue;
    if (c == '\n') {
      if (current == &second) break;
      current = &second;
      continue;
    }
    *current += static_cast<char>(c);
  }
  close(fds[0]);
  collect_later(pid);
}

}  // namespace runtime
