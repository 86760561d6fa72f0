// The log lines of the repository's subsystems while the object lives: "<severity> <text>".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/logging/logger.h"

namespace server::repository::testing {

class log_lines_t {
 public:
  // `levels` as the loggers take them.
  explicit log_lines_t(const char* levels = "CRIT,Repository:DEBUG3")
      : handle_(runtime::logging::create::callback(
            levels,
            [this](unsigned, const runtime::lstr_t&, const runtime::lstr_t& severity, const runtime::lstr_t& text,
                   const runtime::lstr_t&, const runtime::localtime_t&, unsigned long, unsigned long) {
              const std::lock_guard<std::mutex> guard(lock_);
              lines_.push_back(severity.to_string() + " " + text.to_string());
            })) {}
  ~log_lines_t() { runtime::logging::del_logger(handle_); }
  log_lines_t(const log_lines_t&) = delete;
  log_lines_t& operator=(const log_lines_t&) = delete;

  std::vector<std::string> take() {
    const std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  // Some line so far holds the text.
  bool has(const std::string& text) {
    const std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
  void* handle_;
};

}  // namespace server::repository::testing
