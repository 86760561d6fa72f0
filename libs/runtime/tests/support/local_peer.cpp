#include "local_peer.h"

#include <cstdlib>
#include <stdexcept>

#include "temp_dir.h"

namespace kst_testing {

child_process_t start_peer(const std::string& name, const std::vector<std::string>& argv, const std::string& log_path,
                           unsigned short port, std::chrono::milliseconds limit) {
  child_process_t::options_t options;
  options.output_file = log_path;
  child_process_t process(argv, options);
  if (!process.wait_for_tcp(port, limit)) throw std::runtime_error(start_failure(name, process, log_path, limit));
  return process;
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
