// The asynchronous mode: producers append records to a bounded queue (a semaphore counts the
// free places) and the logging thread takes them out oldest first and dispatches them. Once
// the thread's loop has ended, for whatever reason, every caller dispatches directly again.
#include "logging/async.h"

#include <deque>

#include "logging/registry.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/async.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/process/sysids.h"
#include "runtime/sync/condvar.h"
#include "runtime/sync/guards.h"
#include "runtime/sync/semaphore.h"
#include "runtime/thread/thread_group.h"

namespace runtime::logging {

namespace impl {

struct async_queue {
  explicit async_queue(unsigned capacity) : free_places(capacity) {}

  std::deque<record_ptr> records;  // oldest first
  syncers::semaphore free_places;
  syncers::mutex mutex;
  syncers::condvar not_empty;
};

namespace {

constexpr unsigned k_stop_code = 0xFFFFFFFF;

std::shared_ptr<async_queue> current_queue(registry_t& r) {
  syncers::xlock_guard guard(r.queue_lock);
  return r.queue;
}

void install_queue(registry_t& r, std::shared_ptr<async_queue> q) {
  syncers::xlock_guard guard(r.queue_lock);
  r.async_on = q != nullptr;
  r.queue.swap(q);
}

void append(async_queue& q, record_ptr& record) {
  syncers::xlock_guard guard(q.mutex);
  q.records.push_back(std::move(record));
  q.not_empty.signal();
}

void log_lwp(const char* text) {
  if (const unsigned code = is_logged(SS_LOGGER, msgclass::DEBUG3)) logging::log(code, "%s", text);
}

void logging_loop(registry_t& r, const std::shared_ptr<async_queue>& q) {
  r.logging_thread_id = utilities::sysids::gettid();
  log_lwp("Logging LWP started");
  try {
    for (;;) {
      record_ptr record;
      {
        syncers::xlock_guard guard(q->mutex);
        while (q->records.empty()) q->not_empty.wait(q->mutex);
        record = std::move(q->records.front());
        q->records.pop_front();
      }
      q->free_places.post();
      if (record->code == k_stop_code) break;
      dispatch(*record);
    }
  } catch (...) {
    // From here on the callers write their records themselves.
  }
  r.async_stopping = true;
  log_lwp("Logging LWP stopped");
}

}  // namespace

bool async_hand_over(record_ptr& record) {
  registry_t* r = g_registry;
  if (r == nullptr || !r->async_on.load() || r->logging_thread_id.load() == utilities::sysids::gettid()) return false;
  for (;;) {
    if (g_unavailable.load()) {
      record.reset();
      return true;
    }
    const std::shared_ptr<async_queue> q = current_queue(*r);
    if (!q || r->async_stopping.load()) return false;
    if (q->free_places.wait(timegap_t(10, 0, 0, 0))) {
      append(*q, record);
      return true;
    }
  }
}

bool async_append(record_ptr& record) {
  registry_t* r = g_registry;
  if (r == nullptr || !r->async_on.load() || r->async_stopping.load()) return false;
  const std::shared_ptr<async_queue> q = current_queue(*r);
  if (!q) return false;
  append(*q, record);
  return true;
}

}  // namespace impl

void start_async(int capacity) {
  impl::registry_t* r = impl::g_registry;
  if (r == nullptr) return;
  if (capacity < 1) capacity = 100;
  syncers::xlock_guard guard(r->mutex);
  if (impl::current_queue(*r))
    exceptions_namespace::logger_create_exception::raise("asynchronous logging is started already");
  auto q = std::make_shared<impl::async_queue>(static_cast<unsigned>(capacity));
  // The queue takes records only once its thread runs: a thread that cannot start leaves the
  // mode off with no record queued in vain.
  thread_group_t group("log", "Async logger");
  r->logging_thread = lwp_t::start(group, [r, q] { impl::logging_loop(*r, q); }, [] { return "log"; });
  impl::install_queue(*r, q);
}

unsigned stop_async() {
  impl::registry_t* r = impl::g_registry;
  if (r == nullptr) return 0;
  std::shared_ptr<impl::async_queue> q;
  lwp_t::shared thread;
  unsigned waiting = 0;
  {
    syncers::xlock_guard guard(r->mutex);
    q = impl::current_queue(*r);
    if (!q) return 0;
    {
      syncers::xlock_guard queue_guard(q->mutex);
      waiting = static_cast<unsigned>(q->records.size());
    }
    try {
      auto stop = std::make_unique<logger::param>(std::string(), 0, impl::k_stop_code, localtime_t());
      impl::append(*q, stop);
    } catch (...) {
    }
    thread = std::move(r->logging_thread);
  }
  // Joined without the registry mutex: the thread may still decide codes while it writes.
  const bool ended = !thread || thread->join(timegap_t(30, 0, 0, 0));
  thread.reset();
  syncers::xlock_guard guard(r->mutex);
  // A thread that has not ended keeps its own reference of the queue: it writes what is left
  // and the queue goes when the thread ends.
  if (ended) {
    syncers::xlock_guard queue_guard(q->mutex);
    q->records.clear();
    r->logging_thread_id = 0;
  }
  impl::install_queue(*r, nullptr);
  return waiting;
}

}  // namespace runtime::logging
