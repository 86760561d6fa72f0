// The process-wide logging state: the subsystem tree, the logger list with the global decision
// cache, the pending error notices and their handlers. Built while the library loads (before
// any subsystem registers) and torn down when it unloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/logging/logger.h"
#include "runtime/sync/mutex.h"
#include "runtime/sync/spinlock.h"
#include "runtime/thread/lwp.h"

namespace runtime::logging::impl {

struct lstr_less {
  bool operator()(const lstr_t& a, const lstr_t& b) const noexcept { return a.lt(b); }
};

// Names and identifiers of the registered subsystems. Written only while the libraries load,
// read without a lock afterwards.
struct subsystem_registry_t {
  std::uint32_t last_id = 0;
  std::map<subsystem_t, std::string> names;
  std::map<lstr_t, subsystem_t, lstr_less> ids;  // views of the names above
  std::map<subsystem_t, subsystem_t> parents;     // child -> parent, first registration decides
};

struct async_queue;

struct registry_t {
  syncers::mutex mutex;  // guards the logger list
  std::vector<sh_logger> loggers;
  // A copy of the list for the dispatch, replaced whenever the list changes; taking it costs
  // a spinlock and a reference count instead of the mutex and a copy per message.
  syncers::spinlock snapshot_lock;
  std::shared_ptr<const std::vector<sh_logger>> snapshot = std::make_shared<const std::vector<sh_logger>>();
  // The asynchronous mode: the queue (null while synchronous) under its own lock, so that
  // producers take a reference without the registry mutex, and the logging thread.
  syncers::spinlock queue_lock;
  std::shared_ptr<async_queue> queue;
  lwp_t::shared logging_thread;
  std::atomic<bool> async_on{false};  // a queue is installed

  syncers::spinlock notice_lock;
  std::vector<std::pair<std::string, int>> notices;
  std::atomic<bool> notices_pending{false};
  syncers::spinlock handler_lock;
  std::vector<std::weak_ptr<error::if_notify_t>> handlers;

  std::atomic<bool> collapse_repeats{true};
  std::atomic<bool> verbose_repeats{false};
  std::atomic<bool> no_loggers{true};
  std::atomic<bool> stderr_covered{false};
};

// Null before the load-time set-up and after the unload.
extern subsystem_registry_t* g_subsystems;
extern registry_t* g_registry;
// One byte per log code over all loggers: 0xFF not decided, 0 not admitted, 1 admitted.
// Zero (nothing admitted) until the registry is built.
extern std::atomic<std::uint8_t> g_global_cache[code_limit];
extern std::atomic<bool> g_unavailable;

// The two codes of SS_LOGGER the logging code itself uses: ERROR and INFO.
extern unsigned g_logger_error_code;
extern unsigned g_logger_info_code;

void fill_cache(std::atomic<std::uint8_t>* cache) noexcept;
// Recomputes the flags and the snapshot after the list changed and resets the global cache;
// registry mutex held.
void list_changed();
// The loggers as the dispatch sees them.
std::shared_ptr<const std::vector<sh_logger>> loggers_snapshot();
// The parent of a subsystem; 0 for none.
subsystem_t parent_of(subsystem_t id) noexcept;

// Load-time steps, in this order, and the clean-up at unload.
void construct_state(bool no_last_repeat, bool verbose_repeats);
void register_subsystems();
void set_up_levels(const char* default_levels);
void destroy_state() noexcept;

}  // namespace runtime::logging::impl
