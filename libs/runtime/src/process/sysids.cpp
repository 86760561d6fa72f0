#include "runtime/process/sysids.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "process/sysids_internal.h"

namespace runtime::utilities {
namespace {

std::atomic<unsigned long> g_pid{0};

// Initial-exec TLS: one load relative to the thread pointer, no call; the spinlocks ask for
// it on every lock.
thread_local unsigned long t_tid __attribute__((tls_model("initial-exec"))) = 0;

void refresh_in_child() noexcept {
  g_pid.store(static_cast<unsigned long>(::getpid()), std::memory_order_relaxed);
  t_tid = 0;
}

}  // namespace

namespace detail {

void cache_process_id() noexcept {
  g_pid.store(static_cast<unsigned long>(::getpid()), std::memory_order_relaxed);
  pthread_atfork(nullptr, nullptr, &refresh_in_child);
}

}  // namespace detail

unsigned long sysids::getpid() noexcept {
  const unsigned long pid = g_pid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : syspid();
}

unsigned long sysids::gettid() noexcept {
  if (t_tid == 0) t_tid = systid();
  return t_tid;
}

unsigned long sysids::syspid() noexcept { return static_cast<unsigned long>(::getpid()); }

unsigned long sysids::systid() noexcept { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

}  // namespace runtime::utilities
