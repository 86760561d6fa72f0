// Local peers for tests: a program started with an argument vector (never a shell), stopped by
// its process id when the object goes, and a free TCP port on loopback to give it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kst_testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
unsigned short free_tcp_port();
// The same for UDP.
unsigned short free_udp_port();

// Full path of a program found in PATH, or in /usr/sbin and /sbin; empty when there is none.
std::string find_program(const std::string& name);

class child_process_t {
 public:
  struct options_t {
    std::vector<std::string> environment;  // "NAME=value" entries added to the caller's
    std::string output_file;               // stdout and stderr go here; /dev/null when empty
    std::string input_file;                // stdin comes from here; /dev/null when empty
    std::string working_dir;               // empty: the caller's
  };

  child_process_t() = default;
  // argv[0] is looked up with find_program when it holds no '/'; throws std::runtime_error when
  // the program cannot be started.
  explicit child_process_t(const std::vector<std::string>& argv) : child_process_t(argv, options_t{}) {}
  child_process_t(const std::vector<std::string>& argv, const options_t& options);
  ~child_process_t();
  child_process_t(child_process_t&& other) noexcept;
  child_process_t& operator=(child_process_t&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits until a TCP connection to host:port succeeds; false when the process ended or the time ran out.
  bool wait_for_tcp(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10),
                    const std::string& host = "127.0.0.1");
  // Waits until `path` exists (a pid file, a socket); false when the process ended or the time ran out.
  bool wait_for_file(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGTERM, then SIGKILL after `grace`; returns the exit status (-1 when killed by a signal).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Waits for the process to end by itself; -1 when it was killed by a signal or is gone already.
  int wait();
  // Sends a signal; false when there is no process.
  bool signal(int sig);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace kst_testing
