// The log lines a test makes observable: a callback logger with its own levels, added for the
// lifetime of the object.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/logging/logger.h"

namespace kst_internet_test {

class log_lines_t {
 public:
  // `levels` as a level specification, e.g. "cURL:DEBUG3".
  explicit log_lines_t(const char* levels)
      : handle_(runtime::logging::create::callback(
            levels, [this](unsigned, const runtime::lstr_t&, const runtime::lstr_t&, const runtime::lstr_t& text,
                           const runtime::lstr_t&, const runtime::localtime_t&, unsigned long, unsigned long) {
              const std::lock_guard lock(mutex_);
              lines_.push_back(text.to_string());
            })) {}
  ~log_lines_t() { runtime::logging::del_logger(handle_); }
  log_lines_t(const log_lines_t&) = delete;
  log_lines_t& operator=(const log_lines_t&) = delete;

  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<std::string> with(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // All lines, one per line, for failure messages.
  std::string text() {
    std::string out;
    for (const std::string& line : lines()) out += line + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  void* handle_;
};

}  // namespace kst_internet_test
