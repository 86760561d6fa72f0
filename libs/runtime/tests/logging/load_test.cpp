// The logging switches read at load: KSTCSD_NO_LASTREPEAT, KSTCSD_LASTREPEAT_VERBOSE and
// KSTCSD_LOG_DEFAULT_LEVEL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Captured standard output and standard error of one probe run; both stay empty when the scratch
// directory or the spawn fails, and err holds "(hung)" when the probe had to be killed.
struct probe_output {
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the probe with exactly the given variables as its whole environment, sending its standard
// output and error to files in a fresh scratch directory. The strings are taken by copy so that
// data() yields the writable pointers posix_spawn wants.
probe_output run_logging_probe(std::vector<std::string> environment, const char* mode = nullptr) {
  char dir[] = "/tmp/kst-logprobe-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // With a null mode the argument list ends right after the program name, so the probe sees argc 1
  // and takes its default path.
  std::vector<char*> argv{const_cast<char*>(KST_LOGGING_PROBE), const_cast<char*>(mode), nullptr};
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  probe_output result;
  if (posix_spawn(&pid, KST_LOGGING_PROBE, &actions, nullptr, argv.data(), envp.data()) == 0) {
    // A probe that hangs on its way out is a failure, not a stuck test.
    int status = 0;
    // Polls every 10 ms; after 2000 polls, about 20 seconds, the probe is killed and reaped so
    // that no zombie is left.
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
      if (waited == 2000) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.err = "(hung)";
        break;
      }
      ::usleep(10000);
    }
    // A killed probe's files are not read, so out stays empty and err keeps the marker.
    if (result.err.empty()) result = {slurp(out), slurp(err)};
  }
  posix_spawn_file_actions_destroy(&actions);
  // The files go first because rmdir only removes an empty directory.
  std::remove(out.c_str());
  std::remove(err.c_str());
  ::rmdir(dir);
  return result;
}

// The texts of the standard error lines, after the thread name column and the subsystem.
std::vector<std::string> texts(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("] noname ");
    if (at == std::string::npos) continue;
    // 9 is the length of "] noname ", so "... ] noname [Runtime] same\r" gives "[Runtime] same";
    // the next two steps drop the subsystem tag and the carriage return.
    std::string text = line.substr(at + 9);
    if (text.rfind('[', 0) == 0) text = text.substr(text.find("] ") + 2);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    out.push_back(text);
  }
  return out;
}

TEST(LoggingAtLoad, TheInitialLoggerWritesToStandardErrorUpToTrace) {
  const probe_output p = run_logging_probe({});
  EXPECT_NE(p.out.find("collapse=1\nverbose=0\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("logger=stderr:// all:TRACE\n"), std::string::npos) << p.out;
  EXPECT_TRUE(p.err.empty()) << p.err;
}

TEST(LoggingAtLoad, SwitchesAndDefaultLevels) {
  struct row {
    std::vector<std::string> environment;
    std::string logger;
    std::vector<std::string> lines;
  };
  // Row one keeps default collapsing, so three "same" become one plus a repeat notice; row two
  // shows KSTCSD_NO_LASTREPEAT set even to 0 turning collapsing off; row three shows ALL read as
  // all:DEBUG3 and an empty KSTCSD_LASTREPEAT_VERBOSE making the notice verbose.
  const std::vector<row> rows = {
      {{"KSTCSD_LOG_DEFAULT_LEVEL=Environ:DEBUG"}, "Environ:DEBUG", {"same", "Last message repeated twice", "other"}},
      {{"KSTCSD_LOG_DEFAULT_LEVEL=Runtime:DEBUG", "KSTCSD_NO_LASTREPEAT=0"}, "Runtime:DEBUG",
       {"same", "same", "same", "other"}},
      {{"KSTCSD_LOG_DEFAULT_LEVEL=ALL", "KSTCSD_LASTREPEAT_VERBOSE="}, "all:DEBUG3",
       {"same", "Last message repeated twice (db0", "other"}},
  };
  for (const row& r : rows) {
    const probe_output p = run_logging_probe(r.environment);
    EXPECT_NE(p.out.find("logger=stderr:// " + r.logger + "\n"), std::string::npos) << p.out;
    std::vector<std::string> lines = texts(p.err);
    for (std::string& line : lines) {
      // A verbose notice is cut just after " (db0" (5 characters), so only that much of its tail
      // is compared.
      if (line.find(" (db0") != std::string::npos) line = line.substr(0, line.find(" (db0") + 5);
    }
    EXPECT_EQ(lines, r.lines) << p.err;
  }
}

TEST(LoggingAtLoad, AFaultyDefaultLevelIsReported) {
  const probe_output p = run_logging_probe({"KSTCSD_LOG_DEFAULT_LEVEL=Runtime:LOUD"});
  EXPECT_NE(p.out.find("logger=stderr:// NONE\n"), std::string::npos) << p.out;
  EXPECT_NE(p.err.find("invalid log level 'LOUD' in pair 'Runtime:LOUD' in specification 'Runtime:LOUD'"),
            std::string::npos)
      << p.err;
}

TEST(LoggingAtLoad, AsynchronousLoggingIsStoppedAtExit) {
  const probe_output p = run_logging_probe({}, "async");
  // Ten queue slots for twenty records, yet all twenty reach standard error before the process
  // ends.
  EXPECT_EQ(texts(p.err).size(), 20u) << p.err;
  EXPECT_EQ(texts(p.err).back(), "queued 19");
}

// A stop under way on another thread while the process exits: the unload waits for it instead
// of tearing the queue down under it, and the process ends with every record written.
TEST(LoggingAtLoad, AStopUnderWayAtExitEndsTheProcess) {
  const probe_output p = run_logging_probe({}, "stop-at-exit");
  // Checked first so that a killed probe fails here instead of in the line count.
  ASSERT_NE(p.err, "(hung)");
  EXPECT_EQ(texts(p.err).size(), 20u) << p.err;
}

}  // namespace
