/*
 * Writes a URL list as a curl configuration file and times one curl process that fetches it.
 */
#include "curl_tool.h"

#include <chrono>
#include <stdexcept>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

void write_curl_config(const curl_list_t& list, const std::string& config) {
  std::string text;
  for (const auto& [url, output] : list) text += "url = \"" + url + "\"\noutput = \"" + output + "\"\n";
  write_file(config, text);
}

double run_curl_config(const std::string& config) {
  const auto start = std::chrono::steady_clock::now();
  // --fail turns an HTTP error status into a nonzero exit, so the run throws. The measured time
  // includes starting the process.
  child_process_t curl({"curl", "--silent", "--show-error", "--fail", "--http1.1", "-K", config});
  if (curl.wait() != 0) throw std::runtime_error("curl failed on the list in " + config);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kst_testing
