// Process and thread identifiers.
//
// getpid and gettid answer from caches: the process identifier is taken while the library
// loads, the thread identifier on the thread's first call; both are taken again in the
// child after a fork. syspid and systid ask the system on every call.
#pragma once

namespace runtime::utilities {

struct sysids {
  static unsigned long getpid() noexcept;
  static unsigned long gettid() noexcept;
  static unsigned long syspid() noexcept;
  static unsigned long systid() noexcept;
};

}  // namespace runtime::utilities
