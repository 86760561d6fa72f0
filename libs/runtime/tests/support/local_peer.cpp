#include "local_peer.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

namespace kst_testing {

namespace {

// The inodes of the TCP sockets that listen on `port`, on any address, in the network namespace
// of the process `pid`.
std::set<std::string> listening_sockets(pid_t pid, unsigned short port) {
  std::set<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "<slot>: <local address>:<port> <remote> <state> <queues> <timer> <retransmits> <uid> <timeout> <inode> ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether the processes of the process group `group` hold every socket of `inodes`.
bool group_holds(pid_t group, std::set<std::string> inodes) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
    const std::string pid = process->path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid.front()))) continue;
    // "<pid> (<command>) <state> <parent> <group> ...": the command may hold spaces and parentheses.
    const std::string stat = read_log("/proc/" + pid + "/stat");
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    std::string state;
    long parent = 0, its_group = 0;
    if (!(fields >> state >> parent >> its_group) || its_group != group) continue;
    std::error_code gone;
    for (fs::directory_iterator fd("/proc/" + pid + "/fd", gone); !gone && fd != end; fd.increment(gone)) {
      const std::string target = fs::read_symlink(fd->path(), gone).string();
      if (target.rfind("socket:[", 0) == 0) inodes.erase(target.substr(8, target.size() - 9));
    }
    if (inodes.empty()) return true;
  }
  return false;
}

enum class start_t { listening, taken, ended, not_ready };

// Waits until a socket on `port` listens, and tells whose it is; or until the process ends or
// k_start_limit has passed.
start_t wait_for_listener(child_process_t& process, unsigned short port) {
  const auto deadline = std::chrono::steady_clock::now() + k_start_limit;
  for (;;) {
    const std::set<std::string> listeners = listening_sockets(process.pid(), port);
    if (!listeners.empty()) return group_holds(process.pid(), listeners) ? start_t::listening : start_t::taken;
    if (!process.running()) return start_t::ended;
    if (std::chrono::steady_clock::now() >= deadline) return start_t::not_ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

listening_peer_t start_listening_peer(const std::string& name,
                                      const std::function<std::vector<std::string>(unsigned short port)>& argv_for,
                                      const std::string& log_path, const std::function<unsigned short()>& choose) {
  std::string tries;
  for (int attempt = 1; attempt <= k_port_tries; ++attempt) {
    listening_peer_t peer;
    peer.port = choose();
    const std::vector<std::string> argv = argv_for(peer.port);
    std::error_code ignored;
    std::filesystem::remove(log_path, ignored);
    child_process_t::options_t options;
    options.output_file = log_path;
    peer.process = child_process_t(argv, options);
    const start_t start = wait_for_listener(peer.process, peer.port);
    if (start == start_t::listening) return peer;
    const std::string why = start == start_t::taken ? "another process listens there" : peer.process.why_not_ready();
    peer.process.stop();
    std::string log = read_log(log_path);
    while (!log.empty() && log.back() == '\n') log.pop_back();
    tries += "\n  port " + std::to_string(peer.port) + ": " + why + ": " + log;
    // A peer that runs on without listening has no port trouble: another port would not help.
    if (start == start_t::not_ready) break;
  }
  throw std::runtime_error(name + " did not start:" + tries);
}

unsigned short wait_for_port_line(const std::string& name, child_process_t& process, const std::string& log_path,
                                  const std::string& prefix) {
  if (process.wait_for_text(log_path, prefix)) {
    const std::string log = read_log(log_path);
    const unsigned long port = std::strtoul(log.c_str() + log.find(prefix) + prefix.size(), nullptr, 10);
    if (port > 0 && port < 65536) return static_cast<unsigned short>(port);
  }
  throw std::runtime_error(start_failure(name, process, log_path));
}

std::string start_failure(const std::string& name, child_process_t& process, const std::string& log_path,
                          std::chrono::milliseconds limit) {
  const std::string why = process.why_not_ready(limit);
  process.stop();
  return name + " did not start (" + why + "): " + read_log(log_path);
}

std::string read_log(const std::string& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kst_testing
