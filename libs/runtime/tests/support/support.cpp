/*
 * Provides the shared helpers of the test peers: temporary directories, whole-file writes and
 * reads, loopback port probes, program lookup and a child-process handle. A child is spawned with
 * posix_spawn into a process group of its own, with stdout and stderr appended to one file that
 * the wait_for_* methods read. running() looks at the child without reaping it and calls wait()
 * once it has ended. wait() kills what is left of the group while the leader is still a zombie,
 * then reaps it. stop() sends SIGTERM first and SIGKILL after a grace period.
 */
#include "child_process.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

// Gives access to the current environment, which every child inherits after its own extra entries.
extern char** environ;

namespace kst_testing {

namespace {

// Reads errno when it is called, so callers build the exception before close(), which may change
// errno.
std::runtime_error error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A socket bound to a port of 127.0.0.1 that the system picks; gives the port.
int bound_socket(int type, bool reuse_port, unsigned short& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw error("socket");
  const int on = 1;
  // Only a socket that also sets SO_REUSEPORT can bind a held port; a plain bind of it fails with
  // address in use.
  if (reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
    const auto failure = error("SO_REUSEPORT");
    ::close(fd);
    throw failure;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, so bind takes a port the system picks and getsockname reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const auto failure = error("bind");
    ::close(fd);
    throw failure;
  }
  port = ntohs(address.sin_port);
  return fd;
}

unsigned short free_port(int type) {
  unsigned short port = 0;
  ::close(bound_socket(type, false, port));
  return port;
}

}  // namespace

temp_dir_t::temp_dir_t(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR means /tmp. With prefix "kst-sshd" the pattern is
  // "/tmp/kst-sshd.XXXXXX", whose six X's mkdtemp replaces in place, so it takes pattern.data().
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw error("mkdtemp " + pattern);
  path_ = pattern;
}

temp_dir_t::~temp_dir_t() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind.
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
  // The mode given to open applies only to a new file and is narrowed by the umask, so fchmod
  // below sets it exactly, for an existing file too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw error("open " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, so the loop cannot spin without progress.
    if (n <= 0) {
      const auto failure = error("write " + path);
      ::close(fd);
      throw failure;
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error("open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned short free_tcp_port() { return free_port(SOCK_STREAM); }
unsigned short free_udp_port() { return free_port(SOCK_DGRAM); }

std::string ipv6_loopback_unavailable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no IPv6 sockets here: ") + std::strerror(errno);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  std::string why;
  // Listening on ::1 is tested, not just socket creation, since a host can have IPv6 sockets
  // without a loopback address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0)
    why = std::string("no IPv6 loopback address (::1) here: ") + std::strerror(errno);
  ::close(fd);
  return why;
}

// The socket is bound with SO_REUSEPORT but never listens, so it holds the port until the
// destructor closes it.
held_tcp_port_t::held_tcp_port_t() { fd_ = bound_socket(SOCK_STREAM, true, port_); }

held_tcp_port_t::~held_tcp_port_t() { ::close(fd_); }

// Recognises an address-in-use failure by its std::errc code, or by the message text in any case
// for exceptions of other types.
bool port_in_use(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure))
    return system->code() == std::errc::address_in_use;
  std::string text = failure.what();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("address already in use") != std::string::npos;
}

std::string find_program(const std::string& name) {
  // A name with a slash is taken as a path and only checked for being executable.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* env_path = std::getenv("PATH");
  // The system directories come before PATH, so "sh" becomes "/usr/bin/sh" when it exists there,
  // whatever PATH lists first.
  std::string dirs = "/usr/bin:/bin:/usr/sbin:/sbin";
  if (env_path != nullptr) dirs += ":" + std::string(env_path);
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // Empty entries, as from "a::b", are skipped instead of meaning the current directory.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

child_process_t::child_process_t(const std::vector<std::string>& argv, const options_t& options) {
  if (argv.empty()) throw std::runtime_error("child_process_t: empty argument vector");
  const std::string program = find_program(argv[0]);
  if (program.empty()) throw std::runtime_error("child_process_t: program not found: " + argv[0]);
  std::vector<char*> args;
  // The pointers lead into argv and program, which outlive the spawn; args[0] becomes the full
  // path found.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args[0] = const_cast<char*>(program.c_str());
  args.push_back(nullptr);
  // The caller's entries go ahead of the inherited ones. env_text must stay alive until
  // posix_spawn returns, because env points into it.
  std::vector<std::string> env_text(options.environment);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty file name means /dev/null.
  const std::string output = options.output_file.empty() ? "/dev/null" : options.output_file;
  const std::string input = options.input_file.empty() ? "/dev/null" : options.input_file;
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // stderr is made a copy of stdout, so both streams go to the one appended file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  // The child gets its own process group, so stop() reaches what it forks too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is why -pid_
  // addresses the group.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so the number is copied into
  // errno for error().
  if (rc != 0) {
    pid_ = -1;
    errno = rc;
    throw error("posix_spawn " + program);
  }
}

child_process_t::~child_process_t() {
  // A handle that was moved from or already waited for has pid -1 and stops nothing.
  if (pid_ > 0) stop();
}

child_process_t::child_process_t(child_process_t&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  // The source gives up the pid, so only one handle ever stops or reaps the child.
  other.pid_ = -1;
}

child_process_t& child_process_t::operator=(child_process_t&& other) noexcept {
  if (this != &other) {
    // A child this handle still owns is stopped before it takes over the other one.
    if (pid_ > 0) stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool child_process_t::running() {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // Look without reaping: while the leader is a zombie its group id cannot be reused, so what the
  // group left behind can still be killed safely.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) return true;
  wait();
  return false;
}

bool child_process_t::wait_for_tcp(unsigned short port, std::chrono::milliseconds limit, const std::string& host) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool v6 = host.find(':') != std::string::npos;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool child_process_t::wait_for_file(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st;
    // The file is checked before the process, so one written just before the child ended still
    // counts.
    if (::stat(path.c_str(), &st) == 0) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool child_process_t::wait_for_text(const std::string& path, const std::string& text,
                                    std::chrono::milliseconds limit) {
  const auto holds = [&] {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str().find(text) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    // What the process wrote before it ended is looked at once more.
    if (!running() || std::chrono::steady_clock::now() >= deadline) return holds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string child_process_t::why_not_ready(std::chrono::milliseconds limit) {
  if (running()) {
    const auto ms = limit.count();
    // A limit of 100 ms reads "100 ms", one of 60000 ms reads "60 s".
    return "it is not ready after " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  // A status of -1, set by wait() for an end by a signal, gives the second text.
  return status_ >= 0 ? "it ended with status " + std::to_string(status_) : "it was ended by a signal";
}

int child_process_t::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      return wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int child_process_t::wait() {
  if (pid_ <= 0) return status_;
  siginfo_t info{};
  // Waits for the end without reaping, retrying after signals, so the group id stays reserved for
  // the kill below.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::kill(-pid_, SIGKILL);  // whatever the process group left behind
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its code; an end by a signal gives -1.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return status_;
}

// Reaches only the leader, not its group; false when no child is owned or kill fails.
bool child_process_t::signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

}  // namespace kst_testing
