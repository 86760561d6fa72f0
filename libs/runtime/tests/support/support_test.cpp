#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include "child_process.h"
#include "local_peer.h"
#include "temp_dir.h"

namespace {

TEST(TestSupport, PeerStartsServesAndStops) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "index.html", "hello");
  kst_testing::child_process_t::options_t options;
  options.working_dir = dir.path();
  options.output_file = dir / "output";
  // Port 0: the server takes a port the system picks and names it.
  kst_testing::child_process_t server({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"}, options);
  const unsigned short port = kst_testing::wait_for_port_line("http.server", server, options.output_file, " port ");
  EXPECT_TRUE(server.wait_for_tcp(port));
  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(kst_testing::read_file(dir / "index.html"), "hello");
}

// Peers run on the programs the system's packages install, whatever comes first on PATH.
TEST(TestSupport, ProgramsComeFromTheSystemsDirectories) {
  EXPECT_EQ(kst_testing::find_program("python3"), kst_testing::k_python);
  EXPECT_EQ(kst_testing::find_program("sh"), "/usr/bin/sh");
  EXPECT_EQ(kst_testing::find_program("/bin/sh"), "/bin/sh");
  EXPECT_EQ(kst_testing::find_program("no-such-program-here"), "");
}

TEST(TestSupport, ExitStatusAndMissingProgram) {
  kst_testing::child_process_t child({"sh", "-c", "exit 3"});
  EXPECT_EQ(child.wait(), 3);
  EXPECT_THROW(kst_testing::child_process_t({"no-such-program-here"}), std::runtime_error);
}

// A peer that did not start says why: how it ended and what it wrote.
TEST(TestSupport, APeerThatDidNotStartSaysWhy) {
  kst_testing::temp_dir_t dir;
  const std::string log = dir / "peer.log";
  try {
    kst_testing::start_peer("the peer", {"sh", "-c", "echo no configuration >&2; exit 3"}, log,
                            kst_testing::free_tcp_port());
    ADD_FAILURE() << "a peer that ended was taken as started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the peer did not start (it ended with status 3): no configuration\n");
  }
  kst_testing::child_process_t silent({"sleep", "60"});
  EXPECT_FALSE(silent.wait_for_text(log, "listening", std::chrono::milliseconds(100)));
  EXPECT_EQ(kst_testing::start_failure("the silent peer", silent, log, std::chrono::milliseconds(100)),
            "the silent peer did not start (it is not ready after 100 ms): no configuration\n");
  EXPECT_FALSE(silent.running());
}

}  // namespace
