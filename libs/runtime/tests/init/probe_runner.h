// Starts the load probe with a prepared environment (and nothing else in it) and collects
// what it prints.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct probe_result {
  int status = -1;
  std::string out;
  std::string err;

  // The text after "key=" on the line that starts with it, or "(missing)".
  std::string value(const std::string& key) const {
    const std::string prefix = key + "=";
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      if (out.compare(pos, prefix.size(), prefix) == 0) return out.substr(pos + prefix.size(), end - pos - prefix.size());
      pos = end + 1;
    }
    return "(missing)";
  }
};

inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

inline probe_result run_probe(const std::vector<std::string>& environment, const char* mode = "values") {
  probe_result result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv{const_cast<char*>(KST_LOAD_PROBE), const_cast<char*>(mode), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, KST_LOAD_PROBE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    // The probe prints far less than a pipe holds: reading one pipe after the other is safe.
    result.out = read_all(out[0]);
    result.err = read_all(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out[0]);
  close(err[0]);
  return result;
}
