// One log record and the layout of its line:
//   20210331.142507.09 inf [04212 1a2c] noname [Repository/7] Update started
// time (with hundredths) when asked for; then, with the header, the severity, the last five
// digits of the process id, the thread id in hexadecimal, the generation from 2 on, the
// thread name in a column of six, and the subsystem with the caller's id when there is one.
#include <cstdio>

#include "logging/line.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/logger.h"
#include "runtime/process/sysids.h"
#include "runtime/thread/runnable.h"
#include "time/units.h"

namespace runtime::logging {

namespace impl {
constinit std::atomic<std::uint32_t> g_generation{1};
}  // namespace impl

using time_detail::put_digits;

logger::param::param(std::string&& message, unsigned long id, unsigned log_code, const localtime_t& at)
    : subsystem(utils::subsystem(log_code >> 4)),
      severity(utils::severity(log_code & 15)),
      thread_name(runnable_t::self_name()),
      time(at),
      thread_id(utilities::sysids::gettid()),
      extra_id(id),
      code(log_code),
      storage(std::move(message)) {
  text = lstr_t(storage);
}

const std::string& logger::param::format(bool with_time, bool with_header) {
  if (!line.empty() && line_time == with_time && line_header == with_header) return line;
  line.clear();
  line.reserve(subsystem.size() + thread_name.size() + text.length + severity.length + 39);
  line_time = with_time;
  line_header = with_header;
  if (with_time) {
    timestamp_t::dateparts_t date{};
    timegap_t::timeparts_t clock{};
    time.date(date, clock);
    put_digits(line, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
    put_digits(line, static_cast<std::uint64_t>(date.month), 2);
    put_digits(line, static_cast<std::uint64_t>(date.day), 2);
    line += '.';
    put_digits(line, static_cast<std::uint64_t>(clock.hours), 2);
    put_digits(line, static_cast<std::uint64_t>(clock.minutes), 2);
    put_digits(line, static_cast<std::uint64_t>(clock.seconds), 2);
    line += '.';
    put_digits(line, static_cast<std::uint64_t>(clock.milliseconds / 10), 2);
    line += ' ';
  }
  if (with_header) {
    line.append(severity.data, severity.length);
    line += " [";
    put_digits(line, utilities::sysids::getpid(), 5);
    char tid[24];
    const int n = std::snprintf(tid, sizeof tid, " %04lx", thread_id);
    line.append(tid, static_cast<std::size_t>(n));
    if (const std::uint32_t generation = impl::g_generation.load(std::memory_order_relaxed); generation > 1) {
      line += ' ';
      put_digits(line, generation, 2);
    }
    line += "] ";
    line += thread_name;
    if (thread_name.size() < 6) line.append(6 - thread_name.size(), ' ');
    if (!subsystem.empty()) {
      line += " [";
      line += subsystem;
      if (extra_id != 0) {
        line += '/';
        line += std::to_string(extra_id);
      }
      line += "] ";
    } else {
      line += ' ';
    }
  }
  line.append(text.data, text.length);
  return line;
}

void next_generation() { impl::g_generation.fetch_add(1); }

}  // namespace runtime::logging
