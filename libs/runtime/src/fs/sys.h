// Small helpers of the file code: error reporting in both error words and path texts.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/text/format.h"
#include "win32/last_error.h"

#include "text/format_safe.h"

namespace runtime::fs::os {

// Sets errno and the Win32-style last error to describe `err`; returns false.
inline bool fail(int err) noexcept {
  errno = err;
  win32::set_last_error(win32::from_errno(err));
  return false;
}
// The same for the errno that the failed call left.
inline bool fail() noexcept { return fail(errno); }

// Closes a descriptor (when it is one) on every way out, keeping the error words of a
// failure before it.
struct fd_guard {
  int fd;
  explicit fd_guard(int f) noexcept : fd(f) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (fd < 0) return;
    const error_saver_t keep;
    ::close(fd);
  }
};

// The path as the system takes it: backslashes are separators too.
inline std::string os_path(const char* path) {
  std::string out = path ? path : "";
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The texts of the thread's current errors; errno and the last error stay as they are.
inline std::string last_error_text() {
  const error_saver_t saver;
  return get_last_error(saver);
}
inline std::string win_error_text() {
  const error_saver_t saver;
  return get_win_error(saver);
}

using text_detail::format_safe;

}  // namespace runtime::fs::os
