// Library-internal state of the thread code: the group records and their registry, the
// running list, and the load-time steps that build them.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sync/spinlock.h"
#include "runtime/thread/lwp.h"
#include "runtime/thread/thread_group.h"

namespace runtime {

struct thread_group_t::record {
  record(std::string n, std::string l) : name(std::move(n)), logname(std::move(l)) {}

  const std::string name;
  const std::string logname;
  std::list<lwp_t::shared> threads;
  syncers::spinlock lock;
  std::uint32_t started = 0;
  std::uint32_t ended = 0;
  std::uint64_t user_time = 0;
  std::uint64_t kernel_time = 0;
  std::uint64_t io_read = 0;
  std::uint64_t io_write = 0;
  std::atomic<std::uint32_t> refs{0};
};

namespace thread_detail {

// The most threads a group lists at a time.
constexpr std::size_t k_max_group_threads = 0x0FFFFFFF;

// The registry of groups, ordered by name.
struct registry_t {
  syncers::spinlock lock;
  std::map<std::string, std::unique_ptr<thread_group_t::record>> groups;
};

// The live thread objects in registration order.
struct running_list_t {
  syncers::spinlock lock;
  std::vector<runnable_t*> objects;
};

// Both are built on first use (the load-time steps below make that first use) and kept until
// the process ends, so that a detached thread that ends while the process exits never meets
// a destroyed list.
registry_t& registry();
running_list_t& running_list();

// Load-time steps: the running list and the "noname" name; the group registry; the groups
// that exist from load, whose handles join their threads when the library unloads.
void set_up_runnables();
void construct_registry();
void create_log_group();
void create_coredump_group();

// The texts show_threads logs: the count line, then the running list in lines of a little
// over 64 characters at most.
std::vector<std::string> threads_report();

}  // namespace thread_detail
}  // namespace runtime
