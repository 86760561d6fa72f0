// The layout of log lines, the dispatch to loggers and the collapsing of repeated messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "logging/fixture.h"
#include "logging/line.h"
#include "logging/registry.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"

namespace {

namespace lg = runtime::logging;
using lg::make_code;

// 2021-03-31 14:25:07.095 with a zero offset: local time equals UTC.
runtime::localtime_t sample_time() {
  // timegap_t() supplies the zero offset the comment above relies on.
  return runtime::localtime_t(runtime::timestamp_t(std::string("20210331142507095")), runtime::timegap_t());
}

// The process id as five zero-padded digits; a larger id keeps only its last five, e.g. 1234567
// gives "34567".
std::string pid5() {
  char text[8];
  std::snprintf(text, sizeof text, "%05lu", static_cast<unsigned long>(::getpid()) % 100000);
  return text;
}

// Restores the generation the test changed.
struct generation_scope {
  // Read when the scope is created, before the test writes g_generation.
  std::uint32_t saved = lg::impl::g_generation.load();
  ~generation_scope() { lg::impl::g_generation = saved; }
};

TEST(LogLines, Layout) {
  struct row {
    unsigned code;
    unsigned long extra;
    const char* thread;
    std::uint32_t generation;
    bool time;
    bool header;
    std::string expected;
  };
  const std::string p = pid5();
  const unsigned info_repo = make_code(lg::SS_CORE, lg::msgclass::INFO);
  const unsigned root_crit = make_code(lg::SS_ALL, lg::msgclass::CRIT);
  // Time prints as date.time with hundredths (095 ms gives "09"), and thread id 0x1a prints as
  // "001a". Generation 1 adds nothing, 2 adds " 02" and 100 adds " 00". The root subsystem prints
  // no bracket, a nonzero extra id prints as "[Runtime/7]", and class 15 prints "unk".
  const std::vector<row> rows = {
      {info_repo, 0, "noname", 1, true, true, "20210331.142507.09 inf [" + p + " 001a] noname [Runtime] text"},
      {root_crit, 0, "log:1", 1, false, true, "FTL [" + p + " 001a] log:1  text"},
      {root_crit, 0, "noname", 1, false, true, "FTL [" + p + " 001a] noname text"},
      {info_repo, 7, "worker:12", 1, false, true, "inf [" + p + " 001a] worker:12 [Runtime/7] text"},
      {info_repo, 0, "noname", 2, false, true, "inf [" + p + " 001a 02] noname [Runtime] text"},
      {info_repo, 0, "noname", 100, false, true, "inf [" + p + " 001a 00] noname [Runtime] text"},
      {info_repo, 0, "noname", 1, true, false, "20210331.142507.09 text"},
      {info_repo, 0, "noname", 1, false, false, "text"},
      {make_code(lg::SS_ZIP, 15), 0, "", 1, false, true, "unk [" + p + " 001a]        [Zip] text"},
  };
  // Restores the generation after the loop writes it for each row.
  generation_scope keep;
  for (const row& r : rows) {
    lg::impl::g_generation = r.generation;
    lg::logger::param record(std::string("text"), r.extra, r.code, sample_time());
    record.thread_id = 0x1a;
    record.thread_name = r.thread;
    EXPECT_EQ(record.format(r.time, r.header), r.expected);
  }
}

TEST(LogLines, RecordsOfTheCallingThread) {
  generation_scope keep;
  lg::logger::param record(std::string("x"), 0, make_code(lg::SS_LOGGER, lg::msgclass::ERROR), sample_time());
  // A record built without thread details takes the calling thread's nonzero id and falls back to
  // the name "noname". Subsystem name and severity come from the code.
  EXPECT_EQ(record.thread_name, "noname");
  EXPECT_EQ(record.subsystem, "Logger");
  EXPECT_EQ(record.severity.to_string(), "ERR");
  EXPECT_NE(record.thread_id, 0u);
  // Built once per pair of flags.
  const std::string& first = record.format(true, true);
  // format caches its result per pair of flags and returns a reference, so an equal call yields
  // the same object.
  EXPECT_EQ(&record.format(true, true), &first);
  EXPECT_EQ(record.format(false, true).substr(0, 4), "ERR ");
  // next_generation raises the global generation by exactly one.
  lg::next_generation();
  EXPECT_EQ(lg::impl::g_generation.load(), keep.saved + 1);
}

using LogDispatch = kst_test::no_loggers;

// Nothing is formatted when there is no logger or the code is zero, and stat::log counts only
// formatting that happens. In the three-argument form of log the extra id comes before the code.
TEST_F(LogDispatch, NothingIsFormattedWithoutLoggersOrCode) {
  const std::uint64_t formatted = lg::stat::log;
  lg::log(make_code(lg::SS_CORE, lg::msgclass::CRIT), "%s", "no logger");
  auto l = add(nullptr);
  lg::log(0u, "%s", "code 0");
  lg::log(7, 0, "%s", "code 0 with id");
  EXPECT_EQ(lg::stat::log - formatted, 0u);
  EXPECT_TRUE(l->written.empty());
  lg::log(make_code(lg::SS_CORE, lg::msgclass::CRIT), "%s", "written");
  EXPECT_EQ(lg::stat::log - formatted, 1u);
  ASSERT_EQ(l->written.size(), 1u);
  EXPECT_EQ(l->written[0].substr(l->written[0].size() - 17), "[Runtime] written");
  // An already formatted text is taken as it is.
  lg::impl::flog(std::string("100%s done"), 3, make_code(lg::SS_CORE, lg::msgclass::CRIT));
  ASSERT_EQ(l->written.size(), 2u);
  // Extra id 3 shows as "/3", and "%s" stays literal because flog does no formatting.
  EXPECT_EQ(l->written[1].substr(l->written[1].size() - 22), "[Runtime/3] 100%s done");
}

// is_logged is nonzero when any logger admits a code, but log still delivers each record only to
// the loggers whose own levels admit it. lines counts what each logger wrote.
TEST_F(LogDispatch, EveryLoggerTakesWhatItsLevelsAdmit) {
  auto errors = add("ERROR");
  auto all = add("ALL");
  const unsigned debug = make_code(lg::SS_GOST, lg::msgclass::DEBUG);
  const unsigned error = make_code(lg::SS_GOST, lg::msgclass::ERROR);
  lg::log(lg::is_logged(debug), "debug");
  lg::log(lg::is_logged(error), "error");
  EXPECT_EQ(errors->written.size(), 1u);
  EXPECT_EQ(all->written.size(), 2u);
  EXPECT_EQ(errors->lines.load(), 1u);
}

// Takes the text after the second "] ", that is after the pid bracket and the subsystem bracket.
// For example, "inf [12345 001a] noname [Runtime] same 1" gives "same 1". Lines without a
// subsystem bracket are not handled.
std::vector<std::string> texts(const kst_test::memory_logger& l) {
  std::vector<std::string> out;
  for (const std::string& line : l.written) out.push_back(line.substr(line.find("] ", line.find("] ") + 2) + 2));
  return out;
}

// A run of N equal messages writes the first one. The next different message first writes one line
// counting the N-1 suppressed copies: 2 gives "once", 3 "twice" and 5 "4 times". lines stays 3, so
// the suppressed copies are not counted.
TEST_F(LogDispatch, RepeatedMessagesAreCollapsed) {
  struct row {
    int repeats;
    const char* line;
  };
  for (const row& r : {row{2, "Last message repeated once"}, row{3, "Last message repeated twice"},
                       row{5, "Last message repeated 4 times"}}) {
    lg::drop_all_loggers();
    auto l = add(nullptr);
    const unsigned code = make_code(lg::SS_CORE, lg::msgclass::INFO);
    for (int i = 0; i < r.repeats; ++i) lg::log(code, "same %d", 1);
    lg::log(code, "different");
    EXPECT_EQ(texts(*l), (std::vector<std::string>{"same 1", r.line, "different"})) << r.repeats;
    EXPECT_EQ(l->lines.load(), 3u);
  }
}

TEST_F(LogDispatch, VerboseRepeatLinesCarryTheMessage) {
  auto* r = lg::impl::g_registry;
  // With verbose_repeats set, the repeat line also carries the repeated message's severity and
  // header in parentheses.
  r->verbose_repeats = true;
  auto l = add(nullptr);
  const unsigned code = make_code(lg::SS_CORE, lg::msgclass::INFO);
  lg::log(code, "again");
  lg::log(code, "again");
  lg::log(code, "other");
  // Cleared before any ASSERT, so an early return cannot leave the flag set for later tests.
  r->verbose_repeats = false;
  ASSERT_EQ(l->written.size(), 3u);
  EXPECT_EQ(texts(*l)[1].substr(0, 32), "Last message repeated once (inf ");
  EXPECT_EQ(l->written[1].substr(l->written[1].size() - 16), "[Runtime] again)");
}

// A pending repeat line is written out before the logger goes, whether it is removed singly or
// dropped with the rest.
TEST_F(LogDispatch, RemovingOrDroppingWritesThePendingRepeatLine) {
  auto removed = add(nullptr);
  auto dropped = add(nullptr);
  const unsigned code = make_code(lg::SS_CORE, lg::msgclass::INFO);
  for (int i = 0; i < 3; ++i) lg::log(code, "same");
  // del_logger returns false for a handle that matches no logger, including one already removed.
  EXPECT_FALSE(lg::del_logger(reinterpret_cast<void*>(0x10)));
  EXPECT_TRUE(lg::del_logger(removed.get()));
  EXPECT_FALSE(lg::del_logger(removed.get()));
  lg::drop_all_loggers();
  EXPECT_EQ(texts(*removed), (std::vector<std::string>{"same", "Last message repeated twice"}));
  EXPECT_EQ(texts(*dropped), (std::vector<std::string>{"same", "Last message repeated twice"}));
}

// A callback's state may go once del_logger returned: a write in progress on another thread
// ends first, and none begins later.
TEST_F(LogDispatch, RemovalWaitsForAWriteInProgress) {
  const unsigned code = make_code(lg::SS_CORE, lg::msgclass::INFO);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false, removed = false;
  int calls = 0;
  // The callback reports that it has entered, then blocks until the main thread releases it,
  // holding a write in progress.
  void* handle = lg::create::callback(nullptr, [&](unsigned, const runtime::lstr_t&, const runtime::lstr_t&,
                                                   const runtime::lstr_t&, const runtime::lstr_t&,
                                                   const runtime::localtime_t&, unsigned long, unsigned long) {
    std::unique_lock lock(m);
    ++calls;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  std::thread writer([&] { lg::log(code, "held"); });
  {
    std::unique_lock lock(m);
    // Waits until the writer is inside the callback before starting removal.
    cv.wait(lock, [&] { return entered; });
  }
  std::thread remover([&] {
    EXPECT_TRUE(lg::del_logger(handle));
    const std::lock_guard lock(m);
    removed = true;
  });
  // Gives the remover time to return early. If del_logger did not wait for the write, removed
  // would already be true.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    const std::lock_guard lock(m);
    EXPECT_FALSE(removed) << "del_logger returned while its logger was still being written";
    released = true;
    cv.notify_all();
  }
  writer.join();
  remover.join();
  // After removal, no record reaches the callback, so calls stays at one.
  lg::log(code, "after");
  EXPECT_EQ(calls, 1);
}

// Two callbacks that log a line for every record they are given: each record makes two more,
// and one message would go on for ever. The records kept meanwhile have a bound, and the rest
// are dropped with one line that counts them.
TEST_F(LogDispatch, RecordsLoggedWhileWritingAreBoundedInNumber) {
  // Collapsing is off so that every equal "forwarded" record is really written instead of being
  // folded into a repeat count.
  lg::last_repeat_avail(false);
  const unsigned code = make_code(lg::SS_CORE, lg::msgclass::INFO);
  std::atomic<long> calls{0};
  std::string last;
  std::mutex m;
  auto forwarder = [&](unsigned, const runtime::lstr_t&, const runtime::lstr_t&, const runtime::lstr_t& text,
                       const runtime::lstr_t&, const runtime::localtime_t&, unsigned long, unsigned long) {
    {
      const std::lock_guard lock(m);
      last = text.to_string();
    }
    // A stop far beyond any bound, so that a fault shows as a count instead of a hang.
    if (++calls < 1000000) lg::log(code, "forwarded");
  };
  lg::create::callback(nullptr, forwarder);
  lg::create::callback(nullptr, forwarder);
  lg::log(code, "first");
  // The feedback loop is cut long before the callbacks' own stop, so the bound, not the counter,
  // ended it.
  EXPECT_LT(calls.load(), 20000);
  // The last text a callback received is the line reporting how many records were dropped.
  EXPECT_NE(last.find(" records logged while loggers wrote were dropped"), std::string::npos) << last;
}

// With collapsing off, three equal messages give three lines, and del_logger has no repeat line to
// write.
TEST_F(LogDispatch, WithoutCollapsingEveryMessageIsWritten) {
  lg::last_repeat_avail(false);
  EXPECT_FALSE(lg::last_repeat_avail());
  auto l = add(nullptr);
  const unsigned code = make_code(lg::SS_CORE, lg::msgclass::INFO);
  for (int i = 0; i < 3; ++i) lg::log(code, "same");
  lg::del_logger(l.get());
  EXPECT_EQ(texts(*l), (std::vector<std::string>{"same", "same", "same"}));
}

// Threads alternate strictly by the parity of turn, so each "ping" follows one from the other
// thread. Equal texts from different threads are not collapsed, which gives six lines.
TEST_F(LogDispatch, TheSameTextFromTwoThreadsIsNotCollapsed) {
  auto l = add(nullptr);
  const unsigned code = make_code(lg::SS_CORE, lg::msgclass::INFO);
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;
  auto take_turns = [&](int me) {
    for (int i = 0; i < 3; ++i) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return turn % 2 == me; });
      lg::log(code, "ping");
      ++turn;
      cv.notify_all();
    }
  };
  std::thread other(take_turns, 1);
  take_turns(0);
  other.join();
  EXPECT_EQ(l->written.size(), 6u);
}

// show_logs writes at the code it is given, here Logger INFO, which DEBUG2 admits. It writes one
// line per logger, a count line, then one line per subsystem with its parent chain.
TEST_F(LogDispatch, ShowLogsWritesLevelsAndTheTree) {
  auto l = add("Logger:DEBUG2");
  lg::utils::show_logs(lg::is_logged(lg::SS_LOGGER, lg::msgclass::INFO));
  const std::vector<std::string> lines = texts(*l);
  ASSERT_GE(lines.size(), 19u);
  EXPECT_EQ(lines[0], "Log controller:// level is * (1 cached, 0 messages)");
  // The memory logger has already written the controller's line by the time its own line is built,
  // so it reports one message.
  EXPECT_EQ(lines[1], "Log memory:// level is Logger:DEBUG2 (1 cached, 1 message)");
  EXPECT_EQ(lines[2].substr(0, 10), "There are ");
  EXPECT_EQ(lines[3], "  Subsystem \"all\" is top level");
  EXPECT_EQ(lines[4], "  Subsystem \"Logger\", parent is \"all\"");
  EXPECT_EQ(lines[11], "  Subsystem \"Service\", parent is \"Process\" -> \"Runtime\" -> \"all\"");
}

}  // namespace
