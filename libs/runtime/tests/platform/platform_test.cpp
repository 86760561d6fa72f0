/*
 * Tests the platform description layer. `sys2str` turns a numeric system code into text and
 * appends it. `platform_t::base` describes the running machine once and returns the same object
 * from any thread. `system_figures` produces five log lines whose formats are parsed back here.
 * `kstvmx` runs a helper program named `kstvmx` from a given directory and keeps its first two
 * output lines. The `Kstvmx` fixture writes such helper programs as shell scripts into a scratch
 * directory. The last test uses fault injection to make thread starts fail, and checks that the
 * caller then waits for and reaps the child itself.
 */
#include "runtime/platform/platform.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../src/platform/figures.h"
#include "faults.h"
#include "fs/fixture.h"

namespace {

// `sys2str` appends to its first argument, so this starts from an empty string to get just the
// text for `code`.
std::string text_of(unsigned code) {
  std::string out;
  runtime::platform_base_t::sys2str(out, code);
  return out;
}

TEST(Platform, CodesReadAsSystemNames) {
  // Each pair is a code and the exact text expected for it, doubled spaces included; a failing
  // case prints the code in hexadecimal.
  const std::vector<std::pair<unsigned, std::string>> cases = {
      {0, "unknown"},
      {0x80000000u, "unknown"},
      {0x01010000, "Linux"},
      {0x01000000, "Posix/unknown"},
      {0x01050200, "Android Tabblet"},
      {0x01050900, "Android Unknown"},
      {0x01830A80, "macOS High Sierra  Server"},
      {0x01840000, " x86"},
      {0x02000000, "Windows/unknown"},
      {0x02200000, " x86"},
      {0x02010100, "Windows CE"},
      {0x02010000, "Win32s"},
      {0x02020300, "Windows Me"},
      {0x02120300, "Windows9x/unknown"},
      {0x02231507, "Windows 10 Redstone 5 Pro"},
      {0x02030E03, "Windows 10 Home"},
      {0x02031581, "Windows Server 2019 Standard Edition"},
      {0x02030F84, "Windows Server 2016 Datacenter Edition"},
      {0x02230581, "Windows 2003  Standard Edition x64"},
      {0x02130583, "Windows 2003  Enterprise Edition IA64"},
      {0x02030283, "Windows NT 4.0 Enterprise Server"},
      {0x02030383, "Windows 2000 Datacenter Server"},
      {0x02030100, "Windows NT 3.51"},
      {0x02030402, "Windows XP Professional x86"},
      {0x02230602, "Windows Vista Basic x64"},
      {0x02030881, "Windows 7 Starter x86"},
      {0x02230C07, "Windows 8.1 Pro x64"},
      {0x02030A00, "Windows 8 x86"},
      {0x02030D85, "Windows Server 2012 R2  Storage Server x86"},
      {0x02031D00, "Windows NT/unknown x86"},
      {0x02040000, " x86"},
      {0x03230000, " x86"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(text_of(code), text) << std::hex << code;
  // The output string already holds "on ", and the result must follow it, which shows that
  // `sys2str` appends rather than replaces.
  std::string appended = "on ";
  runtime::platform_base_t::sys2str(appended, 0x01010000);
  EXPECT_EQ(appended, "on Linux");
}

TEST(Platform, DescribesThisSystemOnce) {
  const auto& base = runtime::platform_t::base();
  EXPECT_EQ(base.code, 0x01010000u);
  EXPECT_EQ(text_of(base.code), "Linux");
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const std::string description = base.description;
  // The description must contain the running kernel's release exactly as `uname` reports it, in
  // the form " (Kernel <release>)".
  EXPECT_NE(description.find(std::string(" (Kernel ") + u.release + ")"), std::string::npos) << description;
  EXPECT_EQ(std::string(base.name).rfind("Linux_", 0), 0u) << base.name;
  // The architecture checks only run on x86_64 hosts, where the expected architecture is "x64" and
  // the tag is "linux-64".
  if (std::string(u.machine) == "x86_64") {
    EXPECT_STREQ(base.arch, "x64");
    EXPECT_STREQ(base.tag, "linux-64");
    EXPECT_NE(description.find(" x64 (Kernel "), std::string::npos) << description;
  }
  const runtime::platform_base_t* other = nullptr;
  // Another thread must receive the very same object, so the description is built once per
  // process.
  std::thread([&] { other = &runtime::platform_t::base(); }).join();
  EXPECT_EQ(other, &base);
  EXPECT_STREQ(runtime::platform_t::description(), base.description);
}

// The figures come from this machine; their shapes are what a reader of the log relies on.
TEST(Platform, SystemFiguresForTheLog) {
  const auto lines = runtime::platform_impl::system_figures();
  ASSERT_EQ(lines.size(), 5u);
  unsigned days = 0, h = 0, m = 0, s = 0;
  // Uptime is accepted either as h:m:s or, once it exceeds a day, as days-h:m:s.
  EXPECT_TRUE(std::sscanf(lines[0].c_str(), "System uptime is %u:%u:%u", &h, &m, &s) == 3 ||
              std::sscanf(lines[0].c_str(), "System uptime is %u-%u:%u:%u", &days, &h, &m, &s) == 4)
      << lines[0];
  unsigned processes = 0, threads = 0, handles = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "Now there are %u processes and %u threads using %u handles", &processes,
                        &threads, &handles), 3) << lines[1];
  EXPECT_GT(processes, 0u);
  // Every process has at least one thread, so the thread count can never be below the process
  // count.
  EXPECT_GE(threads, processes);
  unsigned long long total = 0, available = 0, cache = 0, a = 0, b = 0, c = 0;
  unsigned in_use = 0;
  EXPECT_EQ(std::sscanf(lines[2].c_str(), "Committed memory: %lluMB total, %lluMB maximum", &a, &b), 2) << lines[2];
  ASSERT_EQ(std::sscanf(lines[3].c_str(), "Physical memory: %lluMB total, %lluMB available, %lluMB cache, %u%% in use",
                        &total, &available, &cache, &in_use), 4) << lines[3];
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
  EXPECT_LE(in_use, 100u);
  ASSERT_EQ(std::sscanf(lines[4].c_str(), "Kernel memory: %lluMB total, %lluMB paged, %lluMB non-paged", &a, &b, &c), 3)
      << lines[4];
  // The paged and non-paged figures may together exceed the total by at most one.
  EXPECT_GE(a + 1, b + c);
}

// Fixture that places a `kstvmx` shell script in a directory of the scratch area, marked
// executable (mode 0755).
class Kstvmx : public kst_test::scratch {
 protected:
  void program(const std::string& dir, const std::string& script) {
    std::filesystem::create_directories(dir);
    put(dir + "/kstvmx", "#!/bin/sh\n" + script, 0755);
  }
};

// The first output line is appended to "features: ", while the second replaces `second`. Traces: a
// trailing CR before each newline is dropped; a blank second line gives an empty `second` even
// when more lines follow; a third line is ignored; after the byte 0xFF, `first` is "ab" and
// `second` is empty.
TEST_F(Kstvmx, ReadsTwoLinesOfItsOutput) {
  struct case_t {
    const char* script;
    const char* first;
    const char* second;
  };
  const case_t cases[] = {
      {"printf 'sse2 avx\\r\\nVMware\\r\\n'", "sse2 avx", "VMware"},
      {"printf 'sse2\\n'", "sse2", ""},
      {"printf 'sse2\\n\\nignored\\n'", "sse2", ""},
      {"printf 'a\\nb\\nc\\n'", "a", "b"},
      {"printf 'ab\\377cd\\nx\\n'", "ab", ""},
      {"echo to-stderr >&2; read x; echo \"[$x]\"", "[]", ""},
  };
  for (const auto& c : cases) {
    program(at("vmx"), c.script);
    std::string first = "features: ", second;
    runtime::kstvmx(first, second, at("vmx").c_str());
    EXPECT_EQ(first, std::string("features: ") + c.first) << c.script;
    EXPECT_EQ(second, c.second) << c.script;
  }
  program(at("vmx"), "printf 'x\\nHyper-V\\n'");
  // `virtual_vm` takes the directory with a trailing slash and returns the program's second line.
  EXPECT_EQ(runtime::platform_base_t::virtual_vm((at("vmx") + "/").c_str()), "Hyper-V");
}

TEST_F(Kstvmx, IsLookedForOnlyWhereItBelongs) {
  const std::string missing = at("nothing-here");
  std::string first, second;
  runtime::kstvmx(first, second, missing.c_str());
  // When the program is missing, both outputs receive the same error text, which names the full
  // path the program was looked for at.
  EXPECT_EQ(first, "unable to execute \"" + missing + "/kstvmx\" because of unable to find file because of "
                   "The system cannot find the file specified (code=2)");
  EXPECT_EQ(second, first);

  // Never from the current directory: without a directory the executable's own is used.
  program(dir_, "echo found-in-current-directory");
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  first.clear();
  second.clear();
  // With `nullptr`, the program is looked for next to the test executable, even though the current
  // directory holds a `kstvmx` that would print its marker.
  runtime::kstvmx(first, second, nullptr);
  std::string relative_first, relative_second;
  // A relative "." must not reach the script in the current directory either.
  runtime::kstvmx(relative_first, relative_second, ".");
  // The working directory is restored before any expectation can fail, so later tests run from the
  // usual place.
  std::filesystem::current_path(saved);
  const std::string home = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(first.find("found-in-current-directory"), std::string::npos);
  EXPECT_NE(first.find("\"" + home + "/kstvmx\""), std::string::npos) << first;
  EXPECT_EQ(relative_first.find("found-in-current-directory"), std::string::npos);

  // A file that cannot be started.
  std::filesystem::create_directories(at("vmx"));
  // The file exists but is neither executable nor a script, so the failure is reported as a
  // process-creation error rather than a missing file.
  put(at("vmx/kstvmx"), "not a program", 0644);
  first.clear();
  runtime::kstvmx(first, second, at("vmx").c_str());
  EXPECT_NE(first.find("because of unable to create process because of "), std::string::npos) << first;
}

// Without a thread to collect the program once it ends, the caller waits for its end: no child
// is left behind unreaped.
TEST_F(Kstvmx, WithoutAThreadTheCallerCollectsTheProgram) {
  namespace faults = kst_testing::faults;
  // Clears the injected faults when the test ends, even if an assertion returns early.
  const faults::scope_t clear_at_end;
  const std::string release = at("release");
  // The FIFO blocks the script's final `read` until the releaser writes to it, so the child stays
  // alive after it has printed both lines.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // It outlives its output until it is let go.
  program(at("vmx"), "echo $$; echo VMware; read x < '" + release + "'\n");
  const unsigned long injected = faults::injected();
  // Releases the child only once a fault has been injected, i.e. once `kstvmx` has tried to start
  // its helper thread. The one-minute deadline keeps the test from hanging when no thread start is
  // attempted.
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (faults::injected() == injected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ofstream(release) << "go\n";
  });
  // Thread starts fail from this point on, so `kstvmx` has no thread to reap the child and must
  // wait for it itself.
  faults::set_thread_starts_fail_from(1);
  std::string first, second;
  // The call returns only after the child has ended, which happens once the releaser writes to the
  // FIFO.
  EXPECT_NO_THROW(runtime::kstvmx(first, second, at("vmx").c_str()));
  releaser.join();
  faults::clear();
  EXPECT_GT(faults::injected(), injected);
  EXPECT_EQ(second, "VMware");
  const pid_t child = static_cast<pid_t>(std::stol(first));
  errno = 0;
  // `ECHILD` shows that the child has already been reaped, so no zombie remains for this process.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
