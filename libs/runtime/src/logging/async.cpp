// The asynchronous mode: producers append records to a bounded queue (a semaphore counts the
// free places) and the logging thread takes them out oldest first and dispatches them. Once
// the thread's loop has ended, for whatever reason, every caller dispatches directly again,
// until the mode is started anew with a queue and a thread of its own.
#include "logging/async.h"

#include <deque>

#include "logging/registry.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/async.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/process/sysids.h"
#include "runtime/sync/condvar.h"
#include "runtime/sync/event.h"
#include "runtime/sync/guards.h"
#include "runtime/sync/semaphore.h"
#include "runtime/thread/thread_group.h"

namespace runtime::logging {

namespace impl {

struct async_queue {
  explicit async_queue(unsigned capacity) : capacity(capacity), free_places(capacity) {}

  struct entry {
    record_ptr record;
    bool placed;  // took a free place, which it gives back when it is taken out
  };
  const unsigned capacity;
  std::deque<entry> records;  // oldest first
  unsigned unplaced = 0;      // records waiting without a place of their own
  syncers::semaphore free_places;
  syncers::mutex mutex;
  syncers::condvar not_empty;
  // The logging thread of this queue.
  std::atomic<unsigned long> thread_id{0};
  // Set under the mutex once the queue takes no more records: its stop record went in, or its
  // thread's loop ended. Every record handed over from then on is written by its caller.
  std::atomic<bool> closed{false};
  // Producers that may be waiting for a free place: the closing wakes as many.
  std::atomic<unsigned> waiting{0};
  // The stop of this queue is owned by the first caller of stop_async (registry mutex); the
  // others wait until it is over.
  bool stop_owned = false;
  syncers::event stopped{false, true};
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

// Queue mutex held.
void append(async_queue& q, record_ptr& record, bool placed) {
  q.records.push_back({std::move(record), placed});
  if (!placed) ++q.unplaced;
  q.not_empty.signal();
}

// Makes the queue take no more records, `last` (the stop record, if any) being the last it
// takes, and wakes the producers waiting for a free place: they write their records themselves.
// The logging thread ends once it has taken the last record.
void close_queue(async_queue& q, record_ptr last) {
  {
    syncers::xlock_guard guard(q.mutex);
    if (q.closed.load()) return;
    if (last) append(q, last, false);
    q.closed = true;
    q.not_empty.signal();
  }
  // A producer counts itself before it looks at the flag, and the flag is set before the count
  // is read here: each producer either sees the flag or gets a place of its own to wake it.
  for (unsigned n = q.waiting.load(); n != 0; --n) q.free_places.post();
}

void log_lwp(const char* text) {
  if (const unsigned code = is_logged(SS_LOGGER, msgclass::DEBUG3)) logging::log(code, "%s", text);
}

// The records still queued once the loop ended without its stop record: written here, since
// their callers count on them.
void write_rest(async_queue& q) {
  std::deque<async_queue::entry> rest;
  {
    syncers::xlock_guard guard(q.mutex);
    rest.swap(q.records);
    q.unplaced = 0;
  }
  for (async_queue::entry& taken : rest) {
    if (taken.record->code == k_stop_code) continue;
    try {
      dispatch(*taken.record);
    } catch (...) {
    }
  }
}

void logging_loop(const std::shared_ptr<async_queue>& q) {
  q->thread_id = utilities::sysids::gettid();
  log_lwp("Logging LWP started");
  bool stopped = false;
  try {
    for (;;) {
      async_queue::entry taken;
      {
        syncers::xlock_guard guard(q->mutex);
        while (q->records.empty() && !q->closed.load()) q->not_empty.wait(q->mutex);
        if (q->records.empty()) {
          stopped = true;  // closed without a stop record
          break;
        }
        taken = std::move(q->records.front());
        q->records.pop_front();
        if (!taken.placed) --q->unplaced;
      }
      if (taken.placed) q->free_places.post();
      if (taken.record->code == k_stop_code) {
        stopped = true;
        break;
      }
      dispatch(*taken.record);
    }
  } catch (...) {
    // From here on the callers write their records themselves.
  }
  if (!stopped) {
    try {
      close_queue(*q, nullptr);
      write_rest(*q);
    } catch (...) {
      // Nothing escapes the thread; what is left goes with the queue.
    }
  }
  log_lwp("Logging LWP stopped");
}

// The queue that takes the records of the calling thread: none while the mode is off or
// stopping, nor for its own logging thread.
std::shared_ptr<async_queue> queue_for_caller(registry_t* r) {
  if (r == nullptr || !r->async_on.load()) return nullptr;
  std::shared_ptr<async_queue> q = current_queue(*r);
  if (!q || q->closed.load() || q->thread_id.load() == utilities::sysids::gettid()) return nullptr;
  return q;
}

// Waits for a free place of `q`; false after 10 seconds, or at once once the queue is closed.
bool wait_for_place(async_queue& q) {
  struct counted {
    explicit counted(std::atomic<unsigned>& n) : n(n) { ++n; }
    ~counted() { --n; }
    std::atomic<unsigned>& n;
  } waiting(q.waiting);
  return !q.closed.load() && q.free_places.wait(timegap_t(10, 0, 0, 0));
}

}  // namespace

bool async_hand_over(record_ptr& record) {
  registry_t* r = g_registry;
  for (;;) {
    if (g_unavailable.load()) {
      record.reset();
      return true;
    }
    const std::shared_ptr<async_queue> q = queue_for_caller(r);
    if (!q) return false;
    if (wait_for_place(*q)) {
      syncers::xlock_guard guard(q->mutex);
      // Closed while this producer waited: its place is of no use any more.
      if (q->closed.load()) return false;
      append(*q, record, true);
      return true;
    }
  }
}

bool async_append(record_ptr& record) {
  const std::shared_ptr<async_queue> q = queue_for_caller(g_registry);
  if (!q) return false;
  syncers::xlock_guard guard(q->mutex);
  if (q->closed.load()) return false;
  // A free place when there is one; else one of as many again kept for these records, beyond
  // which the caller writes the record itself.
  const bool placed = q->free_places.try_wait();
  if (!placed && q->unplaced >= q->capacity) return false;
  append(*q, record, placed);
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
  r->logging_thread = lwp_t::start(group, [q] { impl::logging_loop(q); }, [] { return "log"; });
  impl::install_queue(*r, q);
}

unsigned stop_async() {
  impl::registry_t* r = impl::g_registry;
  if (r == nullptr) return 0;
  // The stop this call owns, if any: the callers waiting for it go on once it is over, however
  // it ends.
  struct owned_stop {
    ~owned_stop() {
      if (q) q->stopped.signal();
    }
    std::shared_ptr<impl::async_queue> q;
  } owned;
  std::shared_ptr<impl::async_queue> q;
  lwp_t::shared thread;
  unsigned waiting = 0;
  {
    syncers::xlock_guard guard(r->mutex);
    q = impl::current_queue(*r);
    if (!q) return 0;
    if (!q->stop_owned) {
      q->stop_owned = true;
      owned.q = q;
      {
        syncers::xlock_guard queue_guard(q->mutex);
        waiting = static_cast<unsigned>(q->records.size());
      }
      impl::record_ptr stop;
      try {
        stop = std::make_unique<logger::param>(std::string(), 0, impl::k_stop_code, localtime_t());
      } catch (...) {
        // Closed all the same: the thread ends once it finds the queue empty.
      }
      impl::close_queue(*q, std::move(stop));
      thread = std::move(r->logging_thread);
    }
  }
  const bool own_thread = q->thread_id.load() == utilities::sysids::gettid();
  if (!owned.q) {
    // Another caller stops the mode: this one returns once that stop is over. The logging
    // thread itself cannot wait for a stop that waits for it.
    if (!own_thread) q->stopped.wait();
    return 0;
  }
  // Joined without the registry mutex: the thread may still decide codes while it writes. A
  // thread that has not ended in time keeps its own reference of the queue: it writes what is
  // left, and the queue goes when the thread ends.
  if (thread && !own_thread) thread->join(timegap_t(30, 0, 0, 0));
  thread.reset();
  syncers::xlock_guard guard(r->mutex);
  impl::install_queue(*r, nullptr);
  return waiting;
}

}  // namespace runtime::logging
