// The kinds of logger: a descriptor, the system log and a callback function. The file logger
// (file_logger.h) builds on the descriptor logger.
#pragma once

#include <mutex>
#include <string>

#include "runtime/logging/logger.h"

namespace runtime::logging::impl {

class fd : public logger {
 public:
  fd(const char* levels, int descriptor, bool with_time, bool with_header);
  ~fd() override;
  static sh_logger create(const char* levels, int descriptor, bool with_time, bool with_header);

  void write(param& record) override;
  std::string describe() override;

 protected:
  // Errors after which a logger writes no more (a file logger until it opens its file again).
  static constexpr int k_max_errors = 5;

  // Writes the line and its "\r\n" through the buffer: the bytes written, or -1 after an
  // error, which is counted and notified while fewer than five were.
  int write_line(param& record);

  // Serialises the writes. What a write logs waits for its end (write_scope); recursive all
  // the same, so that no path that writes again from within can wait for itself.
  std::recursive_mutex write_mutex_;
  char buffer_[1024];
  int errors_ = 0;
  int descriptor_;
};

// The system log: every record is an information message of the source
// "KestrelQF-<suffix>". A log that cannot be reached leaves the logger silent.
class eventlog : public logger {
 public:
  eventlog(const char* levels, const char* source_suffix);
  ~eventlog() override;
  static sh_logger create(const char* levels, const char* source_suffix);

  void write(param& record) override;
  std::string describe() override { return "eventlog://"; }

 private:
  std::mutex socket_mutex_;
  std::string source_;
  int socket_ = -1;
};

// Where the system log listens; a test points it elsewhere.
extern const char* eventlog_socket_path;

class callback : public logger {
 public:
  callback(const char* levels, create::callback_fn&& fn);
  static sh_logger create(const char* levels, create::callback_fn&& fn);

  void write(param& record) override;
  std::string describe() override;

 private:
  create::callback_fn fn_;
};

}  // namespace runtime::logging::impl
