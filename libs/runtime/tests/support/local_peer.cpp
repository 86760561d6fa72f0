#include "local_peer.h"

#include <stdexcept>

#include "temp_dir.h"

namespace kst_testing {

child_process_t start_peer(const std::string& name, const std::vector<std::string>& argv, const std::string& log_path,
                           unsigned short port, std::chrono::milliseconds limit) {
  child_process_t::options_t options;
  options.output_file = log_path;
  child_process_t process(argv, options);
  if (!process.wait_for_tcp(port, limit)) {
    process.stop();
    throw std::runtime_error(name + " did not start: " + read_log(log_path));
  }
  return process;
}

std::string read_log(const std::string& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kst_testing
