// Replaceable system calls of the file code, for tests that need conditions a test machine
// cannot produce (a file system's hard-link limit).
#pragma once

namespace runtime::fs::seams {

// link(2): 0 on success, -1 with errno on failure.
using link_fn = int (*)(const char* existing, const char* new_path);

// Installs `fn` (null restores the system call) and returns the one installed before.
link_fn set_link(link_fn fn) noexcept;
// The call in use.
link_fn link() noexcept;

}  // namespace runtime::fs::seams
