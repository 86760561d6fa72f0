// Runs a program with an argument vector and collects its standard output, for tests.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The caller's environment, copied after the extra entries when building the child's environment.
extern char** environ;

namespace test_support {

// The result of one run. `status` stays -1 when the pipe or spawn fails, or when the child ends by
// a signal.
struct run_result_t {
  int status = -1;  // exit code, or -1 when the program did not end normally
  std::string output;
};

// `environment` entries ("NAME=value") are added to the caller's environment.
inline run_result_t run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) {
  // In the child, standard output goes to the pipe's write end, and both original pipe descriptors
  // are closed so the child holds no extra copies.
  run_result_t result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra entries are placed ahead of the caller's own entries in the child's environment.
  std::vector<std::string> env_text(environment);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  // `posix_spawn` does not search `PATH`, so `argv[0]` must be a path to the program.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so `read` returns 0 once the child and its descendants have
  // closed standard output.
  close(fds[1]);
  if (rc == 0) {
    char buffer[4096];
    // Interrupted reads are retried. Any other read error stops collection, keeping whatever
    // output was already read.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) != 0;) {
      if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
  }
  close(fds[0]);
  if (rc != 0) return result;
  int status = 0;
  // Retries `waitpid` when it is interrupted, so the child is always reaped after a successful
  // spawn.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Splits text at each '\n'. A final line without a newline is kept, and a trailing newline adds no
// empty entry: "a\nb" gives {"a","b"}, and "a\n\n" gives {"a",""}.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace test_support
