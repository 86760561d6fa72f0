/*
 * Checks split_command_line and start_process, running a helper child that writes each argument it
 * received, NUL-terminated, then a count of its descriptors above 2, into the file named by
 * KST_CHILD_OUT. SetUp points that variable at a scratch file; tests set KST_CHILD_EXIT,
 * KST_CHILD_SLEEP_MS or KST_CHILD_SIGNAL to shape how the child ends, and TearDown unsets all
 * four. Without a handle pointer start_process waits and puts the exit code in number; with one it
 * returns at once, puts the process id in number and hands back a handle for wait, exit_code, id
 * and close.
 */
#include "runtime/system/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fs/fixture.h"

namespace {

namespace fs = std::filesystem;
namespace rp = runtime::process;

const std::string k_child = std::string(KST_TEST_BINARY_DIR) + "/kst-test-child";

// Starts the test child through start_process and reads back what it recorded.
class ProcessStart : public kst_test::scratch {
 protected:
  void SetUp() override {
    scratch::SetUp();
    out_ = at("out");
    // The child inherits the environment, which is how it learns where to write.
    setenv("KST_CHILD_OUT", out_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"KST_CHILD_OUT", "KST_CHILD_EXIT", "KST_CHILD_SLEEP_MS", "KST_CHILD_SIGNAL"}) unsetenv(v);
    scratch::TearDown();
  }

  // The arguments the child received, then the count of its descriptors above 2.
  std::vector<std::string> recorded() const {
    std::vector<std::string> items;
    std::string item;
    // Each '\0' closes one item, so an unterminated tail is dropped.
    for (char c : get(out_)) {
      if (c == '\0') {
        items.push_back(item);
        item.clear();
      } else {
        item += c;
      }
    }
    return items;
  }
  std::vector<std::string> arguments() const {
    auto items = recorded();
    // The last item is the descriptor count; the guard keeps an empty record from popping an empty
    // vector.
    if (!items.empty()) items.pop_back();
    return items;
  }

  std::string out_;
};

TEST(ProcessCommandLine, SplitRule) {
  const struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a \t b  ", {"prog", "a", "b"}},
      {"\"C:/Program Files/x\" y", {"C:/Program Files/x", "y"}},
      {"C:/Program Files/x", {"C:/Program", "Files/x"}},
      {"p \"\"", {"p", ""}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"a \"\"q\"\" b\"", {"p", "a \"q\" b"}},
      {"p a\\\\b", {"p", "a\\\\b"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p \"unterminated quote", {"p", "unterminated quote"}},
      {"p trailing\\", {"p", "trailing\\"}},
  };
  // The cases show blanks and tabs separating, quotes grouping and vanishing even mid-argument, a
  // doubled quote inside quotes giving one quote, backslashes staying literal except before a
  // quote, where each pair gives one backslash and an odd one escapes the quote, and an
  // unterminated quote running to the end.
  for (const auto& c : cases) EXPECT_EQ(rp::split_command_line(c.line), c.args) << c.line;
}

TEST_F(ProcessStart, WaitsAndPassesTheExitCodeThrough) {
  setenv("KST_CHILD_EXIT", "3", 1);
  unsigned long number = 12345;
  // number starts at a sentinel so a missing write would show; the line reaches the child split by
  // the same rule.
  EXPECT_TRUE(start_process<char>(k_child.c_str(), "one \"two three\" a\\\"b", 0, &number, nullptr));
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(arguments(), (std::vector<std::string>{"one", "two three", "a\"b"}));

  setenv("KST_CHILD_EXIT", "0", 1);
  EXPECT_TRUE(start_process<char>(k_child.c_str(), nullptr, rp::CREATE_DEFAULT_ERROR_MODE, &number, nullptr));
  EXPECT_EQ(number, 0u);
  EXPECT_TRUE(arguments().empty());  // no trailing blank became an empty argument
  EXPECT_TRUE(start_process<char>(k_child.c_str(), "", 0, nullptr, nullptr));
  EXPECT_TRUE(arguments().empty());
}

TEST_F(ProcessStart, WideFormAndSearchInPath) {
  setenv("KST_CHILD_EXIT", "7", 1);
  // Widening each char as is keeps the path only while it is ASCII.
  const std::wstring child(k_child.begin(), k_child.end());
  unsigned long number = 0;
  EXPECT_TRUE(start_process<wchar_t>(child.c_str(), L"x \"y z\"", 0, &number, nullptr));
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(arguments(), (std::vector<std::string>{"x", "y z"}));

  // A name without "/" is looked up in PATH, not in the current directory.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // PATH is restored right after the call so later code sees the old value.
  setenv("PATH", (std::string(KST_TEST_BINARY_DIR) + ":" + old_path).c_str(), 1);
  EXPECT_TRUE(start_process<char>("kst-test-child", "found", 0, &number, nullptr));
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(arguments(), (std::vector<std::string>{"found"}));
}

TEST_F(ProcessStart, MissingProgramLeavesTheOutputsAlone) {
  unsigned long number = 12345;
  // handle starts at a nonzero sentinel so a write on failure would show; each failing call runs
  // once without and once with a handle pointer.
  void* handle = reinterpret_cast<void*>(0x1);
  for (void** process : {static_cast<void**>(nullptr), &handle}) {
    EXPECT_FALSE(start_process<char>(at("no-such-program").c_str(), "a", 0, &number, process));
    EXPECT_FALSE(start_process<char>("kst-no-such-program-anywhere", nullptr, 0, &number, process));
    EXPECT_FALSE(start_process<char>("", "", 0, &number, process));
    EXPECT_FALSE(start_process<char>(dir_.c_str(), nullptr, 0, &number, process));  // a directory
  }
  EXPECT_EQ(number, 12345u);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
  // No child ran, so the output file was never created.
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(ProcessStart, ProgramPathWithBlanksMustBeQuoted) {
  const std::string spaced = at("with blank");
  fs::create_directory(spaced);
  fs::create_symlink(k_child, spaced + "/child");
  unsigned long number = 1;
  // The program string goes through the split rule too, so unquoted it is cut at the blank and
  // nothing runs.
  EXPECT_FALSE(start_process<char>((spaced + "/child").c_str(), "a", 0, &number, nullptr));
  EXPECT_TRUE(start_process<char>(("\"" + spaced + "/child\"").c_str(), "a", 0, &number, nullptr));
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(arguments(), (std::vector<std::string>{"a"}));
}

TEST_F(ProcessStart, ChildInheritsOnlyTheStandardDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  EXPECT_TRUE(start_process<char>(k_child.c_str(), "x", 0, nullptr, nullptr));
  ::close(fd);
  const auto items = recorded();
  ASSERT_EQ(items.size(), 2u);
  // The open descriptor was inheritable, yet the child counted none above 2.
  EXPECT_EQ(items.back(), "0");
}

TEST_F(ProcessStart, SignalEndGivesCodeAbove128) {
  setenv("KST_CHILD_SIGNAL", "15", 1);
  unsigned long number = 0;
  EXPECT_TRUE(start_process<char>(k_child.c_str(), nullptr, 0, &number, nullptr));
  // A signal end is reported as 128 plus the signal number, 143 for 15.
  EXPECT_EQ(number, 128u + 15u);
}

TEST_F(ProcessStart, AsynchronousStartHandsOverTheHandle) {
  setenv("KST_CHILD_EXIT", "5", 1);
  setenv("KST_CHILD_SLEEP_MS", "300", 1);
  void* handle = nullptr;
  EXPECT_TRUE(start_process<char>(k_child.c_str(), "bg", 0, nullptr, &handle));
  ASSERT_NE(handle, nullptr);
  unsigned long code = 0;
  // The child sleeps 300 ms first, so it is still running here; once waited for, the handle keeps
  // answering WAIT_OBJECT_0.
  EXPECT_FALSE(rp::exit_code(handle, &code));
  EXPECT_EQ(rp::wait(handle, 0), rp::WAIT_TIMEOUT);
  EXPECT_EQ(rp::wait(handle, rp::INFINITE), rp::WAIT_OBJECT_0);
  EXPECT_EQ(rp::wait(handle, 0), rp::WAIT_OBJECT_0);
  EXPECT_TRUE(rp::exit_code(handle, &code));
  EXPECT_EQ(code, 5u);
  rp::close(handle);

  unsigned long pid = 0;
  setenv("KST_CHILD_SLEEP_MS", "0", 1);
  EXPECT_TRUE(start_process<char>(k_child.c_str(), nullptr, 0, &pid, &handle));
  // With a handle pointer, number receives the process id.
  EXPECT_EQ(pid, rp::id(handle));
  EXPECT_NE(pid, 0u);
  EXPECT_EQ(rp::wait(handle, 5000), rp::WAIT_OBJECT_0);
  rp::close(handle);
  EXPECT_EQ(rp::wait(nullptr, 0), rp::WAIT_FAILED);
}

TEST_F(ProcessStart, ClosedRunningChildIsCollectedLater) {
  setenv("KST_CHILD_SLEEP_MS", "100", 1);
  unsigned long pid = 0;
  void* handle = nullptr;
  ASSERT_TRUE(start_process<char>(k_child.c_str(), nullptr, 0, &pid, &handle));
  // Closing a handle neither waits for nor ends the child.
  rp::close(handle);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);  // still running after the close
  // Longer than the child's 100 ms sleep, so it has ended by the next start.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  unsetenv("KST_CHILD_SLEEP_MS");
  ASSERT_TRUE(start_process<char>(k_child.c_str(), nullptr, 0, nullptr, nullptr));  // collects it
  // Cleared so the ESRCH checked below comes from this kill.
  errno = 0;
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
