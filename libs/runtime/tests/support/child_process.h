// Local peers for tests: a program started with an argument vector (never a shell), stopped by
// its process id when the object goes, and a free TCP port on loopback to give it.
//
// A peer tells when it is ready by a line of its output, a port file or a socket of its own that
// listens on its port, never by a guessed delay; every wait for a start gets k_start_limit, which a
// loaded two-core machine meets, and a peer that did not start is reported with its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace kst_testing {

// How long a local peer may take to start: far beyond what it needs on a loaded two-core machine.
inline constexpr std::chrono::milliseconds k_start_limit = std::chrono::minutes(1);

// Debian's interpreter, which scripts/setup.sh installs: the python3 of every test script.
inline constexpr const char* k_python = "/usr/bin/python3";

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released): for a
// peer that cannot bind port 0 itself (start_listening_peer in local_peer.h, open_on_free_port),
// or as a port where nothing listens.
unsigned short free_tcp_port();
// The same for UDP.
unsigned short free_udp_port();

// Empty when a socket can listen on the IPv6 loopback address (::1) here, else why not: a test
// of peers on [::1] skips with it on a machine without IPv6.
std::string ipv6_loopback_unavailable();

// A TCP port of 127.0.0.1 that no other test takes while the object lives: a socket bound to it
// with SO_REUSEPORT alone, which does not listen (connections to the port are refused) and keeps
// out every bind but one with SO_REUSEPORT by the same user, that of the peer meant for the port.
class held_tcp_port_t {
 public:
  held_tcp_port_t();
  ~held_tcp_port_t();
  held_tcp_port_t(const held_tcp_port_t&) = delete;
  held_tcp_port_t& operator=(const held_tcp_port_t&) = delete;

  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// How many ports a listener that must be told its port is tried on before it has failed.
inline constexpr int k_port_tries = 5;

// Whether `failure` says that the port to bind was in use: std::system_error with
// EADDRINUSE, or a text that reads "address already in use".
bool port_in_use(const std::exception& failure);

// In-process listeners that are given a port and cannot name the one they got from port 0:
// `open(port)` is called with ports from `choose` until it does not fail because its port is in
// use, k_port_tries times in all, and what it returns is given back; any other failure, and the
// last, is thrown on.
template <typename Open>
auto open_on_free_port(Open&& open, const std::function<unsigned short()>& choose = free_tcp_port) {
  for (int attempt = 1;; ++attempt) {
    try {
      return open(choose());
    } catch (const std::exception& failure) {
      if (attempt == k_port_tries || !port_in_use(failure)) throw;
    }
  }
}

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
  // Waits until a TCP connection to host:port succeeds; false when the process ended or the time
  // ran out. Any process's listener takes it: for a port the process named itself.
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
