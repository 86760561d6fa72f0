// The curl tool as the reference of the transfer benchmarks: one process fetching a list of
// URLs one after another over HTTP/1.1 (curl -K), each into its own file.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kst_testing {

// (URL, output file) pairs in the order to fetch them.
using curl_list_t = std::vector<std::pair<std::string, std::string>>;

// Writes the list as a configuration file of curl.
void write_curl_config(const curl_list_t& list, const std::string& config);
// Runs curl on the configuration file and waits; the seconds it took. std::runtime_error when
// curl fails.
double run_curl_config(const std::string& config);

}  // namespace kst_testing
