// Local peers for tests: a program started with an argument vector (never a shell), stopped by
// its process id when the object goes, and a free TCP port on loopback to give it.
//
// A peer tells when it is ready by a line of its output, a port file or a port that takes
// connections, never by a guessed delay; every wait for a start gets k_start_limit, which a
// loaded two-core machine meets, and a peer that did not start is reported with its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kst_testing {

// How long a local peer may take to start: far beyond what it needs on a loaded two-core machine.
inline constexpr std::chrono::milliseconds k_start_limit = std::chrono::minutes(1);

// Debian's interpreter, which scripts/setup.sh installs: the python3 of every test script.
inline constexpr const char* k_python = "/usr/bin/python3";

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
unsigned short free_tcp_port();
// The same for UDP.
unsigned short free_udp_port();

// Full path of a program: a name with a '/' as it stands, any other looked up in the system's
// own directories (/usr/bin, /bin, /usr/sbin, /sbin), where scripts/setup.sh installs the peers,
// and then in PATH; empty when there is none. The system's come first: an earlier PATH entry may
// hold a launcher of the same name (a version manager's python3 takes seconds to start on a
// loaded machine) or another build of the program.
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
  bool wait_for_tcp(unsigned short port, std::chrono::milliseconds limit = k_start_limit,
                    const std::string& host = "127.0.0.1");
  // Waits until `path` exists (a pid file, a socket); false when the process ended or the time ran out.
  bool wait_for_file(const std::string& path, std::chrono::milliseconds limit = k_start_limit);
  // Waits until the file `path` (the process's output, a log) holds `text`; false when the
  // process ended first or the time ran out.
  bool wait_for_text(const std::string& path, const std::string& text,
                     std::chrono::milliseconds limit = k_start_limit);
  // Why the process is not ready: "it ended with status N", "it was ended by a signal" or "it is
  // not ready after N s" (`limit`).
  std::string why_not_ready(std::chrono::milliseconds limit = k_start_limit);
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
