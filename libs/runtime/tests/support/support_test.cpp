#include <gtest/gtest.h>

#include <csignal>

#include "child_process.h"
#include "temp_dir.h"

namespace {

TEST(TestSupport, PeerStartsServesAndStops) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "index.html", "hello");
  const unsigned short port = kst_testing::free_tcp_port();
  kst_testing::child_process_t::options_t options;
  options.working_dir = dir.path();
  kst_testing::child_process_t server(
      {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_for_tcp(port));
  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(kst_testing::read_file(dir / "index.html"), "hello");
}

TEST(TestSupport, ExitStatusAndMissingProgram) {
  kst_testing::child_process_t child({"sh", "-c", "exit 3"});
  EXPECT_EQ(child.wait(), 3);
  EXPECT_THROW(kst_testing::child_process_t({"no-such-program-here"}), std::runtime_error);
}

}  // namespace
