// From a call of log to the loggers: formatting, the dispatch to every logger that admits the
// code, the collapsing of repeated messages and the error notices.
#include "runtime/logging/log.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "logging/async.h"
#include "logging/dispatch.h"
#include "logging/registry.h"
#include "runtime/logging/levels.h"
#include "runtime/sync/guards.h"
#include "runtime/text/format.h"

namespace runtime::logging {

namespace impl {

namespace {

// The logger the calling thread is writing to, if any.
thread_local const logger* t_writing = nullptr;

// The writes in progress on this thread, the records logged meanwhile, and whether they are
// being sent out.
thread_local unsigned t_write_depth = 0;
thread_local std::vector<record_ptr> t_deferred;
thread_local bool t_sending = false;

// The records kept on this thread from the start of an outermost write until they are all sent
// out, those that their own writes log included: a logger that logs at every record it is given,
// or two that log for each other, would otherwise go on for ever. Beyond the bound they are
// dropped and counted.
constexpr std::size_t k_max_kept = 4096;
thread_local std::size_t t_kept = 0;
thread_local unsigned long long t_dropped = 0;

// Dispatches the record, or keeps it for the end of the write in progress on this thread.
void deliver(record_ptr record) {
  if (t_write_depth == 0) {
    dispatch(*record);
    return;
  }
  if (t_kept == k_max_kept) {
    ++t_dropped;
    return;
  }
  t_deferred.push_back(std::move(record));
  ++t_kept;
}

// Sends out the records kept while this thread wrote, and says how many were dropped; no write
// is in progress on it.
void send_deferred() noexcept {
  if (t_sending || t_deferred.empty()) return;
  t_sending = true;
  try {
    while (!t_deferred.empty()) {
      std::vector<record_ptr> records;
      records.swap(t_deferred);
      for (record_ptr& record : records) dispatch(*record);
    }
    if (t_dropped != 0) {
      // What this line's writes log in turn is dropped: the bound is reached.
      logger::param record(d_format("%llu records logged while loggers wrote were dropped", t_dropped), 0,
                           g_logger_error_code, localtime_t());
      dispatch(record);
    }
  } catch (...) {
    // Lost like any record whose dispatch failed; the caller of log never sees it.
  }
  t_deferred.clear();
  t_kept = 0;
  t_dropped = 0;
  t_sending = false;
}

// "Last message repeated once|twice|<n> times", with the message itself when verbose; empty
// for fewer than two occurrences. Last-message lock held.
std::string repeat_text(logger& l) {
  const std::int32_t count = l.repeat.exchange(0);
  if (count < 2) return {};
  std::string text = "Last message repeated ";
  if (count == 2) {
    text += "once";
  } else if (count == 3) {
    text += "twice";
  } else {
    text += std::to_string(count - 1) + " times";
  }
  const registry_t* r = g_registry;
  if (r != nullptr && r->verbose_repeats) text += " (" + l.last_message + ")";
  return text;
}

void write_text(logger& l, std::string&& text) {
  if (text.empty()) return;
  const write_scope scope;
  logger::param record(std::move(text), 0, g_logger_info_code, localtime_t());
  l.lines.fetch_add(1, std::memory_order_relaxed);
  l.write(record);
}

bool unavailable() noexcept { return g_unavailable.load(std::memory_order_relaxed); }

}  // namespace

void write_repeat(logger& l) {
  std::string text;
  {
    syncers::xlock_guard guard(l.last_lock);
    text = repeat_text(l);
  }
  write_text(l, std::move(text));
}

void dispatch(logger::param& record) {
  registry_t* r = g_registry;
  if (r == nullptr) return;
  const std::shared_ptr<const std::vector<sh_logger>> loggers = loggers_snapshot();
  const bool collapse = r->collapse_repeats.load(std::memory_order_relaxed);
  std::string key;
  if (collapse) key = record.format(false, true);
  for (const sh_logger& l : *loggers) {
    const write_gate gate(*l);
    if (!gate.open() || l->decide(record.code) == 0) continue;
    if (collapse) {
      std::string pending;
      {
        syncers::xlock_guard guard(l->last_lock);
        if (key == l->last_message) {
          l->repeat.fetch_add(1);
          continue;
        }
        pending = repeat_text(*l);
        l->last_message = key;
        l->repeat.store(1);
      }
      write_text(*l, std::move(pending));
    }
    l->lines.fetch_add(1, std::memory_order_relaxed);
    l->write(record);
  }
}

write_gate::write_gate(logger& l) noexcept : logger_(l), outer_(t_writing) {
  // Counted before the look at the flag, and del_logger sets the flag before it looks at the
  // count: one of the two sees the other.
  logger_.writing.fetch_add(1);
  open_ = !logger_.removed.load();
  t_writing = &logger_;
}

write_gate::~write_gate() {
  t_writing = outer_;
  logger_.writing.fetch_sub(1);
}

void close_writes(logger& l) noexcept {
  l.removed.store(true);
  // A logger's own write that removes it cannot wait for itself.
  const unsigned own = t_writing == &l ? 1 : 0;
  while (l.writing.load() > own) std::this_thread::yield();
}

write_scope::write_scope() noexcept { ++t_write_depth; }

write_scope::~write_scope() {
  if (--t_write_depth == 0) send_deferred();
}

void hand_over(record_ptr record) {
  if (unavailable()) return;
  if (async_hand_over(record)) return;
  deliver(std::move(record));
}

void internal_error(std::string&& text, const localtime_t& time) {
  auto record = std::make_unique<logger::param>(std::move(text), 0, g_logger_error_code, time);
  if (async_append(record)) return;
  deliver(std::move(record));
}

void deliver_notices() noexcept {
  registry_t* r = g_registry;
  if (r == nullptr || !r->notices_pending.load(std::memory_order_acquire)) return;
  try {
    for (int pass = 0; pass < 5; ++pass) {
      std::vector<std::pair<std::string, int>> notices;
      {
        syncers::xlock_guard guard(r->notice_lock);
        notices.swap(r->notices);
        r->notices_pending = false;
      }
      if (notices.empty()) return;
      std::vector<std::weak_ptr<error::if_notify_t>> handlers;
      {
        syncers::xlock_guard guard(r->handler_lock);
        handlers = r->handlers;
      }
      for (const auto& [text, kind] : notices) {
        for (const auto& weak : handlers) {
          if (auto handler = weak.lock()) handler->notify(kind, text);
        }
      }
    }
  } catch (...) {
    // A handler that throws loses the rest of this round; the caller of log never sees it.
  }
}

namespace {
bool accepts(unsigned code) noexcept {
  const registry_t* r = g_registry;
  return code != 0 && r != nullptr && !r->no_loggers.load(std::memory_order_relaxed);
}
}  // namespace

void flog(std::string&& text, unsigned long id, unsigned code) {
  if (!accepts(code)) return;
  try {
    stat::log.add(1, std::memory_order_relaxed);
    hand_over(std::make_unique<logger::param>(std::move(text), id, code, localtime_t()));
  } catch (...) {
  }
  deliver_notices();
}

void log(unsigned long id, unsigned code, const char* format, va_list args) {
  if (!accepts(code)) return;
  std::string text;
  try {
    d_format_va(text, format, args);
  } catch (...) {
    deliver_notices();
    return;
  }
  flog(std::move(text), id, code);
}

}  // namespace impl

void log(unsigned code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  impl::log(0, code, format, args);
  va_end(args);
}

void log(unsigned long id, unsigned code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  impl::log(id, code, format, args);
  va_end(args);
}

void crit_log_and_stderr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  impl::log(0, make_code(SS_ALL, msgclass::CRIT), format, args);
  const impl::registry_t* r = impl::g_registry;
  if (r == nullptr || !r->stderr_covered.load()) {
    std::vfprintf(stderr, format, again);
    std::fputc('\r', stderr);
    std::fputc('\n', stderr);
  }
  va_end(again);
  va_end(args);
}

void last_repeat_avail(bool on) {
  if (impl::registry_t* r = impl::g_registry) r->collapse_repeats = on;
}

bool last_repeat_avail() {
  const impl::registry_t* r = impl::g_registry;
  return r != nullptr && r->collapse_repeats;
}

namespace impl {
bool is_available() { return !g_unavailable.load(); }
}  // namespace impl

namespace error {

void insert_handler(const std::weak_ptr<if_notify_t>& handler) {
  impl::registry_t* r = impl::g_registry;
  if (r == nullptr || handler.expired()) return;
  syncers::xlock_guard guard(r->handler_lock);
  r->handlers.push_back(handler);
}

void remove_handler(const std::weak_ptr<if_notify_t>& handler) {
  impl::registry_t* r = impl::g_registry;
  if (r == nullptr) return;
  const std::shared_ptr<if_notify_t> target = handler.lock();
  std::shared_ptr<if_notify_t> last;  // released after the lock
  syncers::xlock_guard guard(r->handler_lock);
  for (auto it = r->handlers.begin(); it != r->handlers.end(); ++it) {
    last = it->lock();
    if (last == target) {
      r->handlers.erase(it);
      break;
    }
  }
  guard.release();
}

}  // namespace error

namespace utils {

namespace {
// Notices waiting for the next message to deliver them; the ones beyond are dropped.
constexpr std::size_t k_max_notices = 1024;

void queue_notice(std::string&& text, int kind) {
  impl::registry_t* r = impl::g_registry;
  if (r == nullptr) return;
  syncers::xlock_guard guard(r->notice_lock);
  if (r->notices.size() == k_max_notices) return;
  r->notices.emplace_back(std::move(text), kind);
  r->notices_pending = true;
}
}  // namespace

void write_error(std::string&& text) { queue_notice(std::move(text), 0); }
void rotate_error(std::string&& text) { queue_notice(std::move(text), 1); }

}  // namespace utils

}  // namespace runtime::logging
