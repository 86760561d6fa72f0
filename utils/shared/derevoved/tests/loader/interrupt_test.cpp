#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "child_process.h"
#include "temp_dir.h"

namespace {

// Each console signal raises the interrupted flag instead of ending the process: the helper
// sees the flag, ends its run and exits with 2 by itself.
TEST(ConsoleInterrupt, EachConsoleSignalInterruptsTheRun) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    kst_testing::temp_dir_t dir;
    kst_testing::child_process_t::options_t options;
    options.output_file = dir / "out";
    kst_testing::child_process_t helper({KST_INTERRUPT_HELPER}, options);

    helper.wait_for_text(dir / "out", "ready");
    ASSERT_EQ(kst_testing::read_file(dir / "out"), "ready\n") << "signal " << sig;
    ASSERT_TRUE(helper.signal(sig));
    EXPECT_EQ(helper.wait(), 2) << "signal " << sig;
  }
}

}  // namespace
