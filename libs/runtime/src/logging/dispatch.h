// The path of a record from the caller to the loggers.
#pragma once

#include <memory>
#include <string>

#include "runtime/logging/logger.h"

namespace runtime::logging::impl {

using record_ptr = std::unique_ptr<logger::param>;

// Writes the record to every logger that admits its code, collapsing repeats.
void dispatch(logger::param& record);
// Hands a record over: dropped while the library unloads, queued in asynchronous mode,
// else dispatched here (or once the write in progress on this thread is over).
void hand_over(record_ptr record);
// An error line of the logging code itself (SS_LOGGER, ERROR) at the given time: dispatched
// at once (or once the write in progress on this thread is over), or queued without waiting
// for a free place while the asynchronous mode runs.
void internal_error(std::string&& text, const localtime_t& time);
// A write to a logger in progress on this thread. A logger never waits for itself, and two
// loggers never for each other: what is logged on the thread meanwhile (a logger's report of
// its own failure, a line of code a logger calls) is not dispatched while the write may hold
// the logger's lock or wait for its rotation, but once the outermost write is over.
class write_scope {
 public:
  write_scope() noexcept;
  ~write_scope();
  write_scope(const write_scope&) = delete;
  write_scope& operator=(const write_scope&) = delete;
};
// Writes the logger's pending "Last message repeated ..." line, if any.
void write_repeat(logger& l);
// A write to one logger in progress, for close_writes to wait for; closed once the logger was
// removed from the list.
class write_gate {
 public:
  explicit write_gate(logger& l) noexcept;
  ~write_gate();
  write_gate(const write_gate&) = delete;
  write_gate& operator=(const write_gate&) = delete;

  bool open() const noexcept { return open_; }

 private:
  write_scope scope_;
  logger& logger_;
  const logger* outer_;
  bool open_;
};
// For a logger that left the list: later dispatches skip it, and this returns once the writes
// in progress on other threads are over.
void close_writes(logger& l) noexcept;
// Calls the handlers with the queued notices.
void deliver_notices() noexcept;

}  // namespace runtime::logging::impl
