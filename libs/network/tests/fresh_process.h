// Runs one test of this program again in a process of its own: for what the library decides
// once at load (switches) or keeps for the whole process (the request cache's figures).
//
//   TEST(Suite, Name) {
//     if (!kst_network_testing::in_fresh_process({"KSTCSD_NETWORK_REQUEST_DEBUG=1"})) return;
//     ... the body, run only in the new process ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_network_testing {

// True inside the new process. In the calling process it runs the current test there with
// `environment` added, expects it to pass (its output is shown when it does not) and gives
// false.
inline bool in_fresh_process(const std::vector<std::string>& environment) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const char* marker = std::getenv("KST_NETWORK_FRESH_TEST");
  if (marker != nullptr && name == marker) return true;

  kst_testing::temp_dir_t dir("kst-net-fresh");
  kst_testing::child_process_t::options_t options;
  options.environment = environment;
  options.environment.push_back("KST_NETWORK_FRESH_TEST=" + name);
  options.output_file = dir / "output.txt";
  kst_testing::child_process_t child({"/proc/self/exe", "--gtest_filter=" + name}, options);
  EXPECT_EQ(child.wait(), 0) << kst_testing::read_file(options.output_file);
  return false;
}

}  // namespace kst_network_testing
