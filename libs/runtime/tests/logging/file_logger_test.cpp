// The file logger: rotation specifications, headers, rotation by size and by time, gzip of
// old files, re-creation of a lost file, and the errors of paths that cannot be logs.
#include "logging/file_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "faults.h"
#include "fs/fixture.h"
#include "init/tunables_internal.h"
#include "logging/fixture.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"

namespace {

namespace lg = runtime::logging;
using lg::make_code;

const unsigned k_info = make_code(3, lg::msgclass::INFO);

class FileLogger : public kst_test::scratch {
 protected:
  void SetUp() override {
    scratch::SetUp();
    lg::drop_all_loggers();
    lg::last_repeat_avail(false);
  }
  void TearDown() override {
    lg::drop_all_loggers();
    lg::last_repeat_avail(true);
    lg::create::fd(nullptr, 2, true, true);
    scratch::TearDown();
  }

  // The decompressed bytes of a gzip file, read with zlib; "(unreadable)" on any error, and for
  // anything that is not gzip (zlib would read it as it stands).
  static std::string gunzip(const std::string& path) {
    if (get(path).rfind("\x1f\x8b", 0) != 0) return "(unreadable)";
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return "(unreadable)";
    std::string out;
    char buffer[65536];
    int n;
    while ((n = gzread(gz, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    const bool ok = n == 0 && gzclose(gz) == Z_OK;
    return ok ? out : "(unreadable)";
  }

  // A gzip file of `content`; "(truncated)" before the content cuts the file off halfway.
  static void put_gzip(const std::string& path, std::string content) {
    const bool truncated = content.rfind("(truncated)", 0) == 0;
    if (truncated) content.erase(0, 11);
    gzFile gz = gzopen(path.c_str(), "wb9");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, content.data(), static_cast<unsigned>(content.size())), static_cast<int>(content.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
    if (truncated) {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(get(path).size() / 2)), 0);
    }
  }

  // The texts of the lines of a log file, after the time, header and subsystem.
  static std::vector<std::string> texts(const std::string& content) {
    std::vector<std::string> out;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      EXPECT_FALSE(line.empty() || line.back() != '\r') << line;
      line.pop_back();
      std::size_t at = line.find("] ");
      at = line.find(' ', line.find_first_not_of(' ', at + 2));  // past the thread name column
      while (at < line.size() && line[at] == ' ') ++at;
      if (line.compare(at, 1, "[") == 0) at = line.find("] ", at) + 2;
      out.push_back(line.substr(at));
    }
    return out;
  }

  // The next local midnight as a schedule shows it.
  static std::string next_midnight() {
    const time_t tomorrow = ::time(nullptr) + 86400;
    tm local{};
    localtime_r(&tomorrow, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d 00:00:00.000", &local);
    return text;
  }

  // The re-create gap for a test, which also spaces the tries of a rotation that could not go
  // ahead; the load's value is back when the test ends.
  struct recreate_gap {
    explicit recreate_gap(runtime::timegap_t gap) : saved(runtime::tunables::log_recreate_gap) {
      runtime::tunables::log_recreate_gap = gap;
    }
    ~recreate_gap() { runtime::tunables::log_recreate_gap = saved; }
    const runtime::timegap_t saved;
  };

  // How often each numbered line ("L <n> ...") stands in a log file.
  static std::map<int, int> numbered_lines(const std::string& path) {
    std::map<int, int> kept;
    for (const std::string& text : texts(get(path))) {
      int n = 0;
      if (std::sscanf(text.c_str(), "L %d ", &n) == 1) ++kept[n];
    }
    return kept;
  }

  // Waits until the monotonic clock has passed `gap` from now.
  static void pass(runtime::timegap_t gap) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(gap.ticks * 10) + std::chrono::milliseconds(10));
  }

  // The descriptors open in this process, in ascending order.
  static std::vector<int> open_descriptors() {
    std::vector<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int d = std::stoi(entry.path().filename());
      // The listing's own descriptor is closed by now.
      if (::fcntl(d, F_GETFD) != -1) open.push_back(d);
    }
    std::sort(open.begin(), open.end());
    return open;
  }

  // The descriptor open on `path`, else -1.
  static int descriptor_of(const std::string& path) {
    const std::filesystem::path file = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) == file) return std::stoi(entry.path().filename());
    }
    return -1;
  }

  // A soft limit of descriptors for a test under which `free` numbers are free; the one before
  // is back when the test ends.
  struct descriptor_limit {
    explicit descriptor_limit(int free) {
      EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
      rlimit lower = saved;
      lower.rlim_cur = 0;
      for (; free > 0; ++lower.rlim_cur) free -= ::fcntl(static_cast<int>(lower.rlim_cur), F_GETFD) == -1 ? 1 : 0;
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    }
    ~descriptor_limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
  };

  static void log_bytes(std::uint64_t bytes, const char* tag) {
    const std::string filler(900, 'f');
    for (std::uint64_t n = 0; n < bytes; n += 1000) lg::log(k_info, "%s %s", tag, filler.c_str());
  }
};

TEST_F(FileLogger, SpecificationsDescriptionsAndHeaders) {
  struct row {
    const char* rotation;
    const char* description;
    const char* second_header;
  };
  const std::vector<row> rows = {
      {nullptr, ":f=10:c=y:s=100m", "Keep 10 old compressed files based on 100MB size limit"},
      {"NONE", ":f=10:c=y", "Disable log rotation"},
      {"none", ":f=10:c=y", "Disable log rotation"},
      {"10,10m", ":f=10:c=y:s=10m", "Keep 10 old compressed files based on 10MB size limit"},
      {"20,512k", ":f=20:c=y:s=512k", "Keep 20 old compressed files based on 1MB size limit"},
      {"0,0", ":f=1:c=y:s=1m", "Keep 1 old compressed file based on 1MB size limit"},
      {"100M", ":f=10:c=y:s=100m", "Keep 10 old compressed files based on 100MB size limit"},
      {"5,", ":f=10:c=y:s=5m", "Keep 10 old compressed files based on 5MB size limit"},
      {"3p,2G", ":f=3:c=n:s=2g", "Keep 3 old plain files based on 2GB size limit"},
      {"3z,2h", ":f=3:c=y:t=2h", "Keep 3 old compressed files based on 2 hours time limit (scheduled at "},
      {"7,1i", ":f=7:c=y:t=1m", "Keep 7 old compressed files based on 1 minute time limit (scheduled at "},
      {"4P,1W", ":f=4:c=n:t=1w", "Keep 4 old plain files based on 1 week time limit (scheduled at "},
  };
  for (const row& r : rows) {
    const std::string path = at("spec.log");
    {
      lg::impl::file f(nullptr, path.c_str(), r.rotation, nullptr);
      EXPECT_EQ(f.describe(), "file://" + path + r.description) << (r.rotation ? r.rotation : "null");
    }
    const std::vector<std::string> lines = texts(get(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 51), "Logfile was created by Kestrel Version master Build");
    EXPECT_EQ(lines[1].substr(0, std::strlen(r.second_header)), r.second_header);
    ::unlink(path.c_str());
  }
}

TEST_F(FileLogger, FaultySpecifications) {
  const std::vector<std::pair<const char*, std::string>> faults = {
      {"3,10mb", "invalid suffix \"mb\" in limit part \"10mb\" of rotation \"3,10mb\""},
      {"3x,10m", "invalid suffix \"x\" in file number part \"3x\" of rotation \"3x,10m\""},
      {"10 m", "invalid suffix \" m\" in limit part \"10 m\" of rotation \"10 m\""},
      {"weekly", "invalid suffix \"weekly\" in limit part \"weekly\" of rotation \"weekly\""},
      // Numbers the logger cannot hold, and schedules beyond the times a timestamp holds.
      {"4294967297,1m",
       "too large number \"4294967297\" in file number part \"4294967297\" of rotation \"4294967297,1m\""},
      {"17179869184g",
       "too large number \"17179869184\" in limit part \"17179869184g\" of rotation \"17179869184g\""},
      {"18446744073709551616",
       "too large number \"18446744073709551616\" in limit part \"18446744073709551616\" of rotation "
       "\"18446744073709551616\""},
      {"3,99999999999999999999w",
       "too large number \"99999999999999999999\" in limit part \"99999999999999999999w\" of rotation "
       "\"3,99999999999999999999w\""},
      {"8000408000i", "too large number \"8000408000\" in limit part \"8000408000i\" of rotation \"8000408000i\""},
      {"3p,152503w", "too large number \"152503\" in limit part \"152503w\" of rotation \"3p,152503w\""},
      {"47000w", "unable to schedule rotation after 47000 weeks because of time out of range"},
      {"330000d", "unable to schedule rotation after 330000 days because of time out of range"},
      {"8000000h", "unable to schedule rotation after 8000000 hours because of time out of range"},
      {"1,1537228672i", "unable to schedule rotation after 1537228672 minutes because of time out of range"},
  };
  for (const auto& [rotation, message] : faults) {
    try {
      lg::create::file(nullptr, at("bad.log").c_str(), rotation, nullptr);
      ADD_FAILURE() << rotation;
    } catch (const exceptions_namespace::logger_create_exception::shell& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_FALSE(present(at("bad.log")));
  std::size_t loggers = 0;
  lg::utils::show_logs([&](const runtime::lstr_t&, const runtime::lstr_t&, unsigned, std::uint64_t) { ++loggers; });
  EXPECT_EQ(loggers, 1u);  // the controller only
}

TEST_F(FileLogger, RotatedNames) {
  struct row {
    std::string path;
    const char* rotation;
    unsigned index;
    bool gz;
    std::string name;
  };
  const std::vector<row> rows = {
      {at("loader.log"), "10,1m", 1, false, at("loader.1.log")},
      {at("loader.log"), "10,1m", 9, true, at("loader.9.log.gz")},
      {at("loader.log"), "11,1m", 1, false, at("loader.01.log")},
      {at("loader.log"), "11,1m", 10, false, at("loader.10.log")},
      {at("loader.log"), "100,1m", 99, true, at("loader.99.log.gz")},
      {at("loader"), "10,1m", 1, false, at("loader.1")},
      {at("v1.2/loader"), "10,1m", 3, true, at("v1.2/loader.3.gz")},
  };
  for (const row& r : rows) {
    lg::impl::file f(nullptr, r.path.c_str(), r.rotation, nullptr);
    EXPECT_EQ(f.rotated_name(r.index, r.gz), r.name);
  }
}

TEST_F(FileLogger, OpeningHeaders) {
  const std::string path = at("logs/sub/app.log");
  lg::create::file(nullptr, path.c_str(), "NONE", nullptr);
  lg::log(k_info, "first");
  lg::drop_all_loggers();
  EXPECT_EQ(perms(path), 0640u);
  static const char application[] = "Probe";
  lg::set_application(application);
  lg::create::file(nullptr, path.c_str(), "NONE", nullptr);
  lg::set_application("Kestrel");
  lg::drop_all_loggers();
  lg::create::file(nullptr, path.c_str(), nullptr, "Custom header");
  lg::drop_all_loggers();
  const std::vector<std::string> lines = texts(get(path));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].substr(0, 31), "Logfile was created by Kestrel ");
  EXPECT_EQ(lines[2], "first");
  EXPECT_EQ(lines[3].substr(0, 28), "Logfile was opened by Probe ");
  EXPECT_EQ(lines[3].back(), ')');
  EXPECT_EQ(lines[5], "Custom header");
  EXPECT_EQ(lines[6], "Keep 10 old compressed files based on 100MB size limit");
}

TEST_F(FileLogger, SizeRotationCompressesOldFilesThatZlibRestores) {
  const std::string path = at("app.log");
  lg::create::file(nullptr, path.c_str(), "3,1m", nullptr);
  // Lines of one length up to just below the limit; the next one triggers the rotation.
  const std::string filler(900, 'f');
  const std::size_t header = get(path).size();
  lg::log(k_info, "a %s", filler.c_str());
  const std::size_t line = get(path).size() - header;
  for (std::size_t size = line; size + line < 1048576; size += line) lg::log(k_info, "a %s", filler.c_str());
  const std::string before = get(path);
  lg::log(k_info, "b %s", filler.c_str());
  lg::drop_all_loggers();  // waits for the compression

  EXPECT_FALSE(present(at("app.1.log")));
  const std::string old = gunzip(at("app.1.log.gz"));
  ASSERT_GT(old.size(), before.size());
  EXPECT_EQ(old.substr(0, before.size()), before);
  const std::vector<std::string> tail = texts(old.substr(before.size()));
  EXPECT_EQ(tail, (std::vector<std::string>{"b " + filler, "Logfile is over 1MB limit"}));
  EXPECT_EQ(texts(get(path)).size(), 2u);
  EXPECT_EQ(texts(get(path))[0].substr(0, 20), "Logfile was created ");
}

TEST_F(FileLogger, OldFilesShiftAndTheOldestGoes) {
  const std::string path = at("app.log");
  lg::create::file(nullptr, path.c_str(), "3,1m", nullptr);
  for (const char* tag : {"one", "two", "three"}) log_bytes(1100000, tag);
  lg::drop_all_loggers();
  const std::string newest = gunzip(at("app.1.log.gz"));
  const std::string older = gunzip(at("app.2.log.gz"));
  EXPECT_FALSE(present(at("app.3.log.gz")));
  // Each rotation comes after 1 MiB of lines: the blocks of 1.1 MB overlap the files.
  EXPECT_NE(newest.find("] three "), std::string::npos);
  EXPECT_EQ(newest.find("] one "), std::string::npos);
  EXPECT_NE(older.find("] two "), std::string::npos);
  EXPECT_EQ(older.find("] three "), std::string::npos);
  EXPECT_EQ(get(path).find("] two "), std::string::npos);
}

// The old files are found by reading the directory: a count near 2^32 rotates as soon as a
// small one, and the files that exist move on by one, gaps and the oldest name as the count
// says; names of another width or form are left alone.
TEST_F(FileLogger, AHugeFileCountMovesTheFilesThatExist) {
  const std::string path = at("app.log");
  const struct {
    const char* name;
    const char* after;  // where its content is after one rotation
  } files[] = {{"app.0000000001.log", "app.0000000002.log"},
               {"app.0000000003.log", "app.0000000004.log"},
               {"app.4294967293.log", "app.4294967294.log"},  // the oldest replaces the last
               {"app.1.log", "app.1.log"},
               {"app.00000000001.log", "app.00000000001.log"},
               {"app.0000000001.log.gz", "app.0000000001.log.gz"}};
  put(at("app.4294967294.log"), "replaced");
  for (const auto& f : files) put(at(f.name), f.name);
  lg::create::file(nullptr, path.c_str(), "4294967295p,1m", nullptr);
  log_bytes(1100000, "x");
  lg::drop_all_loggers();
  for (const auto& f : files) EXPECT_EQ(get(at(f.after)), f.name);
  for (const char* gone : {"app.0000000003.log", "app.4294967293.log"}) EXPECT_FALSE(present(at(gone))) << gone;
  EXPECT_NE(get(at("app.0000000001.log")).find("Logfile is over 1MB limit"), std::string::npos);
}

// A listing of the directory that fails part-way is reported, and the old files are looked up
// by name instead: each moves on by one and none is replaced.
TEST_F(FileLogger, AListingThatFailsPartWayLosesNoOldFile) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  auto memory = std::make_shared<kst_test::memory_logger>("CRIT,Logger:ERROR");
  lg::add_logger(memory);
  for (int n = 1; n <= 3; ++n) put(at("app." + std::to_string(n) + ".log"), "old " + std::to_string(n));
  const unsigned long injected = faults::injected();
  faults::set_readdir_eio_at("app.1.log");
  lg::create::file(nullptr, at("app.log").c_str(), "10p,1m", nullptr);
  log_bytes(1100000, "x");
  lg::drop_all_loggers();
  faults::clear();
  EXPECT_GT(faults::injected(), injected);

  for (int n = 1; n <= 3; ++n) EXPECT_EQ(get(at("app." + std::to_string(n + 1) + ".log")), "old " + std::to_string(n));
  EXPECT_NE(get(at("app.1.log")).find("Logfile is over 1MB limit"), std::string::npos);
  ASSERT_EQ(memory->written.size(), 1u);
  const std::string& error = memory->written[0];
  const std::string expected = "Unable to read directory \"" + dir_ + "\" because of input/output error (errno=5)";
  EXPECT_EQ(error.substr(error.find("[Logger] ") + 9, expected.size()), expected);
}

// A directory that cannot be listed: the old files are looked up by name from the newest on,
// only as far as they run unbroken, whatever the count. The files beyond a gap stay until the
// run reaches them.
TEST_F(FileLogger, AnUnlistableDirectoryLooksUpOnlyTheOldFilesThatExist) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  put(at("app.0000000001.log"), "old 1");
  put(at("app.0000000003.log"), "old 3");
  const unsigned long injected = faults::injected();
  faults::set_opendir_eacces(dir_);
  lg::create::file(nullptr, at("app.log").c_str(), "4294967295p,1m", nullptr);
  log_bytes(3 * 1100000, "x");  // three rotations
  lg::drop_all_loggers();
  faults::clear();
  EXPECT_GT(faults::injected(), injected);

  EXPECT_EQ(get(at("app.0000000004.log")), "old 1");
  EXPECT_EQ(get(at("app.0000000005.log")), "old 3");
  EXPECT_FALSE(present(at("app.0000000006.log")));
  std::string all = get(at("app.log"));
  for (const char* n : {"1", "2", "3"}) all += get(at(std::string("app.000000000") + n + ".log"));
  std::size_t lines = 0;
  for (std::size_t from = all.find("] x "); from != std::string::npos; from = all.find("] x ", from + 1)) ++lines;
  EXPECT_EQ(lines, 3300u);
}

// A name that cannot be looked up may stand for an old file: the rotation fails and is reported,
// nothing moves and the live file goes on past its limit. It is tried again, and reported again,
// only once the re-create gap has passed; the first try that can tell the names goes ahead.
TEST_F(FileLogger, ANameThatCannotBeLookedUpStopsTheRotation) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  auto memory = std::make_shared<kst_test::memory_logger>("CRIT,Logger:ERROR");
  put(at("app.1.log"), "old 1");
  put(at("app.2.log"), "old 2");
  faults::set_opendir_eacces(dir_);
  faults::set_lstat_eio(at("app.2.log"));
  {
    const recreate_gap gap(runtime::timegap_t(0, 0, 1, 0));  // an hour
    lg::add_logger(memory);
    lg::create::file(nullptr, at("app.log").c_str(), "10p,1m", nullptr);
    log_bytes(2200000, "x");  // a thousand lines past the limit
    lg::drop_all_loggers();
  }
  EXPECT_EQ(get(at("app.1.log")), "old 1");
  EXPECT_EQ(get(at("app.2.log")), "old 2");
  EXPECT_FALSE(present(at("app.3.log")));
  const std::vector<std::string> errors = memory->snapshot();
  ASSERT_EQ(errors.size(), 1u);
  const std::string expected = "Unable to rotate logfile because of unable to get file \"" + at("app.2.log") +
                               "\" information because of input/output error (errno=5)";
  EXPECT_EQ(errors[0].substr(errors[0].find("[Logger] ") + 9, expected.size()), expected);

  faults::clear();
  lg::create::file(nullptr, at("app.log").c_str(), "10p,1m", nullptr);
  lg::log(k_info, "after");
  lg::drop_all_loggers();
  EXPECT_EQ(get(at("app.2.log")), "old 1");
  EXPECT_EQ(get(at("app.3.log")), "old 2");
  // The live file kept every line until the rotation that could go ahead.
  const std::vector<std::string> rotated = texts(get(at("app.1.log")));
  EXPECT_EQ(std::count_if(rotated.begin(), rotated.end(), [](const std::string& t) { return t[0] == 'x'; }), 2200);
  ASSERT_GE(rotated.size(), 2u);
  EXPECT_EQ(rotated[rotated.size() - 2], "after");
  EXPECT_EQ(rotated.back(), "Logfile is over 1MB limit");
}

TEST_F(FileLogger, PlainOldFilesAndASingleFile) {
  lg::create::file(nullptr, at("plain.log").c_str(), "2p,1m", nullptr);
  lg::create::file(nullptr, at("single.log").c_str(), "0,0", nullptr);
  log_bytes(1100000, "p");
  lg::drop_all_loggers();
  EXPECT_NE(get(at("plain.1.log")).find("Logfile is over 1MB limit"), std::string::npos);
  EXPECT_FALSE(present(at("plain.1.log.gz")));
  // One file in all: it is truncated at the limit, no old file remains.
  EXPECT_FALSE(present(at("single.1.log")));
  EXPECT_FALSE(present(at("single.1.log.gz")));
  EXPECT_LT(get(at("single.log")).size(), 200000u);
}

TEST_F(FileLogger, AFileFromAnEarlierDayRotatesDailyWithTheFirstLine) {
  const std::string path = at("daily.log");
  put(path, "20000101.000000.00 inf [00001 0001] noname old line\r\n");
  lg::create::file(nullptr, path.c_str(), "3p,1d", nullptr);
  lg::log(k_info, "today");
  lg::drop_all_loggers();
  const std::vector<std::string> old = texts(get(at("daily.1.log")));
  ASSERT_EQ(old.size(), 5u);
  EXPECT_EQ(old[0], "old line");
  EXPECT_EQ(old[1].substr(0, 19), "Logfile was opened ");
  // The schedule of the old file was the midnight after its first line.
  EXPECT_EQ(old[2], "Keep 3 old plain files based on 1 day time limit (scheduled at 2000-01-02 00:00:00.000)");
  EXPECT_EQ(old[3], "today");
  EXPECT_EQ(old[4], "It is time for logfile rotation");

  const std::vector<std::string> live = texts(get(path));
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1], "Keep 3 old plain files based on 1 day time limit (scheduled at " + next_midnight() + ")");
}

// A first line beyond the times a timestamp holds is no time stamp; one whose next rotation
// would be beyond them refuses the log.
TEST_F(FileLogger, FirstLinesAtTheEndOfTime) {
  const std::string path = at("late.log");
  put(path, "99991231.235959.99 inf [00001 0001] noname old line\r\n");
  lg::create::file(nullptr, path.c_str(), "3p,1d", nullptr);
  lg::drop_all_loggers();
  const std::vector<std::string> lines = texts(get(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Keep 3 old plain files based on 1 day time limit (scheduled at " + next_midnight() + ")");

  put(path, "29230101.000000.00 inf [00001 0001] noname old line\r\n");
  try {
    lg::create::file(nullptr, path.c_str(), "3p,52w", nullptr);
    ADD_FAILURE() << "a log that cannot be scheduled was made";
  } catch (const exceptions_namespace::logger_create_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to schedule rotation after 52 weeks because of time out of range");
  }
}

TEST_F(FileLogger, ALostFileIsRecreated) {
  const recreate_gap gap(runtime::timegap_t::from_ticks(1));
  const std::string path = at("lost.log");
  lg::create::file(nullptr, path.c_str(), "NONE", nullptr);
  ::unlink(path.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  lg::log(k_info, "after");
  lg::drop_all_loggers();
  const std::vector<std::string> lines = texts(get(path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 20), "Logfile was created ");
  EXPECT_EQ(lines[2], "Log file was suddenly lost (removed outside software?) and re-created");
  EXPECT_EQ(lines[3], "after");
}

TEST_F(FileLogger, PathsThatCannotBeLogs) {
  auto message = [](const std::string& path) -> std::string {
    try {
      lg::create::file(nullptr, path.c_str(), nullptr, nullptr);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(created)";
  };
  EXPECT_EQ(message(dir_), "unable to use directory \"" + dir_ + "\" as log file");

  put(at("plain"), "x");
  const std::string under_file = message(at("plain/logs/app.log"));
  EXPECT_EQ(under_file.substr(0, under_file.find(" because of ", 80)),
            "unable to create file \"" + at("plain/logs/app.log") + "\" because of unable to create directory \"" +
                at("plain/logs") + "\"");
  try {
    lg::create::file(nullptr, at("plain/logs/app.log").c_str(), nullptr, nullptr);
  } catch (const exceptions_namespace::creat_io_error_exception::shell&) {
  }

  const std::string in_proc = message("/proc/kst-no-log.log");
  EXPECT_EQ(in_proc.substr(0, 48), "unable to open file \"/proc/kst-no-log.log\" becau");
}

TEST_F(FileLogger, ADeviceIsWrittenButNeverRotated) {
  lg::create::file(nullptr, "/dev/null", "1,1m", nullptr);
  log_bytes(1100000, "n");
  lg::drop_all_loggers();
  EXPECT_FALSE(present("/dev/null.1"));
}

struct notices : lg::error::if_notify_t {
  void notify(int kind, const runtime::lstr_t& text) override { got.emplace_back(kind, text.to_string()); }
  std::vector<std::pair<int, std::string>> got;
};

TEST_F(FileLogger, RotationAndCompressionErrorsBecomeErrorLinesAndNotices) {
  const recreate_gap gap(runtime::timegap_t(0, 0, 1, 0));  // one try of each rotation
  auto handler = std::make_shared<notices>();
  lg::error::insert_handler(handler);
  auto memory = std::make_shared<kst_test::memory_logger>("CRIT,Logger:ERROR");
  lg::add_logger(memory);

  // The newest old file cannot be replaced: a directory with something in it stands there.
  ASSERT_EQ(::mkdir(at("blocked.1.log").c_str(), 0755), 0);
  put(at("blocked.1.log/keep"), "x");
  // The compressed file cannot take its name: a directory stands there.
  ASSERT_EQ(::mkdir(at("nogz.1.log.gz").c_str(), 0755), 0);
  lg::create::file("Logger:ERROR", at("blocked.log").c_str(), "2p,1m", nullptr);
  lg::create::file("Logger:ERROR", at("nogz.log").c_str(), "2,1m", nullptr);
  log_bytes(1100000, "e");
  // The compression reports through the loggers in the list: wait for it before they go.
  for (int i = 0; i < 6000 && memory->snapshot().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  lg::log(k_info, "delivers the last notices");
  lg::drop_all_loggers();
  lg::error::remove_handler(handler);

  std::vector<std::string> errors;
  for (const std::string& line : memory->written) errors.push_back(line.substr(line.find("[Logger] ") + 9));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].substr(0, errors[0].find(" because of ")),
            "Unable to rename \"" + at("blocked.log") + "\" to \"" + at("blocked.1.log") + "\"");
  EXPECT_EQ(errors[1].substr(0, errors[1].find(" because of ")),
            "Unable to rename \"" + at("nogz.1.log.gz.tmp") + "\" to \"" + at("nogz.1.log.gz") + "\"");
  std::vector<std::string> rotation_notices;
  for (const auto& [kind, text] : handler->got)
    if (kind == 1) rotation_notices.push_back(text);
  EXPECT_EQ(rotation_notices, errors);
  // The plain old file stays when it could not be compressed, and nothing of its compression.
  EXPECT_NE(get(at("nogz.1.log")).find("Logfile is over 1MB limit"), std::string::npos);
  EXPECT_FALSE(present(at("nogz.1.log.gz.tmp")));
  // The live file that could not be moved goes on past its limit, with every line.
  const std::vector<std::string> live = texts(get(at("blocked.log")));
  EXPECT_EQ(std::count_if(live.begin(), live.end(), [](const std::string& t) { return t[0] == 'e'; }), 1100);
  EXPECT_EQ(std::count(live.begin(), live.end(), "Logfile is over 1MB limit"), 1);
}

// A failing disk, a file that cannot be moved, opened or removed, a thread that cannot start, a
// live file that vanishes, a wall clock that is set back: each case logs numbered lines ("L
// <writer> <n>") through one or two file loggers while its fault strikes, and says which lines
// must still be in the log directory afterwards (the compressed files included, each line once,
// every compressed file whole) and which old files must have kept their content. Every case must
// end: a logger never waits for itself, nor two for each other.
TEST_F(FileLogger, FailuresOnTheWayKeepTheLinesNoOtherFileHolds) {
  namespace faults = kst_testing::faults;
  const std::string long_name(250, 'n');
  struct failure_case {
    const char* what;
    const char* rotation;
    std::string name = "app";             // of the log file, ".log" added
    // Old files and their content, gzip for a ".gz" name ("(truncated)" before the content cuts it
    // off halfway).
    std::vector<std::pair<std::string, std::string>> before = {};
    std::function<void(const std::string& dir)> fault = {};  // set just before the loggers are made
    int writers = 1;                      // the first is the test's own thread
    int lines = 4500;                     // each, about 255 bytes a line
    bool two_loggers = false;             // "other.log" beside it takes every line too
    // Before the first writer's line n (0: never), what changes: by default the faults go.
    int midway_at = 0;
    std::function<void(const std::string& dir)> midway = {};
    // The re-create gap, and the first writer's line before which it waits for the gap to pass.
    runtime::timegap_t gap = runtime::timegap_t::from_ticks(100000);  // 1 ms
    int pause_at = 0;
    // The first writer's lines kept from this one on, every other writer's all.
    int kept_from = 0;
    // Old files that must hold these (read with gzip for a ".gz" name), or be "(absent)".
    std::vector<std::pair<std::string, std::string>> after = {};
  };
  // What fills a disk stops doing so; the other faults stay.
  auto room_again = [](const std::string&) { faults::set_write_fails_after({}, 0, 0, 0); };
  const failure_case cases[] = {
      {.what = "a compression whose target fills up, slowly, with four writers",
       .rotation = "5,1m",
       .fault = [](const std::string& d) { faults::set_write_fails_after(d + "/app.1.log.gz*", 4000, ENOSPC, 300); },
       .writers = 4,
       .lines = 3300},
      {.what = "two loggers whose listings fail, eight writers",
       .rotation = "10p,1m",
       .fault = [](const std::string&) { faults::set_readdir_eio_at("."); },
       .writers = 8,
       .lines = 4000,
       .two_loggers = true},
      {.what = "a live file whose rotated name is too long", .rotation = "4p,1m", .name = long_name, .lines = 6000},
      {.what = "a live file that cannot be moved",
       .rotation = "4p,1m",
       .fault = [](const std::string& d) { faults::set_rename_fails(d + "/app.log", EIO, 0); },
       .lines = 6000},
      {.what = "an old file that cannot be moved once",
       .rotation = "5p,1m",
       .before = {{"app.1.log", "old 1"}, {"app.2.log", "old 2"}},
       .fault = [](const std::string& d) { faults::set_rename_fails(d + "/app.2.log", ENOSPC, 1); },
       .pause_at = 4300,  // the first rotation comes with about line 4000
       .after = {{"app.2.log", "old 1"}, {"app.3.log", "old 2"}}},
      {.what = "a compressed file that cannot be created once",
       .rotation = "5,1m",
       .fault = [](const std::string& d) { faults::set_open_fails(d + "/app.1.log.gz*", ENOSPC, 1, 1); },
       .lines = 8500},
      {.what = "a new live file that cannot be opened once",
       .rotation = "5,1m",
       .fault = [](const std::string& d) { faults::set_open_fails(d + "/app.log", EMFILE, 2, 1); },
       .lines = 6000,
       .gap = runtime::timegap_t(1, 0, 0, 0),
       .pause_at = 5000},  // the first rotation comes with about line 4100
      {.what = "a new live file that can never be made",
       .rotation = "5,1m",
       .fault = [](const std::string& d) { faults::set_open_fails(d + "/app.log", ENOSPC, 2, 0); },
       .lines = 6000},
      {.what = "a compression whose thread cannot start",
       .rotation = "5,1m",
       .fault = [](const std::string&) { faults::set_thread_starts_fail_from(1); },
       .lines = 8500},
      {.what = "a full disk that has room again",
       .rotation = "5,1m",
       .fault = [](const std::string& d) { faults::set_write_fails_after(d + "/app.log", 300000, ENOSPC, 0); },
       .lines = 4000,
       .midway_at = 2000,
       .pause_at = 2000,
       .kept_from = 2000},
      // A silenced file tries the descriptor it holds: it needs no new one to write again.
      {.what = "a full disk, then no free descriptor, then room again",
       .rotation = "5,1m",
       .fault =
           [](const std::string& d) {
             faults::set_write_fails_after(d + "/app.log", 300000, ENOSPC, 0);
             faults::set_open_fails(d + "/app.log", EMFILE, 2, 0);
           },
       .lines = 6000,
       .midway_at = 2000,
       .midway = room_again,
       .pause_at = 2000,
       .kept_from = 2000},
      {.what = "a rotation waiting for an inode, a full disk, then room but no inode",
       .rotation = "5,1m",
       .fault =
           [](const std::string& d) {
             faults::set_open_fails(d + "/app.log", ENOSPC, 2, 0);
             faults::set_write_fails_after(d + "/app.log", 1300000, ENOSPC, 0);  // after the rotation
           },
       .lines = 8000,
       .midway_at = 5500,
       .midway = room_again,
       .pause_at = 5500,
       .kept_from = 5500},
      // A rotation opens a new file where the live one vanished.
      {.what = "a live file removed, with a gap of 0",
       .rotation = "5,1m",
       .lines = 6000,
       .midway_at = 1000,
       .midway = [](const std::string& d) { ::unlink((d + "/app.log").c_str()); },
       .gap = runtime::timegap_t::from_ticks(0),
       .kept_from = 4500},  // the first rotation comes with about line 4000
      // The checks count on the monotonic clock.
      {.what = "a live file removed after the wall clock was set back an hour",
       .rotation = "5,1m",
       .fault = [](const std::string&) { faults::set_wall_clock_offset(3600); },
       .lines = 3000,
       .midway_at = 1000,
       .midway =
           [](const std::string& d) {
             faults::set_wall_clock_offset(0);
             ::unlink((d + "/app.log").c_str());
           },
       .gap = runtime::timegap_t(1, 0, 0, 0),
       .pause_at = 1001,
       .kept_from = 1001},
      // Each old file is kept in one form.
      {.what = "a plain old file that cannot be removed once its compressed form is made",
       .rotation = "5,1m",
       .fault = [](const std::string& d) { faults::set_unlink_fails(d + "/app.1.log", EROFS, 1); },
       .lines = 8500},
      {.what = "old files held in both forms",
       .rotation = "5,1m",
       .before = {{"app.1.log", "old 1"},
                  {"app.1.log.gz", "old 1"},
                  {"app.2.log", "old 2"},
                  {"app.2.log.gz", "(truncated)old 2"}},
       .after = {{"app.2.log.gz", "old 1"},
                 {"app.2.log", "(absent)"},
                 {"app.3.log", "old 2"},
                 {"app.3.log.gz", "(absent)"}}},
  };
  const faults::scope_t clear_at_end;
  const std::string filler(200, 'f');
  int n = 0;
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = at(std::to_string(++n));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const auto& [name, content] : c.before) {
      if (name.ends_with(".gz")) {
        put_gzip(dir + "/" + name, content);
      } else {
        put(dir + "/" + name, content);
      }
    }
    // The tries of a rotation that could not go ahead, and the checks, come once the gap passed
    // on the monotonic clock.
    const recreate_gap gap(c.gap);

    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    auto write = [&](int writer) {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < c.lines; ++i) {
        if (writer == 0 && i == c.midway_at && i != 0) {
          if (c.midway) {
            c.midway(dir);
          } else {
            faults::clear();
          }
        }
        if (writer == 0 && i == c.pause_at && i != 0)
          std::this_thread::sleep_for(std::chrono::nanoseconds(c.gap.ticks * 10) + std::chrono::milliseconds(10));
        lg::log(k_info, "L %d %d %s", writer, i, filler.c_str());
      }
      ++done;
    };
    // The threads start before the fault, which may be that no thread can start. A logger that
    // waits for itself never lets its writers end: told apart from a slow machine by a minute.
    std::thread watchdog([&] {
      for (int i = 0; i < 6000 && done.load() < c.writers; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done.load() < c.writers) {
        std::fprintf(stderr, "%s: the writers hang\n", c.what);
        std::_Exit(1);
      }
    });
    std::vector<std::thread> others;
    for (int w = 1; w < c.writers; ++w) others.emplace_back(write, w);
    const unsigned long injected = faults::injected();
    if (c.fault) c.fault(dir);
    lg::create::file(nullptr, (dir + "/" + c.name + ".log").c_str(), c.rotation, nullptr);
    if (c.two_loggers) lg::create::file(nullptr, (dir + "/other.log").c_str(), c.rotation, nullptr);
    go = true;
    write(0);
    for (std::thread& t : others) t.join();
    watchdog.join();
    lg::drop_all_loggers();
    faults::clear();
    if (c.fault) {
      EXPECT_GT(faults::injected(), injected);
    }

    for (const char* logger : {"app.", "other."}) {
      if (*logger == 'o' && !c.two_loggers) continue;
      const std::string prefix = *logger == 'a' ? c.name + "." : logger;
      std::map<std::pair<int, int>, int> kept;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string file = entry.path().filename();
        if (file.rfind(prefix, 0) != 0) continue;
        EXPECT_FALSE(file.ends_with(".tmp")) << file;
        const std::string content = file.ends_with(".gz") ? gunzip(entry.path()) : get(entry.path());
        EXPECT_NE(content, "(unreadable)") << file;
        for (std::size_t at = content.find("] L "); at != std::string::npos; at = content.find("] L ", at + 1)) {
          int writer = 0, line = 0;
          if (std::sscanf(content.c_str() + at, "] L %d %d ", &writer, &line) == 2) ++kept[{writer, line}];
        }
      }
      std::size_t missing = 0, twice = 0;
      for (int w = 0; w < c.writers; ++w)
        for (int i = w == 0 ? c.kept_from : 0; i < c.lines; ++i) missing += kept.count({w, i}) == 0 ? 1 : 0;
      for (const auto& [line, count] : kept) twice += count > 1 ? 1 : 0;
      EXPECT_EQ(missing, 0u) << logger << "log: " << kept.size() << " lines kept";
      EXPECT_EQ(twice, 0u) << logger << "log: lines kept more than once";
    }
    for (const auto& [name, content] : c.after) {
      const std::string path = dir + "/" + name;
      const std::string found = !present(path) ? "(absent)" : name.ends_with(".gz") ? gunzip(path) : get(path);
      EXPECT_EQ(found, content) << name;
    }
  }
}

// A logger that leaves the list has finished its compression when the call returns, whoever
// still holds it; a new logger on the same path, made at once while threads log, meets nothing of
// the old one: each line is in one file once, every old file reads and nothing fails.
TEST_F(FileLogger, AReloadOnTheSamePathMeetsNoCompressionOfTheOldLogger) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  const std::string filler(200, 'f');
  // Lines of about 265 bytes: writer 0 rotates once near its end, writers 1 to 4 once or twice.
  const int lines[] = {4200, 1500, 1500, 1500, 1500};
  auto log_lines = [&](int writer) {
    for (int i = 0; i < lines[writer]; ++i) lg::log(k_info, "L %d %d %s", writer, i, filler.c_str());
  };
  for (const bool by_deletion : {false, true}) {
    SCOPED_TRACE(by_deletion ? "del_logger" : "drop_all_loggers");
    const std::string dir = at(by_deletion ? "deleted" : "dropped");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    auto errors = std::make_shared<kst_test::memory_logger>("CRIT,Logger:ERROR");
    lg::add_logger(errors);
    // The old logger's compression is slow: it still runs once its one writer is done.
    faults::set_write_fails_after(dir + "/app.1.log.gz*", 0, 0, 500);
    const lg::sh_logger old = lg::impl::file::create(nullptr, (dir + "/app.log").c_str(), "10,1m", nullptr);
    lg::add_logger(old);
    log_lines(0);
    if (by_deletion) {
      EXPECT_TRUE(lg::del_logger(old.get()));
    } else {
      lg::drop_all_loggers();
      lg::add_logger(errors);
    }
    EXPECT_FALSE(present(dir + "/app.1.log"));
    EXPECT_NE(gunzip(dir + "/app.1.log.gz"), "(unreadable)");
    faults::clear();

    std::vector<std::thread> writers;
    for (int w = 1; w <= 4; ++w) writers.emplace_back(log_lines, w);
    lg::create::file(nullptr, (dir + "/app.log").c_str(), "10,1m", nullptr);
    for (std::thread& t : writers) t.join();
    lg::drop_all_loggers();

    std::map<std::pair<int, int>, int> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      const std::string content = name.ends_with(".gz") ? gunzip(entry.path()) : get(entry.path());
      EXPECT_NE(content, "(unreadable)") << name;
      for (std::size_t at = content.find("] L "); at != std::string::npos; at = content.find("] L ", at + 1)) {
        int writer = 0, line = 0;
        if (std::sscanf(content.c_str() + at, "] L %d %d ", &writer, &line) == 2) ++kept[{writer, line}];
      }
    }
    EXPECT_FALSE(present(dir + "/app.1.log"));
    for (const auto& [line, count] : kept) EXPECT_EQ(count, 1) << line.first << " " << line.second;
    // Every line of the old logger; of the later writers those logged once the new one was in.
    for (int w = 0; w <= 4; ++w) {
      int first = 0;
      while (w != 0 && first < lines[w] && kept.count({w, first}) == 0) ++first;
      for (int i = first; i < lines[w]; ++i) EXPECT_EQ(kept.count({w, i}), 1u) << w << " " << i;
    }
    EXPECT_TRUE(errors->snapshot().empty()) << errors->snapshot().front();
  }
}

// A process killed while it compresses an old file leaves no compressed file that does not read;
// the next one on the same path removes what the compression left and keeps each line once.
TEST_F(FileLogger, ACompressionCutShortByAKillLeavesNoBrokenFile) {
  const std::string log = at("app.log");
  auto run = [&](const char* tag, bool killed) {
    kst_testing::child_process_t::options_t options;
    options.output_file = at(std::string("probe-") + tag + ".out");
    // Every write of the compressed file takes a minute: the kill comes while it is made.
    if (killed)
      options.environment = {std::string("LD_PRELOAD=") + KST_TEST_FAULTS_LIBRARY,
                             "KST_FAULT_WRITE=0,0,60000," + at("app.1.log.gz*")};
    kst_testing::child_process_t probe({KST_LOGGING_PROBE, "rotate", log, tag, killed ? "wait" : "exit"}, options);
    if (!killed) {
      EXPECT_EQ(probe.wait(), 0);
      return;
    }
    ASSERT_TRUE(probe.wait_for_text(options.output_file, "rotated")) << probe.why_not_ready();
    const auto deadline = std::chrono::steady_clock::now() + kst_testing::k_start_limit;
    while (!present(at("app.1.log.gz")) && !present(at("app.1.log.gz.tmp")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(probe.signal(SIGKILL));
    probe.wait();
  };
  // The lines of the two runs, each in one file once, and every compressed file whole.
  auto check = [&](int runs) {
    std::map<std::pair<int, int>, int> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      if (name.rfind("app.", 0) != 0) continue;
      const std::string content = name.ends_with(".gz") ? gunzip(entry.path()) : get(entry.path());
      EXPECT_NE(content, "(unreadable)") << name;
      for (std::size_t at = content.find("] L "); at != std::string::npos; at = content.find("] L ", at + 1)) {
        int run = 0, line = 0;
        if (std::sscanf(content.c_str() + at, "] L %d %d ", &run, &line) == 2) ++kept[{run, line}];
      }
    }
    for (int r = 1; r <= runs; ++r)
      for (int i = 0; i < 4500; ++i) EXPECT_EQ(kept[std::make_pair(r, i)], 1) << r << " " << i;
  };
  run("1", true);
  check(1);
  run("2", false);
  EXPECT_FALSE(present(at("app.1.log.gz.tmp")));
  check(2);
}

// A gap of 0 turns off only the re-creation of a vanished file: a rotation that cannot go ahead
// is tried again, and reported, once in 5 seconds, and a file silenced by its write errors is
// opened again within 5 seconds.
TEST_F(FileLogger, AGapOfZeroSpacesTheTriesAndTheReopening) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  const recreate_gap gap(runtime::timegap_t::from_ticks(0));
  auto errors = std::make_shared<kst_test::memory_logger>("CRIT,Logger:ERROR");
  lg::add_logger(errors);

  faults::set_rename_fails(at("moved.log"), EIO, 0);
  const auto start = std::chrono::steady_clock::now();
  lg::create::file(nullptr, at("moved.log").c_str(), "4p,1m", nullptr);
  log_bytes(3000000, "m");  // a rotation due from about the 1050th line on
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  lg::drop_all_loggers();
  lg::add_logger(errors);
  const std::vector<std::string> reports = errors->snapshot();
  EXPECT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), static_cast<std::size_t>(seconds.count() / 5 + 1));
  const std::vector<std::string> moved = texts(get(at("moved.log")));
  EXPECT_EQ(std::count_if(moved.begin(), moved.end(), [](const std::string& t) { return t[0] == 'm'; }), 3000);

  // A full disk silences the file; once it has room, lines reach it again.
  faults::set_write_fails_after(at("full.log"), 20000, ENOSPC, 0);
  lg::create::file(nullptr, at("full.log").c_str(), "NONE", nullptr);
  log_bytes(40000, "s");
  faults::clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int after = 0;
  while (get(at("full.log")).find("] back ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    lg::log(k_info, "back %d", ++after);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  lg::drop_all_loggers();
  EXPECT_NE(get(at("full.log")).find("] back "), std::string::npos) << after << " lines logged";
}

// An error that stays on the descriptor, as on a stale handle of a network file system or a
// device that was reset: the first check after it tries the descriptor, then opens the file anew
// by its path. Every line from there on is kept, after those written before the failure.
TEST_F(FileLogger, ADescriptorThatFailsForGoodGivesWayToTheFileOpenedAnew) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  const runtime::timegap_t gap_length = runtime::timegap_t::from_ticks(10000000);  // 100 ms
  const recreate_gap gap(gap_length);
  const std::string filler(250, 'f');
  for (const int error : {ESTALE, EIO}) {
    SCOPED_TRACE(std::strerror(error));
    const std::string path = at("fails-" + std::to_string(error) + ".log");
    // The failure comes with about the 30th line.
    faults::set_first_descriptor_fails_after(path, 8000, error);
    const unsigned long injected = faults::injected();
    lg::create::file(nullptr, path.c_str(), "NONE", nullptr);
    for (int i = 0; i < 100; ++i) lg::log(k_info, "L %d %s", i, filler.c_str());
    EXPECT_GT(faults::injected(), injected);
    pass(gap_length);
    for (int i = 100; i < 200; ++i) lg::log(k_info, "L %d %s", i, filler.c_str());
    lg::drop_all_loggers();

    const std::map<int, int> kept = numbered_lines(path);
    int lost = 0;
    while (lost < 200 && kept.count(lost) != 0) ++lost;
    int back = lost;
    while (back < 200 && kept.count(back) == 0) ++back;
    EXPECT_GE(lost, 20);
    EXPECT_LE(back, 100);
    for (int i = back; i < 200; ++i) EXPECT_EQ(kept.count(i), 1u) << i;
    for (const auto& [line, count] : kept) EXPECT_EQ(count, 1) << line;
  }
}

// Looks at the log that fail now and then, as on a network file system whose attribute calls
// fail or time out, under a descriptor limit that the test's own files come close to: a failed
// look (EIO, ESTALE) leaves the descriptor the logger's, which it writes on and closes when it
// lets it go. Another host moves the file away now and then, and the checks open it anew. Every
// line is kept once, every opening of the test succeeds, and no descriptor is left behind.
TEST_F(FileLogger, FlakyLooksNearTheDescriptorLimitCostNoLineAndNoDescriptor) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  const recreate_gap gap(runtime::timegap_t::from_ticks(100000));  // 1 ms: many checks
  const std::string data = at("data");
  for (const int error : {EIO, ESTALE}) {
    SCOPED_TRACE(std::strerror(error));
    const std::string path = at("flaky-" + std::to_string(error) + ".log");
    const std::vector<int> open_before = open_descriptors();
    std::vector<std::string> files{path};
    int failed_openings = 0;
    {
      const descriptor_limit limit(40);
      faults::set_looks_fail(path, error, 3);
      const unsigned long injected = faults::injected();
      lg::create::file(nullptr, path.c_str(), "NONE", nullptr);
      for (int i = 0; i < 2000; ++i) {
        lg::log(k_info, "L %d", i);
        const int d = ::open(data.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (d < 0) {
          ++failed_openings;
        } else {
          ::close(d);
        }
        if (i % 250 == 249) {
          files.push_back(path + "." + std::to_string(i));
          ASSERT_EQ(::rename(path.c_str(), files.back().c_str()), 0);
        }
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      lg::drop_all_loggers();
      EXPECT_GT(faults::injected(), injected);
      faults::clear();
    }
    EXPECT_EQ(failed_openings, 0);
    EXPECT_EQ(open_descriptors(), open_before);
    std::map<int, int> kept;
    for (const std::string& file : files)
      for (const auto& [line, count] : numbered_lines(file)) kept[line] += count;
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(kept[i], 1) << i;
  }
}

// For 0.3 seconds every look at the log and every opening of it fail with EIO while its writes
// work, as on a soft mount whose attribute calls time out: no line is lost.
TEST_F(FileLogger, AShortOutageOfLooksAndOpeningsLosesNoLine) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  const recreate_gap gap(runtime::timegap_t::from_ticks(1000000));  // 10 ms
  const std::string path = at("outage.log");
  faults::set_looks_fail(path, 0, 0);  // follows the log's descriptors
  lg::create::file(nullptr, path.c_str(), "NONE", nullptr);
  int n = 0;
  auto lines = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) {
      lg::log(k_info, "L %d", n);
      if (n % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  lines(1000);
  const unsigned long injected = faults::injected();
  faults::set_looks_fail(path, EIO, 1);
  faults::set_open_fails(path, EIO, 1, 0);
  const auto over = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  do {
    lines(10);
  } while (std::chrono::steady_clock::now() < over);
  faults::clear();
  EXPECT_GT(faults::injected(), injected);
  lines(1000);
  lg::drop_all_loggers();
  const std::map<int, int> kept = numbered_lines(path);
  for (int i = 0; i < n; ++i) EXPECT_EQ(kept.count(i) == 0 ? 0 : kept.at(i), 1) << i;
}

// Mistakes of other code never bring log lines into its own files: a second close of a number it
// once had from `open`, and a daemonizing routine (in a child process) that closes every
// descriptor above standard error and then opens its files. The data file holds only what the
// test wrote, and the log every line, those after the mistake included.
TEST_F(FileLogger, OtherCodesMistakesNeverReachTheLogsNumber) {
  for (const bool daemonizing : {false, true}) {
    SCOPED_TRACE(daemonizing ? "every descriptor closed" : "a number closed twice");
    const std::string path = at(daemonizing ? "daemon.log" : "twice.log");
    const std::string data = at(daemonizing ? "daemon.data" : "twice.data");
    // True when the data file was written as the test meant.
    auto run = [&] {
      const int earlier = ::open(at("earlier").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (earlier < 0) return false;
      ::close(earlier);
      lg::create::file(nullptr, path.c_str(), "NONE", nullptr);
      for (int i = 0; i < 10; ++i) lg::log(k_info, "L %d", i);
      if (daemonizing) {
        const long last = std::min(::sysconf(_SC_OPEN_MAX), 1L << 20);
        for (int d = 3; d < last; ++d) ::close(d);
      } else {
        ::close(earlier);
      }
      const int d = ::open(data.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      bool written = d >= 0 && ::write(d, "data 1\n", 7) == 7;
      for (int i = 10; i < 20; ++i) lg::log(k_info, "L %d", i);
      written = written && ::write(d, "data 2\n", 7) == 7;
      lg::drop_all_loggers();
      return written && ::close(d) == 0;
    };
    if (daemonizing) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) _exit(run() ? 0 : 1);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(run());
    }
    EXPECT_EQ(get(data), "data 1\ndata 2\n");
    const std::map<int, int> kept = numbered_lines(path);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(kept.count(i) == 0 ? 0 : kept.at(i), 1) << i;
  }
}

// A data file of the test takes the log's number on purpose (dup2 onto it). The logger never
// closes that number: not when it is dropped, and not when it was silenced already (by a full
// disk) and its check opens the file anew, after which its lines go to its own file again.
TEST_F(FileLogger, ANumberThatAnotherFileTookIsLeftToIt) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  for (const bool silenced : {false, true}) {
    SCOPED_TRACE(silenced ? "silenced by a full disk" : "dropped at once");
    const std::string path = at(silenced ? "silenced.log" : "dropped.log");
    const std::string data = at(silenced ? "silenced.data" : "dropped.data");
    // A check of a silenced logger before the number changes hands opens the file anew: tried
    // again with a longer gap.
    runtime::timegap_t gap_length = runtime::timegap_t::from_ticks(50000000);  // 500 ms
    int number = -1;
    for (int attempt = 0; attempt < 4 && number < 0; ++attempt, gap_length.ticks *= 4) {
      const recreate_gap gap(gap_length);
      ::unlink(path.c_str());
      // About 40 lines fill the disk.
      if (silenced) faults::set_write_fails_after(path, 3000, ENOSPC, 0);
      lg::create::file(nullptr, path.c_str(), "NONE", nullptr);
      number = descriptor_of(path);
      ASSERT_GE(number, 0);
      for (int i = 0; i < (silenced ? 60 : 10); ++i) lg::log(k_info, "L %d", i);
      if (descriptor_of(path) != number) {
        number = -1;
        lg::drop_all_loggers();
        continue;
      }
      // The disk has room again. The data file takes the number.
      faults::clear();
      const int d = ::open(data.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(d, 0);
      ASSERT_NE(d, number);
      ASSERT_EQ(::dup2(d, number), number);
      ::close(d);
      ASSERT_EQ(::write(number, "data 1\n", 7), 7);
      if (silenced) {
        for (int i = 100; i < 110; ++i) lg::log(k_info, "L %d", i);
        pass(gap_length);
        for (int i = 200; i < 210; ++i) lg::log(k_info, "L %d", i);
      }
      ASSERT_EQ(::write(number, "data 2\n", 7), 7);
      lg::drop_all_loggers();
    }
    ASSERT_GE(number, 0) << "the file was opened anew before its number changed hands each time";
    EXPECT_NE(::fcntl(number, F_GETFD), -1);
    EXPECT_EQ(::write(number, "data 3\n", 7), 7);
    ::close(number);

    EXPECT_EQ(get(data), "data 1\ndata 2\ndata 3\n");
    const std::map<int, int> kept = numbered_lines(path);
    auto expect_kept = [&](int from, int to) {
      for (int i = from; i < to; ++i) EXPECT_EQ(kept.count(i), 1u) << i;
    };
    expect_kept(0, 10);
    // A silenced logger writes nothing until the check.
    if (silenced) expect_kept(200, 210);
  }
}

TEST_F(FileLogger, ConcurrentWritersLoseNoLineAcrossRotations) {
  const std::string path = at("busy.log");
  lg::create::file(nullptr, path.c_str(), "8,1m", nullptr);
  const std::string filler(600, 'w');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) lg::log(k_info, "worker %d line %d %s", t, i, filler.c_str());
    });
  for (std::thread& w : writers) w.join();
  lg::drop_all_loggers();
  std::string all = get(path);
  for (unsigned i = 1; i < 8; ++i) {
    const std::string old = at("busy." + std::to_string(i) + ".log.gz");
    if (present(old)) all += gunzip(old);
  }
  EXPECT_EQ(all.find("(unreadable)"), std::string::npos);
  std::size_t lines = 0;
  for (std::size_t at = all.find("] worker "); at != std::string::npos; at = all.find("] worker ", at + 1)) ++lines;
  EXPECT_EQ(lines, 6000u);
  EXPECT_TRUE(present(at("busy.3.log.gz")));
}

}  // namespace
