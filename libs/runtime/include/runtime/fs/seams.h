// Replaceable system calls of the file code, for tests that need conditions a test machine
// cannot produce (a file system's hard-link limit) or see what no file shows (whether a write
// was forced to the disk).
#pragma once

namespace runtime::fs::seams {

// link(2): 0 on success, -1 with errno on failure.
using link_fn = int (*)(const char* existing, const char* new_path);

// Installs `fn` (null restores the system call) and returns the one installed before.
link_fn set_link(link_fn fn) noexcept;
// The call in use.
link_fn link() noexcept;

// fdatasync(2) of the files written whole (runtime::lstr2file): 0 on success, -1 with errno.
using sync_fn = int (*)(int fd);

sync_fn set_sync(sync_fn fn) noexcept;
sync_fn sync() noexcept;

}  // namespace runtime::fs::seams
