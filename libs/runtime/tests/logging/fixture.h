// Loggers of a test: the test starts with no logger at all and the standard error logger of
// the load is back when it ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/logging/logger.h"

namespace kst_test {

// Keeps the lines it is given (without time, with header) and nothing else.
struct memory_logger : runtime::logging::logger {
  explicit memory_logger(const char* levels = nullptr) : runtime::logging::logger(levels, false) {}
  void write(param& record) override {
    std::lock_guard lock(mutex);
    written.push_back(record.format(false, true));
  }
  std::string describe() override { return "memory://"; }
  // The lines so far, while other threads may still log.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return written;
  }
  std::mutex mutex;
  std::vector<std::string> written;
};

class no_loggers : public ::testing::Test {
 protected:
  void SetUp() override { runtime::logging::drop_all_loggers(); }
  void TearDown() override {
    runtime::logging::drop_all_loggers();
    runtime::logging::last_repeat_avail(true);
    runtime::logging::create::fd(nullptr, 2, true, true);
  }

  // A memory logger added to the list.
  std::shared_ptr<memory_logger> add(const char* levels) {
    auto l = std::make_shared<memory_logger>(levels);
    runtime::logging::add_logger(l);
    return l;
  }
};

}  // namespace kst_test
