#include "logging/registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "logging/dispatch.h"
#include "runtime/logging/async.h"
#include "logging/levels.h"
#include "logging/loggers.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"

namespace runtime::logging {

namespace stat {
constinit atomic::value64u_t is_logged;
constinit atomic::value64u_t log;
}  // namespace stat

namespace impl {

subsystem_registry_t* g_subsystems = nullptr;
registry_t* g_registry = nullptr;
constinit std::atomic<std::uint8_t> g_global_cache[code_limit] = {};
constinit std::atomic<bool> g_unavailable{false};
unsigned g_logger_error_code = 0;
unsigned g_logger_info_code = 0;

void fill_cache(std::atomic<std::uint8_t>* cache) noexcept {
  for (unsigned i = 0; i < code_limit; ++i) cache[i].store(0xFF, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

void list_changed() {
  registry_t& r = *g_registry;
  auto copy = std::make_shared<const std::vector<sh_logger>>(r.loggers);
  {
    syncers::xlock_guard guard(r.snapshot_lock);
    r.snapshot.swap(copy);
  }
  fill_cache(g_global_cache);
  r.stderr_covered = std::any_of(r.loggers.begin(), r.loggers.end(), [](const sh_logger& l) { return l->writes_stderr(); });
  r.no_loggers = r.loggers.empty();
}

std::shared_ptr<const std::vector<sh_logger>> loggers_snapshot() {
  registry_t& r = *g_registry;
  syncers::xlock_guard guard(r.snapshot_lock);
  return r.snapshot;
}

namespace {

// The first logger that admits the code decides; without loggers nothing is admitted.
unsigned global_decision(unsigned code) {
  impl::registry_t* r = g_registry;
  if (r == nullptr) return 0;
  syncers::xlock_guard guard(r->mutex);
  unsigned result = 0;
  for (const sh_logger& l : r->loggers) {
    result = l->decide(code);
    if (result != 0) break;
  }
  g_global_cache[code].store(result != 0 ? 1 : 0, std::memory_order_relaxed);
  return result;
}

// Resets the global cache when it leaves scope, so that a decision taken from the old levels
// while they were changed does not survive.
struct global_reset {
  global_reset() { fill_cache(g_global_cache); }
  ~global_reset() { fill_cache(g_global_cache); }
};

}  // namespace

void construct_state(bool no_last_repeat, bool verbose_repeats) {
  g_subsystems = new subsystem_registry_t;
  auto* r = new registry_t;
  r->collapse_repeats = !no_last_repeat;
  r->verbose_repeats = verbose_repeats;
  g_registry = r;
  fill_cache(g_global_cache);
  // Every library can log to standard error before the program has configured anything.
  add_logger(fd::create(nullptr, 2, true, true));
}

void set_up_levels(const char* default_levels) {
  // Registered after the thread group "log" exists, so that it runs before the group's last
  // handle joins the group's threads: the asynchronous logging thread must have ended then.
  std::atexit(destroy_state);
  g_logger_error_code = make_code(SS_LOGGER, msgclass::ERROR);
  g_logger_info_code = make_code(SS_LOGGER, msgclass::INFO);
  if (default_levels != nullptr) reset_levels(default_levels);
}

// The registries stay allocated: a thread the process did not stop may still ask is_logged
// while the process exits. Every answer is 0 from here on.
void destroy_state() noexcept {
  g_unavailable = true;
  try {
    stop_async();
    drop_all_loggers();
  } catch (...) {
  }
  for (auto& byte : g_global_cache) byte.store(0, std::memory_order_relaxed);
}

}  // namespace impl

using impl::g_global_cache;
using impl::g_registry;

namespace {

// One counter update and, once the code is decided, one byte read.
inline unsigned decision(unsigned code) {
  stat::is_logged.add(1, std::memory_order_relaxed);
  if (code == 0 || code >= code_limit) return 0;
  const std::uint8_t byte = g_global_cache[code].load(std::memory_order_relaxed);
  if (byte != 0xFF) [[likely]]
    return byte != 0 ? code : 0;
  return impl::global_decision(code);
}

}  // namespace

unsigned is_logged(unsigned code) { return decision(code); }

unsigned is_logged(subsystem_t subsystem, msgclass_t cls) { return decision(make_code(subsystem, cls)); }

void set_level(subsystem_t subsystem, msgclass_t level) {
  impl::registry_t* r = g_registry;
  if (r == nullptr) return;
  impl::global_reset reset;
  syncers::xlock_guard guard(r->mutex);
  for (const sh_logger& l : r->loggers) l->set_level(subsystem, level);
}

void reset_levels(const char* specification) {
  impl::registry_t* r = g_registry;
  if (r == nullptr) return;
  impl::global_reset reset;
  syncers::xlock_guard guard(r->mutex);
  for (const sh_logger& l : r->loggers) l->reset_levels(specification);
}

void* add_logger(sh_logger logger) {
  impl::registry_t* r = g_registry;
  if (r == nullptr || !logger) return nullptr;
  void* handle = logger.get();
  syncers::xlock_guard guard(r->mutex);
  r->loggers.push_back(std::move(logger));
  impl::list_changed();
  return handle;
}

bool del_logger(void* handle) {
  impl::registry_t* r = g_registry;
  if (r == nullptr) return false;
  sh_logger removed;
  {
    syncers::xlock_guard guard(r->mutex);
    auto found = std::find_if(r->loggers.begin(), r->loggers.end(), [&](const sh_logger& l) { return l.get() == handle; });
    if (found == r->loggers.end()) return false;
    removed = std::move(*found);
    r->loggers.erase(found);
    impl::list_changed();
  }
  if (r->collapse_repeats) impl::write_repeat(*removed);
  impl::close_writes(*removed);
  removed->finish();
  return true;
}

void drop_all_loggers() {
  impl::registry_t* r = g_registry;
  if (r == nullptr) return;
  std::vector<sh_logger> dropped;
  {
    syncers::xlock_guard guard(r->mutex);
    dropped.swap(r->loggers);
    impl::list_changed();
  }
  for (const sh_logger& l : dropped) {
    if (r->collapse_repeats) impl::write_repeat(*l);
    impl::close_writes(*l);
    l->finish();
  }
  dropped.clear();
  impl::fill_cache(g_global_cache);
}

}  // namespace runtime::logging
