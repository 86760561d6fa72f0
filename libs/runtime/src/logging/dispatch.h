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
// else dispatched here.
void hand_over(record_ptr record);
// An error line of the logging code itself (SS_LOGGER, ERROR) at the given time: dispatched
// at once, or queued without waiting for a free place while the asynchronous mode runs.
void internal_error(std::string&& text, const localtime_t& time);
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
