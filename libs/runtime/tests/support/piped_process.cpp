/*
 * Starts a program with pipes on its standard input and output, its standard error appended to a
 * log file, and tears it down in stages. The constructor spawns the child as the leader of a new
 * process group, so stop can signal the whole group through the negative pid. Stop closes the
 * test's pipe ends, sends SIGTERM, polls for the exit without reaping, sends SIGKILL, and only
 * then reaps the child and records its status, which later calls return again.
 */
#include "piped_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "child_process.h"

extern char** environ;

namespace kst_testing {

namespace {

// The message reads errno when it is built, so it must be created before any other call that could
// change errno.
std::runtime_error error(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

piped_process_t::piped_process_t(const std::vector<std::string>& argv, const std::string& log_path,
                                 const std::string& working_dir) {
  if (argv.empty()) throw std::runtime_error("piped_process_t: empty argument vector");
  const std::string program = find_program(argv[0]);
  if (program.empty()) throw std::runtime_error("piped_process_t: program not found: " + argv[0]);
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the spawn; posix_spawn takes a
  // non-const array, hence the casts.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The resolved path replaces argv[0], and the same path is the program posix_spawn runs.
  args[0] = const_cast<char*>(program.c_str());
  args.push_back(nullptr);

  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps every pipe end out of the child except the dup2 copies on 0 and 1, which do
  // not inherit the flag. So the child sees end of file once the test closes input.
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw error("pipe2");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const auto failure = error("pipe2");
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw failure;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Process group 0 makes the child the leader of a new group whose id is its own pid, which
  // kill(-pid_) relies on.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The parent has closed the child's ends, so only the child holds them, and reading output gives
  // end of file once every holder of the child's standard output has closed it.
  input_ = to_child[1];
  output_ = from_child[0];
  if (rc != 0) {
    pid_ = -1;
    close_fd(input_);
    close_fd(output_);
    // posix_spawn returns its error instead of setting errno; copying it lets error() name the
    // cause.
    errno = rc;
    throw error("posix_spawn " + program);
  }
  ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
  ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
}

piped_process_t::~piped_process_t() { stop(); }

void piped_process_t::close_input() { close_fd(input_); }

int piped_process_t::stop(std::chrono::milliseconds grace) {
  close_fd(input_);
  close_fd(output_);
  // A repeated call, or one after a failed start, returns the recorded status without sending
  // signals.
  if (pid_ <= 0) return status_;
  ::kill(-pid_, SIGTERM);
  // Watch without reaping: while the leader is a zombie its group id cannot be reused, so what
  // the group left behind can still be killed safely.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // Any failure other than an interrupted wait, such as ECHILD, ends the polling.
    if (rc != 0 && errno != EINTR) break;
    // With WNOHANG, a zero return with si_pid 0 means the child is still running.
    if (rc == 0 && info.si_pid != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the SIGKILL above, is recorded as -1.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return status_;
}

}  // namespace kst_testing
