// Driving an io_context from a test until something has happened, and reading captured lines.
#pragma once

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/logging/logger.h"

namespace kst_network_testing {

// Every line reaches the loggers, repeated ones too, for a scope.
class every_line {
 public:
  every_line() : was_(runtime::logging::last_repeat_avail()) { runtime::logging::last_repeat_avail(false); }
  ~every_line() { runtime::logging::last_repeat_avail(was_); }
  every_line(const every_line&) = delete;
  every_line& operator=(const every_line&) = delete;

 private:
  bool was_;
};

// Runs handlers of `io` on this thread until `done` holds; false when `limit` ran out first.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// How many lines hold `part`.
inline std::size_t count_lines(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

}  // namespace kst_network_testing
