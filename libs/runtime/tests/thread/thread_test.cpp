/*
 * Tests thread groups, lightweight threads (lwp_t) and the runnable registry. thread_group_t
 * records are shared by name and listed in name order. lwp_t::start runs a body on a group thread
 * named "group:N", and the tests check joins with time limits and per-group running, total and CPU
 * statistics. fake_runnable objects inject entries with chosen identifiers, which lets the running
 * list, the threads report and its logged form be checked line by line. Process-wide figures,
 * sleep and a forked death test for a refused thread creation come last.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/exceptions/kinds.h"
#include "runtime/fault/seh_translator.h"
#include "runtime/init/tunables.h"
#include "runtime/logging/subsystem.h"
#include "runtime/process/sysids.h"
#include "runtime/sync/event.h"
#include "runtime/thread/lwp.h"
#include "runtime/thread/thread_group.h"
#include "runtime/time/timers.h"
#include "logging/fixture.h"
#include "thread/state.h"
#include "win32/last_error.h"

namespace {

using runtime::lwp_t;
using runtime::runnable_t;
using runtime::thread_group_t;
using runtime::timegap_t;

const timegap_t k_forever = timegap_t::infinite();

// The second argument is a decimal exponent of seconds, so this gives n milliseconds;
// timegap_t(900, -6) below is 900 microseconds.
timegap_t ms(std::int64_t n) { return timegap_t(n, -3); }

// Fields are in the order get_stat fills them.
struct group_stat {
  std::uint32_t running = 0, total = 0;
  std::uint64_t user = 0, kernel = 0, read = 0, write = 0;
};

group_stat stat_of(const thread_group_t& g) {
  group_stat s;
  g.get_stat(s.running, s.total, s.user, s.kernel, s.read, s.write);
  return s;
}

// A thread object with identifiers and a type of the test's choosing.
class fake_runnable : public runnable_t {
 public:
  // pid and tid are set directly so the listed text is predictable. type_ is stored as a pointer,
  // so the text must outlive the object; string literals are used throughout.
  fake_runnable(const char* type_text, unsigned long p, unsigned long t, const std::string& n) : type_(type_text) {
    pid = static_cast<std::uint32_t>(p);
    tid = static_cast<std::uint32_t>(t);
    rename(n);
  }
  const char* type() const override { return type_; }
  using runnable_t::set_self;

 private:
  const char* type_;
};

// Whether `text` is `pattern` with every "#" standing for a run of decimal digits.
bool like(const std::string& text, const std::string& pattern) {
  std::size_t t = 0;
  for (char p : pattern) {
    if (p != '#') {
      if (t >= text.size() || text[t++] != p) return false;
      continue;
    }
    const std::size_t start = t;
    while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
    if (t == start) return false;
  }
  return t == text.size();
}

// A fresh group name per use, so that the tests never share counters.
std::string fresh_group() {
  // Atomic, so threads calling this at the same time still get distinct names.
  static std::atomic<int> n{0};
  return "test-group-" + std::to_string(++n);
}

// The second construction with the same name reuses the first record: the log name stays "first",
// and both name() calls return the same object.
TEST(ThreadGroup, OneRecordPerNameTheFirstLogNameKept) {
  const std::string name = fresh_group();
  thread_group_t a(name, "first");
  thread_group_t b(name, "second");
  EXPECT_EQ(a.name(), name);
  EXPECT_EQ(b.logname(), "first");
  EXPECT_EQ(&a.name(), &b.name());
}

// Groups registered at load time ("log", "coredump") keep their own log names, so "ignored" never
// replaces "Async logger". "log" sorts before "log-", which is plain string order.
TEST(ThreadGroup, LoadTimeGroupsAreListedInNameOrder) {
  thread_group_t late("zz-test-last", "z");
  thread_group_t prefix("log", "ignored");
  thread_group_t longer("log-", "longer");
  std::vector<std::pair<std::string, std::string>> seen;
  thread_group_t::enumerate([&](const thread_group_t& g) { seen.emplace_back(g.name(), g.logname()); });
  auto find = [&](const std::string& n) {
    return std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == n; });
  };
  ASSERT_NE(find("log"), seen.end());
  ASSERT_NE(find("coredump"), seen.end());
  EXPECT_EQ(find("log")->second, "Async logger");
  EXPECT_EQ(find("coredump")->second, "Core dumping");
  EXPECT_LT(find("coredump"), find("log"));
  EXPECT_LT(find("log"), find("log-"));
  EXPECT_LT(find("log-"), find("zz-test-last"));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// Numbering starts at 1 per group, the body sees its own name, and exactly one SEH translator is
// installed inside a group thread.
TEST(Lwp, GroupThreadsAreNumberedAfterTheirGroup) {
  thread_group_t g(fresh_group(), "numbers");
  std::string seen_inside;
  unsigned translators = 0;
  lwp_t::shared first = lwp_t::start(g, [&] {
    seen_inside = runnable_t::self_name();
    translators = runtime::seh_translator_t::installed();
  }, nullptr);
  ASSERT_TRUE(first->join(k_forever));
  EXPECT_EQ(first->get_name(), g.name() + ":1");
  EXPECT_EQ(seen_inside, g.name() + ":1");
  EXPECT_EQ(translators, 1u);
  lwp_t::shared second = lwp_t::start(g, [] {}, nullptr);
  ASSERT_TRUE(second->join(k_forever));
  EXPECT_EQ(second->get_name(), g.name() + ":2");
  EXPECT_GT(second->get_ordinal(), first->get_ordinal());
}

// Three finished threads plus two blocked on release give total 5 and running 2. After join_all,
// running drops to 0 while total stays 5, and a zero-limit join succeeds at once.
TEST(Lwp, StatisticsCountRunningAndEndedThreads) {
  thread_group_t g(fresh_group(), "stat");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lwp_t::start(g, [] {}, nullptr)->join(k_forever));
  runtime::syncers::event release(false, true);
  lwp_t::shared a = lwp_t::start(g, [&] { release.wait(); }, nullptr);
  lwp_t::shared b = lwp_t::start(g, [&] { release.wait(); }, nullptr);
  const group_stat during = stat_of(g);
  EXPECT_EQ(during.running, 2u);
  EXPECT_EQ(during.total, 5u);
  EXPECT_EQ(during.read, 0u);
  EXPECT_EQ(during.write, 0u);
  release.signal();
  g.join_all();
  const group_stat after = stat_of(g);
  EXPECT_EQ(after.running, 0u);
  EXPECT_EQ(after.total, 5u);
  EXPECT_TRUE(a->join(ms(0)));
}

// The loop spins on the thread's own CPU clock, so the time spent is CPU time rather than wall
// time. The group figures can only include it if it is added when the thread ends.
TEST(Lwp, ThreadCpuTimeIsAddedToTheGroupAtTheEnd) {
  thread_group_t g(fresh_group(), "cpu");
  const auto burn = [] {
    const std::uint64_t start = runtime::timers::thread_cpu();
    volatile std::uint64_t sink = 0;
    while (runtime::timers::thread_cpu() - start < 3000000) sink = sink + 1;  // 30 ms
  };
  ASSERT_TRUE(lwp_t::start(g, burn, nullptr)->join(k_forever));
  const group_stat s = stat_of(g);
  EXPECT_GE(s.user + s.kernel, 1000000u);  // at least one clock tick of 10 ms
}

// A standard exception, a runtime exception and a thrown int each still end the thread normally.
// stat::joined is process-wide, so it is measured as a difference.
TEST(Lwp, ThrowingBodyIsJoinedAndCounted) {
  thread_group_t g(fresh_group(), "throws");
  const std::uint64_t joined_before = runtime::lwp::stat::joined;
  lwp_t::shared t1 = lwp_t::start(g, [] { throw std::runtime_error("body failed"); }, nullptr);
  lwp_t::shared t2 = lwp_t::start(g, [] { exceptions_namespace::io_error_exception::raise("%s", "body failed"); }, nullptr);
  lwp_t::shared t3 = lwp_t::start(g, [] { throw 42; }, nullptr);
  for (auto* t : {&t1, &t2, &t3}) EXPECT_TRUE((*t)->join(k_forever));
  const group_stat s = stat_of(g);
  EXPECT_EQ(s.running, 0u);
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(runtime::lwp::stat::joined - joined_before, 3u);
  EXPECT_TRUE(t1->join(ms(0)));  // a second join answers at once and counts nothing
  EXPECT_EQ(runtime::lwp::stat::joined - joined_before, 3u);
}

// While the body is blocked, a 50 ms limit and a negative limit both make join return false. Once
// released, an unlimited join returns true.
TEST(Lwp, JoinRespectsItsTimeLimit) {
  thread_group_t g(fresh_group(), "limit");
  runtime::syncers::event release(false, true);
  std::atomic<bool> finished{false};
  lwp_t::shared t = lwp_t::start(g, [&] {
    release.wait();
    finished = true;
  }, nullptr);
  EXPECT_FALSE(t->join(ms(50)));
  EXPECT_FALSE(t->join(ms(-5)));
  release.signal();
  EXPECT_TRUE(t->join(k_forever));
  EXPECT_TRUE(finished);
}

// The sleep gives the four joiners time to start waiting before the thread ends; each of them must
// still get true.
TEST(Lwp, SeveralThreadsJoinOneThreadAtOnce) {
  thread_group_t g(fresh_group(), "joiners");
  runtime::syncers::event release(false, true);
  lwp_t::shared t = lwp_t::start(g, [&] { release.wait(); }, nullptr);
  std::vector<std::future<bool>> joiners;
  for (int i = 0; i < 4; ++i) joiners.push_back(std::async(std::launch::async, [t] { return t->join(timegap_t::infinite()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.signal();
  for (auto& j : joiners) EXPECT_TRUE(j.get());
}

// Starting with a name instead of a group makes an unjoinable thread. Join fails with
// ACCESS_DENIED and EINVAL, both cleared first so the check sees values set by join.
TEST(Lwp, NamedThreadsCannotBeJoined) {
  // The detached thread may still be on its way out after the test: what it touches is its own.
  struct seen_t {
    runtime::syncers::event done{false, true};
    std::string name, type;
  };
  auto seen = std::make_shared<seen_t>();
  lwp_t::shared t = lwp_t::start("detached worker", [seen] {
    seen->name = runnable_t::self_name();
    seen->type = runnable_t::self_type();
    seen->done.signal();
  }, nullptr);
  win32::set_last_error(0);
  errno = 0;
  EXPECT_FALSE(t->join(k_forever));
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_ACCESS_DENIED_CODE);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_TRUE(seen->done.wait(timegap_t(10, 0)));
  EXPECT_EQ(seen->name, "detached worker");
  EXPECT_EQ(seen->type, "lwp");
}

// The promise hands the thread its own handle once start has returned. The body then joins itself
// and expects a BUG exception with "joining self".
TEST(Lwp, JoiningSelfIsRefused) {
  thread_group_t g(fresh_group(), "self");
  std::promise<lwp_t::shared> handle;
  std::shared_future<lwp_t::shared> known = handle.get_future().share();
  std::string refusal;
  lwp_t::shared t = lwp_t::start(g, [&] {
    try {
      known.get()->join(timegap_t::infinite());
      refusal = "(joined)";
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
      refusal = e.what();
    }
  }, nullptr);
  handle.set_value(t);
  ASSERT_TRUE(t->join(k_forever));
  EXPECT_EQ(refusal, "joining self");
}

// The third argument of start supplies the type text that self_type returns; with nullptr the type
// is "thr". The stack must be at least the configured lwp::stack_size.
TEST(Lwp, DescribeGivesTheTypeAndTheStackIsReserved) {
  thread_group_t g(fresh_group(), "describe");
  std::string type_inside;
  std::size_t stack = 0;
  bool current = false;
  lwp_t::shared t = lwp_t::start(g, [&] {
    type_inside = runnable_t::self_type();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
  }, [] { return "pool worker"; });
  ASSERT_TRUE(t->join(k_forever));
  EXPECT_EQ(type_inside, "pool worker");
  EXPECT_GE(stack, runtime::lwp::stack_size);
  lwp_t::shared plain = lwp_t::start(g, [&] {}, nullptr);
  ASSERT_TRUE(plain->join(k_forever));
  EXPECT_STREQ(plain->type(), "thr");
  EXPECT_FALSE(plain->is_current());
  (void)current;
}

TEST(Lwp, ObjectsAreCountedAndLeaveTheRunningListWhenReleased) {
  // These counters are process-wide, so they are compared as differences.
  const std::uint64_t ctor = runtime::lwp::stat::ctor, dtor = runtime::lwp::stat::dtor;
  std::uint32_t ordinal = 0;
  {
    thread_group_t g(fresh_group(), "life");
    lwp_t::shared t = lwp_t::start(g, [] {}, nullptr);
    ASSERT_TRUE(t->join(k_forever));
    ordinal = t->get_ordinal();
    bool listed = false;
    // The object stays listed while a handle to it still exists, even after the thread has ended.
    runnable_t::enum_all([&](const runnable_t& r) { listed |= r.get_ordinal() == ordinal; });
    EXPECT_TRUE(listed);
  }
  EXPECT_EQ(runtime::lwp::stat::ctor - ctor, 1u);
  EXPECT_EQ(runtime::lwp::stat::dtor - dtor, 1u);
  bool listed = false;
  runnable_t::enum_all([&](const runnable_t& r) { listed |= r.get_ordinal() == ordinal; });
  // Once the handle and the group are gone, the object is destroyed and leaves the list.
  EXPECT_FALSE(listed);
}

// The handle from start is discarded, so only the group's destruction at the end of the scope can
// wait for the 30 ms body.
TEST(Lwp, TheLastGroupHandleJoinsItsThreads) {
  std::atomic<bool> finished{false};
  {
    thread_group_t g(fresh_group(), "last handle");
    lwp_t::start(g, [&] {
      runnable_t::sleep(ms(30));
      finished = true;
    }, nullptr);
  }
  EXPECT_TRUE(finished);
}

TEST(Lwp, ExtraCleanupRunsAtTheEndOfEveryThread) {
  // The hook is global, so it is saved here and restored below.
  const std::function<void()> saved = runnable_t::extra_thread_cleanup;
  std::atomic<int> calls{0};
  std::atomic<bool> had_self{false};
  // The hook runs once per thread, after a normal or a throwing body, while the thread's name is
  // still set. The exception it throws must not make join fail.
  runnable_t::extra_thread_cleanup = [&] {
    ++calls;
    had_self = runnable_t::self_name() != "noname";
    throw std::runtime_error("dropped");
  };
  thread_group_t g(fresh_group(), "cleanup");
  EXPECT_TRUE(lwp_t::start(g, [] {}, nullptr)->join(k_forever));
  EXPECT_TRUE(lwp_t::start(g, [] { throw 1; }, nullptr)->join(k_forever));
  runnable_t::extra_thread_cleanup = saved;
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(had_self);
}

// A std::thread is unknown to the registry, so it reads "noname". wrap_helper_t registers the
// object only for its scope: inside it, the name, type, real tid and one translator apply, and all
// revert afterwards.
TEST(Runnable, SelfNameOfForeignAndWrappedThreads) {
  std::string outside, inside, after, type_inside;
  std::uint32_t tid = 0;
  bool current = false;
  unsigned translators[3] = {};
  std::thread([&] {
    outside = runnable_t::self_name();
    fake_runnable object("wrapped", 0, 0, "my worker");
    translators[0] = runtime::seh_translator_t::installed();
    {
      runnable_t::wrap_helper_t wrap(&object);
      translators[1] = runtime::seh_translator_t::installed();
      inside = runnable_t::self_name();
      type_inside = runnable_t::self_type();
      tid = object.get_tid();
      current = object.is_current();
    }
    after = runnable_t::self_name();
    translators[2] = runtime::seh_translator_t::installed();
  }).join();
  EXPECT_EQ(translators[0], 0u);
  EXPECT_EQ(translators[1], 1u);
  EXPECT_EQ(translators[2], 0u);
  EXPECT_EQ(outside, "noname");
  EXPECT_EQ(inside, "my worker");
  EXPECT_EQ(type_inside, "wrapped");
  EXPECT_NE(tid, 0u);
  EXPECT_TRUE(current);
  EXPECT_EQ(after, "noname");
  EXPECT_STREQ(runnable_t::self_type(), "noname");
}

std::vector<std::string> listed_with(const std::string& marker) {
  // Collects the running-list lines that contain marker.
  std::vector<std::string> all, mine;
  runnable_t::running_list(all);
  for (const auto& line : all)
    if (line.find(marker) != std::string::npos) mine.push_back(line);
  return mine;
}

// Lines read type#pid/tid with six-digit zero padding, and wider values are printed in full
// (1234567). A name with a blank is quoted. A thread started by name is listed as lwp#.
TEST(Runnable, RunningListTexts) {
  fake_runnable group_thread("thr", 1234, 56, "log:1");
  fake_runnable spaced("lwp", 7, 1234567, "marker with blank");
  EXPECT_EQ(listed_with("log:1"), std::vector<std::string>{"thr#001234/000056 log:1"});
  EXPECT_EQ(listed_with("marker"), std::vector<std::string>{"lwp#000007/1234567 \"marker with blank\""});

  auto release = std::make_shared<runtime::syncers::event>(false, true);
  lwp_t::shared t = lwp_t::start("marker-named", [release] { release->wait(); }, nullptr);
  const auto named = listed_with("marker-named");
  release->signal();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].rfind("lwp#", 0), 0u) << named[0];
  // The detached thread must be gone before the process may end.
  t.reset();
  // Waits up to 60 s (6000 × 10 ms) for the detached thread to leave the list.
  for (int i = 0; i < 6000 && !listed_with("marker-named").empty(); ++i) runnable_t::sleep(ms(10));
  EXPECT_TRUE(listed_with("marker-named").empty());
}

// After the count line, entries are joined by ", " into "Threads: " lines. Each line except the
// last exceeds 64 characters, and only its final entry may start past 64.
TEST(Runnable, ReportSaysHowManyAndListsThemInShortLines) {
  std::vector<std::unique_ptr<fake_runnable>> objects;
  for (int i = 0; i < 12; ++i) objects.push_back(std::make_unique<fake_runnable>("thr", 1, i, "report-" + std::to_string(i)));
  const std::vector<std::string> lines = runtime::thread_detail::threads_report();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(like(lines[0], "There are # running threads (# system)")) << lines[0];
  std::string joined;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("Threads: ", 0), 0u);
    const std::string payload = lines[i].substr(9);
    const std::size_t last = payload.rfind(", ");
    if (i + 1 < lines.size()) {
      EXPECT_GT(payload.size(), 64u);
    }
    if (last != std::string::npos) {
      EXPECT_LE(last, 64u) << payload;  // over 64 only by its last entry
    }
    joined += payload + ", ";
  }
  for (int i = 0; i < 12; ++i) EXPECT_NE(joined.find("thr#000001/" + runtime::d_format("%06d", i) + " report-" + std::to_string(i) + ", "), std::string::npos);
}

TEST(Runnable, ReportForASingleThread) {
  // Detached threads of earlier tests may still be on their way out.
  for (int i = 0; i < 500; ++i) {
    std::size_t count = 0;
    runnable_t::enum_all([&](const runnable_t&) { ++count; });
    if (count == 0) break;
    runnable_t::sleep(ms(10));
  }
  fake_runnable only("thr", 1, 2, "only");
  const auto lines = runtime::thread_detail::threads_report();
  ASSERT_EQ(lines.size(), 2u);
  // With one entry the wording is singular.
  EXPECT_TRUE(like(lines[0], "There is 1 running thread (# system)")) << lines[0];
  EXPECT_EQ(lines[1], "Threads: thr#000001/000002 only");
}

class RunnableLog : public kst_test::no_loggers {};

// "Process:NOTICE" captures output for that subsystem and class, and is_logged then returns a
// nonzero code. show_threads writes one line per report line, and show_stack_info adds one more,
// hence report size + 1.
TEST_F(RunnableLog, ThreadsAndStackSizeAreLoggedUnderTheGivenCode) {
  auto lines = add("Process:NOTICE");
  const unsigned code = runtime::logging::is_logged(runtime::logging::SS_PROC, runtime::logging::msgclass::NOTICE);
  ASSERT_NE(code, 0u);
  fake_runnable listed("thr", 1, 2, "logged-object");
  runnable_t::show_threads(code);
  runnable_t::show_stack_info(code);
  const std::vector<std::string> written = lines->snapshot();
  const std::vector<std::string> report = runtime::thread_detail::threads_report();
  ASSERT_EQ(written.size(), report.size() + 1);
  // The system's thread count may move between the two reports; the rest may not.
  const std::size_t at = written[0].find("There ");
  ASSERT_NE(at, std::string::npos) << written[0];
  const std::string count_line = written[0].substr(at);
  EXPECT_TRUE(like(count_line, "There are # running threads (# system)") ||
              like(count_line, "There is 1 running thread (# system)"))
      << written[0];
  for (std::size_t i = 1; i < report.size(); ++i) EXPECT_NE(written[i].find(report[i]), std::string::npos) << written[i];
  // The stack size is logged in KB, hence the shift by 10.
  EXPECT_NE(written.back().find("Configured stack size is " + std::to_string(runtime::lwp::stack_size >> 10) + "KB"),
            std::string::npos)
      << written.back();
}

TEST(Runnable, ProcessFigures) {
  // Load averages read -1 and paging reads zero, and null pointers are accepted.
  const runtime::load_averages_t load = runnable_t::load_averages();
  EXPECT_EQ(load.one, -1.0);
  EXPECT_EQ(load.five, -1.0);
  EXPECT_EQ(load.fifteen, -1.0);
  std::uint64_t a = 9, b = 9, c = 9;
  runnable_t::paging_usage(&a, &b, &c);
  EXPECT_EQ(a + b + c, 0u);
  runnable_t::paging_usage(nullptr, nullptr, nullptr);

  runtime::vminfo_t vm{};
  runnable_t::vm_usage(&vm);
  EXPECT_GE(vm.threads, 1u);
  EXPECT_GT(vm.resident_size, 0u);
  EXPECT_GE(vm.virtual_size, vm.resident_size);
  EXPECT_GT(vm.page_faults, 0u);
  EXPECT_EQ(vm.reserved, 0u);
  runtime::syncers::event release(false, true);
  thread_group_t g(fresh_group(), "vm");
  lwp_t::shared t = lwp_t::start(g, [&] { release.wait(); }, nullptr);
  runtime::vminfo_t more{};
  runnable_t::vm_usage(&more);
  release.signal();
  EXPECT_GT(more.threads, 0u);
  EXPECT_TRUE(t->join(k_forever));

  std::uint64_t user = 0, kernel = 0;
  runnable_t::cpu_usage(&user, &kernel);
  EXPECT_GT(user + kernel, 0u);
  std::uint64_t reads0 = 0, writes0 = 0, reads1 = 0, writes1 = 0;
  runnable_t::io_usage(&reads0, &writes0);
  char byte;
  // Reading one byte must raise the read counter.
  const int fd = ::open("/proc/self/stat", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  // Counted while the descriptor is open, so after closing it there must be exactly one handle
  // fewer.
  const unsigned handles = runnable_t::handles_count();
  ::close(fd);
  runnable_t::io_usage(&reads1, &writes1);
  EXPECT_GT(reads1, reads0);
  EXPECT_EQ(runnable_t::handles_count() + 1, handles);
}

TEST(Runnable, SleepWaitsWholeMilliseconds) {
  const std::uint64_t start = runtime::timers::steady();
  runnable_t::sleep(ms(20));
  EXPECT_GE(runtime::timers::steady() - start, 20000000u);
  runnable_t::sleep(timegap_t(900, -6));  // below one millisecond: no wait at all
  const std::uint64_t before_negative = runtime::timers::steady();
  // A negative gap must return well within a second.
  runnable_t::sleep(ms(-1));
  EXPECT_LT(runtime::timers::steady() - before_negative, 1000000000u);
}

// The system refuses a thread when the address space is too small for its stack. Runs in a
// forked child: reports what it saw and exits with 0 when all was as expected.
void start_refused_thread() {
  // Checks, inside the forked child, that the process id reported by sysids equals the real one.
  const bool pid_refreshed = runtime::utilities::sysids::getpid() == static_cast<unsigned long>(::getpid());
  runtime::lwp::stack_size = 0x40000000;  // 1 GiB
  // 256 MiB is far below the 1 GiB stack, so creating the thread must fail.
  const rlimit limit{256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &limit);
  thread_group_t g("refused", "refused");
  std::string message;
  try {
    lwp_t::start(g, [] {}, nullptr);
  } catch (const exceptions_namespace::lwp_exception::shell& e) {
    message = e.what();
  }
  const group_stat s = stat_of(g);
  // The failed thread must be named "refused:1" in the message and must appear in neither running
  // nor total.
  const bool ok = message.rfind("unable to create LWP \"refused:1\" because of ", 0) == 0 && s.running == 0 &&
                  s.total == 0 && pid_refreshed;
  std::fprintf(stderr, "%s\n", message.c_str());
  // _Exit ends the child without running atexit handlers or destructors.
  std::_Exit(ok ? 0 : 1);
}

TEST(LwpDeathTest, CreationFailureIsReportedAndTheThreadLeavesItsGroup) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the test leaves";
#endif
  // The "threadsafe" style runs the child in a fresh process rather than forking this one. The
  // child's stderr must contain the message.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_refused_thread(), ::testing::ExitedWithCode(0), "unable to create LWP");
}

}  // namespace
