// Loggers: the destinations of log lines, the process-wide list they are kept in, and the
// record one message travels in.
//
// Every logger has its own levels (a level specification, see levels.h) with a decision cache
// of one byte per log code. A message goes to every logger in the list that admits its code;
// repeated messages are collapsed into a "Last message repeated ..." line unless that is
// switched off (KSTCSD_NO_LASTREPEAT, last_repeat_avail). From load on, one logger writes to
// standard error with time and header at TRACE.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/logging/subsystem.h"
#include "runtime/sync/spinlock.h"
#include "runtime/text/lstr.h"
#include "runtime/time/localtime.h"

namespace runtime::logging {

namespace impl {

// Admission state of a logger: its levels and its decision cache.
class control {
 public:
  // Raises logger_create_exception for a faulty specification.
  control(const char* levels, bool writes_stderr);
  control(const control&) = delete;
  control& operator=(const control&) = delete;
  ~control();

  // This logger's decision: `code` when it admits it, else 0.
  unsigned decide(unsigned code);
  // The cached decision byte: 0xFF not decided yet, 0 not admitted, 1 admitted.
  std::uint8_t cached(unsigned code) const noexcept;
  // Number of decided codes.
  unsigned cached_count() const noexcept;

  void set_level(subsystem_t subsystem, msgclass_t level);
  // Clears the levels and fills them from the specification; raises on a fault, keeping the
  // pairs before it.
  void reset_levels(const char* specification);
  // "Runtime:DEBUG,all:INFO" in identifier order; "NONE" without levels.
  std::string levels_text();
  bool writes_stderr() const noexcept { return writes_stderr_; }

 private:
  void reset_cache() noexcept;

  std::map<subsystem_t, std::uint8_t> levels_;
  syncers::spinlock map_lock_;
  std::atomic<std::uint8_t> cache_[code_limit];
  bool writes_stderr_;
};

}  // namespace impl

struct logger : impl::control {
  // One log record: made per message, freed after it has been written.
  struct param {
    // Makes a record of the calling thread; the text is moved in.
    param(std::string&& text, unsigned long extra_id, unsigned code, const localtime_t& time);
    param(const param&) = delete;
    param& operator=(const param&) = delete;

    // The log line (without line end), built once per pair of flags.
    const std::string& format(bool with_time, bool with_header);

    std::string subsystem;  // empty for the root
    lstr_t severity;
    lstr_t text;
    std::string thread_name;
    std::string line;
    localtime_t time;
    unsigned long thread_id;
    unsigned long extra_id;
    unsigned code;
    bool line_time = false;
    bool line_header = false;
    std::string storage;
  };

  explicit logger(const char* levels = "trace", bool writes_stderr = false);
  virtual ~logger();

  // Writes one record; never throws.
  virtual void write(param& record) = 0;
  // Names the destination ("stderr://", "file://...").
  virtual std::string describe() = 0;
  // Called once the logger has left the list and no write to it is in progress on another
  // thread: it ends what it still does on its own (a file logger's compression), unless that
  // runs on the calling thread.
  virtual void finish() noexcept {}

  syncers::spinlock last_lock;
  std::string last_message;
  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::int32_t> repeat{1};
  bool with_time = false;
  bool with_header = true;
  // Dispatches writing to this logger now, and whether it left the list: del_logger waits until
  // the writes in progress are over, later ones skip it.
  std::atomic<unsigned> writing{0};
  std::atomic<bool> removed{false};
};

using sh_logger = std::shared_ptr<logger>;

// The handle of a logger is its address.
void* add_logger(sh_logger logger);
// False when no logger has that handle. Once it returns the logger is written no more: a write
// in progress on another thread has ended (a callback may free what it writes to), and so has
// what the logger did on its own (a file logger's compression).
bool del_logger(void* handle);
// The same for every logger in the list.
void drop_all_loggers();

namespace create {
// A logger on a descriptor; on descriptor 2 it counts as the standard error logger.
void* fd(const char* levels, int descriptor, bool with_time, bool with_header);
// A file logger (see file logger); an empty path or "-" gives standard error with time and
// header. Raises logger_create_exception and kinds of io_error_exception.
void* file(const char* levels, const char* path, const char* rotation, const char* header);
// The system log, under the source "KestrelQF-<suffix>".
void* eventlog(const char* levels, const char* source_suffix);
using callback_fn = std::function<void(unsigned code, const lstr_t& subsystem, const lstr_t& severity,
                                       const lstr_t& text, const lstr_t& thread_name, const localtime_t& time,
                                       unsigned long thread_id, unsigned long extra_id)>;
// Calls `fn` for every admitted record, from whichever thread logs; BUG_exception for an
// empty function.
void* callback(const char* levels, callback_fn&& fn);
}  // namespace create

// Collapsing of repeated messages for the whole process.
void last_repeat_avail(bool on);
bool last_repeat_avail();
// Adds one to the generation shown in log lines (from 2 on).
void next_generation();
// The application name of log-file headers; the text must stay alive.
void set_application(const lstr_t& name);

namespace impl {
// False once the library has begun to unload.
bool is_available();
}  // namespace impl

namespace error {
// Told about write errors (kind 0) and rotation errors (kind 1) of loggers, after the message
// that caused them, without any lock held.
struct if_notify_t {
  virtual ~if_notify_t() = default;
  virtual void notify(int kind, const lstr_t& text) = 0;
};
void insert_handler(const std::weak_ptr<if_notify_t>& handler);
void remove_handler(const std::weak_ptr<if_notify_t>& handler);
}  // namespace error

namespace utils {
// Queue a notice of kind 0 (write error) or 1 (rotation error).
void write_error(std::string&& text);
void rotate_error(std::string&& text);
}  // namespace utils

}  // namespace runtime::logging
