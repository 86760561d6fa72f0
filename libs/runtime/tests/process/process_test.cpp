/*
 * Tests process-level services: cached process and thread ids, the executable, current, temporary
 * and home directories, the machine name, and running programs through `execute`. Also covered are
 * the restart-as-administrator refusal, console signal names and byte order, missing resources,
 * locale switching with its case tables, time-based UUIDs and whole-file reads. `env_scope`
 * changes environment variables for one test and restores them on exit, so tests that steer
 * behavior through `TEMP`, `LOCALAPPDATA` or `LC_ALL` leave no trace. Scratch-directory fixtures
 * supply the files, and `k_child` is a helper program built alongside the tests.
 */
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fs/fixture.h"
#include "process/uuid_internal.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/process/console.h"
#include "runtime/process/execute.h"
#include "runtime/process/locale.h"
#include "runtime/process/locations.h"
#include "runtime/process/resources.h"
#include "runtime/process/sysids.h"
#include "runtime/process/uuid.h"
#include "runtime/text/lstr.h"
#include "runtime/utils/common.h"
#include "unicode/unicode.h"
#include "win32/last_error.h"

namespace {

namespace fs = std::filesystem;
using runtime::utilities::sysids;

// The helper program `execute` runs in these tests; it lives in the test build directory.
const std::string k_child = std::string(KST_TEST_BINARY_DIR) + "/kst-test-child";

// Sets or removes environment variables for one scope and puts the old values back.
class env_scope {
 public:
  void set(const char* name, const char* value) {
    // Only the first change to a name records the old value, so repeated `set` calls still restore
    // the value from before the scope began.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Restores each saved name, unsetting those that were absent when the scope began.
  ~env_scope() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Sysids, CachedAndFreshIdentifiersAgree) {
  EXPECT_EQ(sysids::getpid(), static_cast<unsigned long>(::getpid()));
  EXPECT_EQ(sysids::syspid(), sysids::getpid());
  // The cached thread id must match the kernel's `gettid` for the calling thread.
  const unsigned long main_tid = sysids::gettid();
  EXPECT_EQ(main_tid, static_cast<unsigned long>(::syscall(SYS_gettid)));
  EXPECT_EQ(sysids::systid(), main_tid);
  unsigned long other = 0, other_fresh = 0;
  std::thread([&] {
    other = sysids::gettid();
    other_fresh = sysids::systid();
  }).join();
  // Another thread must get its own id, and its cached and fresh ids must agree, so the cache is
  // per thread.
  EXPECT_NE(other, main_tid);
  EXPECT_EQ(other, other_fresh);
}

TEST(Locations, Executable) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(runtime::my_exe_name<char>(), exe);
  EXPECT_EQ(runtime::my_exe_dir<char>(), fs::path(exe).parent_path().string());
  EXPECT_EQ(runtime::my_exe_name<wchar_t>(), unicode::local_2_unicode(exe));
  EXPECT_EQ(runtime::my_exe_dir<wchar_t>(), unicode::local_2_unicode(fs::path(exe).parent_path().string()));
}

TEST(Locations, CurrentDirectory) {
  std::string dir;
  get_current_dir(dir);
  // The current directory comes back with a trailing '/' and uses no backslashes.
  EXPECT_EQ(dir, fs::current_path().string() + "/");
  EXPECT_EQ(dir.find('\\'), std::string::npos);
}

TEST(Locations, TemporaryDirectoryOrder) {
  env_scope env;
  env.set("TEMP", "/t/temp");
  env.set("TMP", "/t/tmp");
  env.set("TMPDIR", "/t/tmpdir");
  // The lookup order is TEMP, then TMP, then TMPDIR; removing each in turn exposes the next, and
  // `/tmp` is used when none is set.
  EXPECT_STREQ(runtime::temp_dir(), "/t/temp");
  env.set("TEMP", nullptr);
  EXPECT_STREQ(runtime::temp_dir(), "/t/tmp");
  env.set("TMP", nullptr);
  EXPECT_STREQ(runtime::temp_dir(), "/t/tmpdir");
  env.set("TMPDIR", nullptr);
  EXPECT_STREQ(runtime::temp_dir(), "/tmp");
}

class LocationsDir : public kst_test::scratch {};

TEST_F(LocationsDir, TemporaryNamesAreFreeNamesInTheTemporaryDirectory) {
  env_scope env;
  env.set("TEMP", dir_.c_str());
  std::set<std::wstring> names;
  for (int i = 0; i < 20; ++i) {
    const std::string name = unicode::unicode_2_local(temp_filename());
    ASSERT_EQ(name.substr(0, dir_.size() + 1), dir_ + "/");
    // Each name is the directory, one '/', then 36 characters, the length of a UUID text.
    EXPECT_EQ(name.size(), dir_.size() + 1 + 36);
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
    names.insert(unicode::local_2_unicode(name));
    // Creating the file marks the name as taken, so the 20 names must be distinct and none may
    // point at an existing entry.
    put(name, "taken");  // the next name must avoid it
  }
  EXPECT_EQ(names.size(), 20u);
  env.set("TEMP", (dir_ + "/").c_str());
  // A trailing '/' in TEMP must not produce a doubled separator.
  EXPECT_EQ(unicode::unicode_2_local(temp_filename()).find("//"), std::string::npos);
  // An empty TEMP is rejected with a `BUG_exception` rather than yielding a name at the root.
  env.set("TEMP", "");
  try {
    temp_filename();
    ADD_FAILURE() << "an empty temporary directory was taken";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "GetTempPathW returns empty path");
  }
}

TEST_F(LocationsDir, HomeDirectoryIsTheBaseWithTheFolderMadeInside) {
  env_scope env;
  // The doubled slash in LOCALAPPDATA must not appear in the returned directory, and the named
  // folder is created inside the base.
  env.set("LOCALAPPDATA", (dir_ + "//base").c_str());
  fs::create_directory(at("base"));
  EXPECT_EQ(runtime::get_home_dir(), at("base"));
  EXPECT_TRUE(fs::is_directory(at("base/Halden Soft Fleetwatch")));

  // A plain file in the folder's place leaves the current directory.
  fs::create_directory(at("blocked"));
  // A plain file where the folder should be makes `get_home_dir` fall back to the current
  // directory.
  put(at("blocked/Halden Soft Fleetwatch"), "file");
  env.set("LOCALAPPDATA", at("blocked").c_str());
  EXPECT_EQ(runtime::get_home_dir(), fs::current_path().string());

  // Without LOCALAPPDATA: the local application-data folder, made when missing.
  env.set("LOCALAPPDATA", nullptr);
  // Without LOCALAPPDATA, XDG_DATA_HOME is used. The test never creates xdg/data, so
  // `get_home_dir` must create the path down to the folder.
  env.set("XDG_DATA_HOME", at("xdg/data").c_str());
  EXPECT_EQ(runtime::get_home_dir(), at("xdg/data"));
  EXPECT_TRUE(fs::is_directory(at("xdg/data/Halden Soft Fleetwatch")));
}

TEST(Locations, MachineName) {
  char host[256] = {};
  // Passes one byte less than the buffer, so the zero-filled last byte always terminates the name.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected = host;
  // Whitespace in the host name is expected to be replaced by '_'.
  for (char& c : expected)
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  EXPECT_EQ(machine_name(), expected);
  EXPECT_EQ(machine_name_w(), unicode::local_2_unicode(expected));
}

class Execute : public kst_test::scratch {};

TEST_F(Execute, WaitsForTheExitCodeOrGivesTheProcessIdentifier) {
  env_scope env;
  env.set("KST_CHILD_EXIT", "3");
  // With wait set to true, `execute` returns the child's exit code; here 3 is expected after
  // setting KST_CHILD_EXIT to 3.
  EXPECT_EQ(execute(k_child.c_str(), "", true), 3);
  env.set("KST_CHILD_OUT", at("out").c_str());
  // With wait set to false, it returns the new process id instead, which differs from the test's
  // own pid.
  const int pid = execute(k_child.c_str(), nullptr, false);
  EXPECT_GT(pid, 0);
  EXPECT_NE(pid, ::getpid());
  // Polls for up to 60 seconds (6000 tries of 10 ms) for the unwaited child to create its output
  // file.
  for (int i = 0; i < 6000 && !fs::exists(at("out")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(at("out")));
  // A missing program gives -1 whether or not the call waits; a bare name is not found through any
  // search either.
  EXPECT_EQ(execute(at("no-such-program").c_str(), "a b", true), -1);
  EXPECT_EQ(execute("kst-no-such-program-anywhere", nullptr, false), -1);
}

TEST_F(Execute, ArgumentsNeverReachAShell) {
  env_scope env;
  env.set("KST_CHILD_OUT", at("out").c_str());
  const std::string marker = at("made-by-shell");
  const std::string arguments = "one \"two words\" ;touch " + marker + " $(touch " + marker + ")";
  ASSERT_EQ(execute(k_child.c_str(), arguments.c_str(), true), 0);
  std::ifstream in(at("out"), std::ios::binary);
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The recorded arguments are NUL-separated: quotes group "two words", while ';' and "$(" stay
  // literal text. The first literal is 21 bytes, since "one", "two words" and ";touch" take 3+9+6
  // bytes plus three NULs.
  const std::string expected = std::string("one\0two words\0;touch\0", 21) + marker + '\0' + "$(touch" + '\0' + marker + ")" +
                               '\0';
  EXPECT_EQ(recorded.substr(0, expected.size()), expected);
  // No shell ran, so the marker file was never touched.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RestartAsAdmin, ReportsTheRefusal) {
  int code = 77;
  testing::internal::CaptureStderr();
  // The restart is refused, `code` keeps its 77, and standard error shows a header, the command
  // line tried and the system error text.
  EXPECT_FALSE(restart_process_as_admin("--flag value", &code));
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 77);
  EXPECT_EQ(shown, "Kestrel Fleetwatch Version 12.00.11.202103310\nUnable to start process\n\n" +
                       runtime::my_exe_name<char>() + " --flag value\n\nThe request is not supported (code=50)\n");
  testing::internal::CaptureStderr();
  // With `nullptr`, the command line shown holds the process's own first argument, read here from
  // /proc/self/cmdline.
  EXPECT_FALSE(restart_process_as_admin(nullptr, &code));
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first_argument;
  std::getline(cmdline, first_argument, '\0');
  const std::string whole = testing::internal::GetCapturedStderr();
  EXPECT_NE(whole.find("Unable to start process\n\n" + runtime::my_exe_name<char>() + " " + first_argument),
            std::string::npos)
      << whole;
}

TEST(Console, EventNamesAndByteOrder) {
  const char* names[] = {"CTRL_C", "CTRL_BREAK", "CLOSE", "Unknown", "Unknown", "LOGOFF", "SHUTDOWN", "Unknown"};
  // Codes 0 to 7 map to fixed names, with the gaps reading "Unknown", as does any value outside
  // the table.
  for (unsigned long e = 0; e < 8; ++e) EXPECT_STREQ(runtime::win_cons_signal(e), names[e]) << e;
  EXPECT_STREQ(runtime::win_cons_signal(0xFFFFFFFFul), "Unknown");
  // The bytes are expected to be reversed, so this test assumes a little-endian host; converting
  // back must restore the value.
  EXPECT_EQ(runtime::hton_l(0x01020304u), 0x04030201u);
  EXPECT_EQ(runtime::ntoh_l(runtime::hton_l(0xDEADBEEFu)), 0xDEADBEEFu);
  EXPECT_EQ(runtime::hton_s(0x0102), 0x0201);
  EXPECT_EQ(runtime::ntoh_s(runtime::hton_s(0xBEEF)), 0xBEEF);
}

TEST(Resources, ModulesHaveNoResourceDirectory) {
  // The last error is cleared first, so the later check sees only what `find_resource` set.
  win32::set_last_error(0);
  EXPECT_EQ(runtime::find_resource<char>(nullptr, reinterpret_cast<const char*>(1), reinterpret_cast<const char*>(6)),
            nullptr);
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_RESOURCE_DATA_NOT_FOUND_CODE);
}

class Locale : public ::testing::Test {
 protected:
  // Switches back to the C locale after each test, so case tables changed by a test do not leak
  // into later tests.
  void TearDown() override { runtime::locale::set("C"); }
};

TEST_F(Locale, ASetLocaleRebuildsTheCaseTables) {
  // A Latin-1 locale made for the test, so that the machine needs none installed.
  const fs::path dir = fs::path(KST_TEST_BINARY_DIR) / "locales";
  fs::create_directories(dir);
  const std::string locale_dir = (dir / "en_US.ISO-8859-1").string();
  // Builds the locale into the build directory the first time, and skips the test when `localedef`
  // cannot make it.
  if (!fs::exists(locale_dir + "/LC_CTYPE")) execute("localedef", ("-i en_US -f ISO-8859-1 " + locale_dir).c_str(), true);
  if (!fs::exists(locale_dir + "/LC_CTYPE")) GTEST_SKIP() << "localedef cannot make a Latin-1 locale";
  env_scope env;
  // LOCPATH makes the C library look for locales in the directory just filled.
  env.set("LOCPATH", dir.c_str());
  ASSERT_TRUE(runtime::locale::set("en_US.ISO-8859-1"));
  EXPECT_EQ(runtime::locale::charset(), "ISO-8859-1");
  // In Latin-1, upper-casing 0xE9 (é) gives 0xC9 (É), which shows the case tables were rebuilt for
  // the new locale.
  EXPECT_EQ(runtime::lstr_t::uc('\xe9'), '\xc9');
  EXPECT_FALSE(runtime::locale::set("xx_NOWHERE.none"));
  // A failed switch leaves the previous locale's tables in place.
  EXPECT_EQ(runtime::lstr_t::uc('\xe9'), '\xc9');
  ASSERT_TRUE(runtime::locale::set("C"));
  EXPECT_EQ(runtime::locale::name(), "C");
  // In the C locale, bytes above 0x7F are left unchanged by `uc`.
  EXPECT_EQ(runtime::lstr_t::uc('\xe9'), '\xe9');
  env.set("LC_ALL", "C.UTF-8");
  // `setup` takes the locale from the environment, here LC_ALL, so the character set becomes
  // UTF-8.
  EXPECT_TRUE(runtime::locale::setup());
  EXPECT_EQ(runtime::locale::charset(), "UTF-8");
}

// 8-4-4-4-12 lower-case hexadecimal digits, version 1, the clock sequence's top bits 01.
bool uuid_layout(const std::string& u) {
  if (u.size() != 36) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (u[i] == '-')) return false;
    if (!dash && !std::isdigit(static_cast<unsigned char>(u[i])) && (u[i] < 'a' || u[i] > 'f')) return false;
  }
  // Position 14 holds the version digit. A digit from '4' to '7' at position 19 has top bits 01:
  // '4' is 0100 and '7' is 0111.
  return u[14] == '1' && u[19] >= '4' && u[19] <= '7';
}

// The time of a UUID text, in 100-ns units since 1582-10-15.
std::uint64_t uuid_time(const std::string& u) {
  const std::uint64_t low = std::stoull(u.substr(0, 8), nullptr, 16);
  const std::uint64_t mid = std::stoull(u.substr(9, 4), nullptr, 16);
  // The mask drops the version digit, leaving the 60-bit time split across the three leading
  // fields.
  const std::uint64_t high = std::stoull(u.substr(14, 4), nullptr, 16) & 0x0FFF;
  return (high << 48) | (mid << 32) | low;
}

TEST(Uuid, LayoutNodeAndClockSequence) {
  const std::string a = runtime::get_uuid();
  const std::string b = runtime::get_uuid();
  EXPECT_TRUE(uuid_layout(a)) << a;
  EXPECT_TRUE(uuid_layout(b)) << b;
  EXPECT_NE(a, b);
  EXPECT_LT(uuid_time(a), uuid_time(b));
  const auto p = static_cast<std::uint16_t>(::getpid());
  // The node field starts with the pid mixed with itself shifted left by 7 and cut to 16 bits,
  // written low byte first. For pid 0x1234 the mixed value is 0x0834, giving "3408".
  const auto mixed = static_cast<std::uint16_t>(p ^ (p << 7));
  EXPECT_EQ(a.substr(24, 4), runtime::d_format("%02x%02x", mixed & 0xFF, mixed >> 8));
  // The node part is the same for every UUID the process makes.
  EXPECT_EQ(a.substr(24), b.substr(24));
  const unsigned seq_a = std::stoul(a.substr(19, 4), nullptr, 16) & 0x3FFF;
  const unsigned seq_b = std::stoul(b.substr(19, 4), nullptr, 16) & 0x3FFF;
  // The clock sequence grows by one between calls and wraps within 14 bits, so 0x3FFF is followed
  // by 0.
  EXPECT_EQ(seq_b, (seq_a + 1) & 0x3FFF);
  // Within a few seconds of the wall clock.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr) + 12219292800LL) * 10000000u;
  EXPECT_LT(now > uuid_time(a) ? now - uuid_time(a) : uuid_time(a) - now, 50000000u);
  EXPECT_FALSE(runtime::uuid::is_internal_generator());
}

TEST(Uuid, TimesIncreaseWhenTheClockStandsStillOrGoesBack) {
  namespace ud = runtime::uuid_detail;
  // A little ahead of what the generator gave last, so that this test starts from a clean
  // state and leaves the wall clock only a moment behind.
  const std::uint64_t t = uuid_time(runtime::get_uuid()) + 1000000;
  EXPECT_EQ(uuid_time(ud::make_at(t)), t);
  // A repeated or older time gives the last time plus one, so times strictly increase.
  EXPECT_EQ(uuid_time(ud::make_at(t)), t + 1);  // same millisecond
  EXPECT_EQ(uuid_time(ud::make_at(t)), t + 2);
  EXPECT_EQ(uuid_time(ud::make_at(t - 10000)), t + 3);  // the clock went back
  EXPECT_EQ(uuid_time(ud::make_at(t + 1)), t + 4);      // forward, but not past what was given
  // A time past the last one given is used as it is.
  EXPECT_EQ(uuid_time(ud::make_at(t + 10000)), t + 10000);
  // Back by an hour, far more than 32 bits of adjustment can say.
  EXPECT_EQ(uuid_time(ud::make_at(t - 36000000000ull)), t + 10001);
  EXPECT_EQ(uuid_time(ud::make_at(t - 36000000000ull)), t + 10002);
  EXPECT_EQ(uuid_time(ud::make_at(t + 20000)), t + 20000);
}

TEST(Uuid, UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made)
    threads.emplace_back([&list] {
      for (int i = 0; i < 2000; ++i) list.push_back(runtime::get_uuid());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  // 4 threads each make 2000 UUIDs, and all 8000 must differ.
  EXPECT_EQ(all.size(), 8000u);
}

class ReadEntireFile : public kst_test::scratch {};

TEST_F(ReadEntireFile, AppendsTheWholeFile) {
  std::string big(10000, '\0');
  // Multiplying the index by 7 walks through every byte value, NUL included, so the read must not
  // stop at any byte.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put(at("big"), big);
  std::string out = "kept:";
  // The returned reference is the output string itself, and the file is appended after the
  // existing text.
  EXPECT_EQ(&runtime::utils::common::read_entire_file(out, at("big").c_str()), &out);
  EXPECT_EQ(out, "kept:" + big);
  put(at("empty"), "");
  std::string none;
  EXPECT_EQ(runtime::utils::common::read_entire_file(none, at("empty").c_str()), "");
}

TEST_F(ReadEntireFile, ErrorsNameTheFileAndTheReason) {
  std::string out;
  try {
    runtime::utils::common::read_entire_file(out, at("missing").c_str());
    ADD_FAILURE();
  } catch (const exceptions_namespace::io_error_exception::shell& e) {
    // The message must start with the file name and the reason it could not be opened for reading.
    EXPECT_EQ(std::string(e.what()).rfind("unable to open file \"" + at("missing") + "\" for read because of ", 0), 0u)
        << e.what();
  }
  try {
    // A directory also fails; the message must name it and give a reason.
    runtime::utils::common::read_entire_file(out, dir_.c_str());
    ADD_FAILURE();
  } catch (const exceptions_namespace::io_error_exception::shell& e) {
    EXPECT_NE(std::string(e.what()).find("\" because of "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(dir_), std::string::npos) << e.what();
  }
}

}  // namespace
