// One log record and the layout of its line:
//   20210331.142507.09 inf [04212 1a2c] noname [Repository/7] Update started
// time (with hundredths) when asked for; then, with the header, the severity, the last five
// digits of the process id, the thread id in hexadecimal, the generation from 2 on, the
// thread name in a column of six, and the subsystem with the caller's id when there is one.
#include "logging/line.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/logger.h"
#include "runtime/process/sysids.h"
#include "runtime/thread/runnable.h"

namespace runtime::logging {

namespace impl {
constinit std::atomic<std::uint32_t> g_generation{1};
}  // namespace impl

namespace {

// The last `width` decimal digits of `value`, zero-padded.
char* put_decimal(char* out, std::uint64_t value, unsigned width) {
  for (unsigned i = width; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// At least `width` lower-case hexadecimal digits, as "%04lx" writes them.
char* put_hex(char* out, unsigned long value, unsigned width) {
  char digits[16];
  unsigned n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  for (unsigned i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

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
  // The fixed-width parts go through a buffer of their own: time, severity, ids.
  char head[64];
  char* p = head;
  if (with_time) {
    timestamp_t::dateparts_t date{};
    timegap_t::timeparts_t clock{};
    time.date(date, clock);
    p = put_decimal(p, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
    p = put_decimal(p, static_cast<std::uint64_t>(date.month), 2);
    p = put_decimal(p, static_cast<std::uint64_t>(date.day), 2);
    *p++ = '.';
    p = put_decimal(p, static_cast<std::uint64_t>(clock.hours), 2);
    p = put_decimal(p, static_cast<std::uint64_t>(clock.minutes), 2);
    p = put_decimal(p, static_cast<std::uint64_t>(clock.seconds), 2);
    *p++ = '.';
    p = put_decimal(p, static_cast<std::uint64_t>(clock.milliseconds / 10), 2);
    *p++ = ' ';
  }
  if (with_header) {
    for (std::uint32_t i = 0; i < severity.length && i < 8; ++i) *p++ = severity.data[i];
    *p++ = ' ';
    *p++ = '[';
    p = put_decimal(p, utilities::sysids::getpid(), 5);
    *p++ = ' ';
    p = put_hex(p, thread_id, 4);
    if (const std::uint32_t generation = impl::g_generation.load(std::memory_order_relaxed); generation > 1) {
      *p++ = ' ';
      p = put_decimal(p, generation, 2);
    }
    *p++ = ']';
    *p++ = ' ';
  }
  line.append(head, static_cast<std::size_t>(p - head));
  if (with_header) {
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
