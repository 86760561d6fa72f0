/*
 * Holds replaceable pointers to the link and data-sync system calls, each swapped atomically and
 * read by callers when they need the current one. Setting null restores the system version.
 */
#include "runtime/fs/seams.h"

#include <unistd.h>

#include <atomic>

namespace runtime::fs::seams {
namespace {

int system_link(const char* existing, const char* new_path) { return ::link(existing, new_path); }

std::atomic<link_fn> g_link{&system_link};

int system_sync(int fd) { return ::fdatasync(fd); }

std::atomic<sync_fn> g_sync{&system_sync};

}  // namespace

// The previous function is returned, so a caller can put it back later.
link_fn set_link(link_fn fn) noexcept { return g_link.exchange(fn ? fn : &system_link); }

link_fn link() noexcept { return g_link.load(std::memory_order_relaxed); }

sync_fn set_sync(sync_fn fn) noexcept { return g_sync.exchange(fn ? fn : &system_sync); }

sync_fn sync() noexcept { return g_sync.load(std::memory_order_relaxed); }

}  // namespace runtime::fs::seams
