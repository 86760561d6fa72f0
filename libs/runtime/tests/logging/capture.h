// The log lines that one test makes observable: a callback logger with its own levels that is
// added for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/logging/logger.h"

namespace kst_test {

class captured_lines {
 public:
  // `levels` as a level specification, e.g. "CRIT,RegExp:DEBUG3".
  explicit captured_lines(const char* levels)
      : handle_(runtime::logging::create::callback(
            levels, [this](unsigned, const runtime::lstr_t& subsystem, const runtime::lstr_t& severity,
                           const runtime::lstr_t& text, const runtime::lstr_t&, const runtime::localtime_t&,
                           unsigned long, unsigned long) {
              const std::lock_guard lock(mutex_);
              lines_.push_back(subsystem.to_string() + " " + severity.to_string() + " " + text.to_string());
            })) {}
  ~captured_lines() { runtime::logging::del_logger(handle_); }
  captured_lines(const captured_lines&) = delete;
  captured_lines& operator=(const captured_lines&) = delete;

  // "<subsystem> <severity> <text>" of each line so far.
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  void* handle_;
};

}  // namespace kst_test
