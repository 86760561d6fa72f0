// Log files made from a rotation specification and a file that is already there, both from
// outside: the input is the specification, a NUL byte, then the content the log file has. A
// logger is made or refused (logger_create_exception, or an I/O error kind), one line is
// logged, which rotates the file when its schedule, counted from the file's first time stamp,
// has passed, and the logger goes. File counts above 100000 are not tried: a rotation looks
// for every numbered name in turn.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/logging/logger.h"
#include "temp_dir.h"

namespace {

// Whether a number of more than 100000 stands before the first ','.
bool many_files(const std::string& rotation) {
  std::uint64_t value = 0;
  for (const char c : rotation.substr(0, rotation.find(','))) {
    value = c >= '0' && c <= '9' ? value * 10 + static_cast<unsigned>(c - '0') : 0;
    if (value > 100000) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace logging = runtime::logging;
  const std::string input = kst_fuzz::text(data, size);
  const std::size_t nul = input.find('\0');
  if (nul == std::string::npos) return 0;
  const std::string rotation = input.substr(0, nul);
  if (many_files(rotation)) return 0;
  static const bool quiet = (logging::drop_all_loggers(), logging::last_repeat_avail(false), true);
  static_cast<void>(quiet);

  const kst_testing::temp_dir_t dir("kst-log-rotation-fuzz");
  kst_testing::write_file(dir / "run.log", input.substr(nul + 1));
  try {
    logging::create::file(nullptr, (dir / "run.log").c_str(), rotation.c_str(), nullptr);
    logging::log(logging::make_code(logging::SS_ALL, logging::msgclass::INFO), "a line of the fuzz target");
  } catch (const exceptions_namespace::logger_create_exception::shell&) {
  } catch (const exceptions_namespace::io_error_exception::shell&) {
  }
  logging::drop_all_loggers();
  return 0;
}
