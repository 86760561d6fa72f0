#include "runtime/fs/seams.h"

#include <unistd.h>

#include <atomic>

namespace runtime::fs::seams {
namespace {

int system_link(const char* existing, const char* new_path) { return ::link(existing, new_path); }

std::atomic<link_fn> g_link{&system_link};

}  // namespace

link_fn set_link(link_fn fn) noexcept { return g_link.exchange(fn ? fn : &system_link); }

link_fn link() noexcept { return g_link.load(std::memory_order_relaxed); }

}  // namespace runtime::fs::seams
