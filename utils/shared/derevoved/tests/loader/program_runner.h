// Runs the built kstderevoved as a user runs it against a test update network, and reads what
// it leaves on disk.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "testnet.h"

namespace derevoved_testing {

struct program_run_t {
  int status = -1;  // the exit code; -1 when the program did not exit by itself
  std::string out;  // standard output and error

  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  bool has_line(const std::string& line) const {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
};

// The switches that point the program at a served test network, followed by `more`; the
// network's server unless `more` names servers.
inline std::vector<std::string> network_switches(const kst_testing::upn::served_network_t& network,
                                                 const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--update-key=" + network.key_dir() + "/update.upub", "--proto=http", "--ipc"};
  if (std::none_of(more.begin(), more.end(), [](const std::string& a) { return a.starts_with("--server="); }))
    args.push_back("--server=" + network.server());
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Starts the program; the caller waits for it or signals it.
inline kst_testing::child_process_t start_program(const std::vector<std::string>& args, const std::string& output) {
  std::vector<std::string> argv{KST_DEREVOVED_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  kst_testing::child_process_t::options_t options;
  options.output_file = output;
  return kst_testing::child_process_t(argv, options);
}

// Runs a program (looked up with kst_testing::find_program when the name holds no '/') to its
// end, with `environment` ("NAME=value") added to the caller's.
inline program_run_t run_command(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment = {}) {
  const kst_testing::temp_dir_t io("kst-derevoved-run");
  kst_testing::child_process_t::options_t options;
  options.output_file = io / "out";
  options.environment = environment;
  kst_testing::child_process_t process(argv, options);
  program_run_t run;
  run.status = process.wait();
  run.out = kst_testing::read_file(io / "out");
  return run;
}

inline program_run_t run_program(const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv{KST_DEREVOVED_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, environment);
}

// Every regular file under a root (its content) by relative path, without following links;
// names in `skip` are left out with everything under them.
inline std::map<std::string, std::string> snapshot(const std::string& root, const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> tree;
  if (!std::filesystem::exists(root)) return tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    if (std::find(skip.begin(), skip.end(), it->path().filename()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) tree[std::filesystem::relative(it->path(), root)] = kst_testing::read_file(it->path());
  }
  return tree;
}

// What differs between two snapshots, one name a line ("-" only in the first, "+" only in the
// second, "*" other content); empty when they are equal.
inline std::string differences(const std::map<std::string, std::string>& a,
                               const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [name, content] : a) {
    const auto other = b.find(name);
    if (other == b.end())
      out += "- " + name + "\n";
    else if (other->second != content)
      out += "* " + name + "\n";
  }
  for (const auto& [name, content] : b)
    if (a.count(name) == 0) out += "+ " + name + "\n";
  return out;
}

// Whether a line of the program's log at ERROR holds `text`.
inline bool logged_error(const std::string& program_log, const std::string& text) {
  std::istringstream in(program_log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" ERR ") != std::string::npos && line.find(text) != std::string::npos) return true;
  return false;
}

// How often `part` occurs in `text` (the requests a proxy's log holds).
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

inline ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The paths the program asked for, in order, from its own log (the transfer client logs every
// request line it sends). The log is complete once the program has exited, unlike a web
// server's access log, whose line of a request is written after the answer has left.
inline std::vector<std::string> requested_paths(const std::string& program_log) {
  static const std::string request = "bytes out 'GET ";
  std::vector<std::string> paths;
  std::istringstream in(program_log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(request);
    if (at == std::string::npos) continue;
    const std::size_t from = at + request.size();
    paths.push_back(line.substr(from, line.find(' ', from) - from));
  }
  return paths;
}

}  // namespace derevoved_testing
