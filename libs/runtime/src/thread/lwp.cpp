/*
 * Starts system threads for lwp_t objects and joins them. start puts a new impl in its group's
 * list under the group spinlock and names it. launch then creates the pthread while holding the
 * object's own lock, so entry cannot run until the handle and self_ref are stored. entry moves
 * self_ref into a local that keeps the object alive while the body runs. finish then folds the
 * thread's figures into its group and signals ended. A join waits on that event, reaps the pthread
 * once, and drops any self_ref still held. Threads with a group stay joinable; threads without one
 * are detached at launch.
 */
#include "runtime/thread/lwp.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "runtime/exceptions/kinds.h"
#include "runtime/fault/seh_translator.h"
#include "runtime/sync/event.h"
#include "runtime/sync/guards.h"
#include "runtime/text/format.h"
#include "thread/state.h"
#include "win32/last_error.h"

namespace runtime {

namespace lwp {

namespace stat {
// Process-wide counters: ctor and dtor count impl objects made and destroyed, and joined counts
// threads whose first successful join was seen.
atomic::value64u_t ctor;
atomic::value64u_t dtor;
atomic::value64u_t joined;
atomic::value64u_t garbage;
}  // namespace stat

// The thread object that start creates. The thread's end is a manual-reset event, so that
// any number of joiners can wait for it with a time limit; the first join that sees it
// collects the system thread.
class impl final : public lwp_t {
 public:
  impl(std::function<void()> b, std::function<const char*()> d, thread_group_t::record* g)
      : body(std::move(b)), describe(std::move(d)), group(g) {
    stat::ctor.add(1);
  }

  ~impl() override {
    // Only grouped threads set has_handle. If no join reaped the thread, the destructor collects
    // it here. A thread dropping its own last reference cannot join itself without deadlock, so it
    // detaches instead.
    if (has_handle.load() && !reaped) {
      // The last holder may be the thread itself, on its way out.
      if (pthread_equal(handle, pthread_self())) pthread_detach(handle);
      else pthread_join(handle, nullptr);
    }
    stat::dtor.add(1);
  }

  const char* type() const override {
    // Without describe, a joinable grouped thread reads "thr" and a detached or never-started one
    // reads "lwp".
    if (describe) return describe();
    return has_handle.load() ? "thr" : "lwp";
  }

  bool join(const timegap_t& limit) override;

  static void* entry(void* argument);

  // Ends the thread's part in its group, then lets joiners through.
  void finish() noexcept;

  std::function<void()> body;
  std::function<const char*()> describe;
  // Keeps the object alive from launch until entry takes it, or until join drops it; it is guarded
  // by lock.
  lwp_t::shared self_ref;
  pthread_t handle{};
  std::atomic<bool> has_handle{false};
  std::atomic<bool> joined{false};
  thread_group_t::record* const group;
  syncers::event ended{false, true};
  std::mutex reap_lock;
  // Guarded by reap_lock, so concurrent joiners call pthread_join exactly once between them.
  bool reaped = false;

  friend class runtime::lwp_t;
};

}  // namespace lwp

namespace {

using spin_guard = syncers::xlock_guard<syncers::spinlock>;

// The thread that creation failed for never runs: it leaves its group's list again.
void drop_from_group(thread_group_t::record* group, const lwp_t* object) noexcept {
  if (group == nullptr) return;
  spin_guard guard(group->lock);
  group->threads.remove_if([object](const lwp_t::shared& s) { return s.get() == object; });
}

}  // namespace

bool lwp::impl::join(const timegap_t& limit) {
  if (joined.load()) return true;
  // An ungrouped or detached thread has no handle to join, so it is refused with EINVAL.
  if (!has_handle.load()) {
    win32::set_last_error(win32::ERROR_ACCESS_DENIED_CODE);
    errno = EINVAL;
    return false;
  }
  // A thread waiting for its own ended event would wait forever.
  if (self() == static_cast<runnable_t*>(this)) exceptions_namespace::BUG_exception::raise("joining self");
  try {
    // On a timeout nothing is reaped, so a later join can try again.
    if (!ended.wait(limit)) return false;
  } catch (...) {
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(reap_lock);
    if (!reaped) {
      pthread_join(handle, nullptr);
      reaped = true;
    }
  }
  if (!joined.exchange(true)) stat::joined.add(1);
  // The reference is moved out under the lock but released only when the function returns, after
  // the guard. If it is the last one, the impl and its lock are not destroyed while that lock is
  // held.
  lwp_t::shared dropped;
  {
    spin_guard guard(lock);
    dropped = std::move(self_ref);
  }
  return true;
}

// cleanup_all runs first, while the object's lock is held. The group accounting comes next, so
// ended and the totals already include this thread when any joiner is let through by signal.
void lwp::impl::finish() noexcept {
  try {
    lock.lock();
    cleanup_all();
    lock.unlock();
  } catch (...) {
  }
  if (group != nullptr) {
    try {
      std::uint64_t user = 0, kernel = 0, read = 0, write = 0;
      thread_cpu(&user, &kernel);
      thread_io(&read, &write);
      spin_guard guard(group->lock);
      // The figures are folded in at the same moment the thread leaves the list, so get_stat never
      // counts a thread both as running and as ended.
      group->threads.remove_if([this](const lwp_t::shared& s) { return s.get() == this; });
      ++group->ended;
      group->user_time += user;
      group->kernel_time += kernel;
      group->io_read += read;
      group->io_write += write;
    } catch (...) {
    }
  }
  try {
    ended.signal();
  } catch (...) {
  }
}

void* lwp::impl::entry(void* argument) {
  auto* object = static_cast<impl*>(argument);
  lwp_t::shared local;
  // Waits until the creator has stored the handle.
  object->lock.lock();
  set_self(object);
  object->set_ids();
  local = std::move(object->self_ref);
  object->lock.unlock();

  seh_translator_t translator;
  auto end = [object] {
    try {
      // The captures of the body are destroyed on this thread rather than wherever the last
      // reference to the object drops.
      object->body = nullptr;  // what the body captured is released on its own thread
    } catch (...) {
    }
    object->finish();
  };
  try {
    object->body();
  } catch (abi::__forced_unwind&) {
    // The thread is being ended (pthread_exit): account for it, then let the unwinding go on.
    end();
    local.reset();
    throw;
  } catch (...) {
  }
  end();
  // If no other holder remains, the impl is destroyed here on its own thread, and its destructor
  // detaches it.
  local.reset();
  return nullptr;
}

lwp_t::shared lwp_t::start(thread_group_t& group, std::function<void()> body, std::function<const char*()> describe) {
  auto object = std::make_shared<lwp::impl>(std::move(body), std::move(describe), group.record_);
  lwp_t::shared handle = object;
  thread_group_t::record& r = *group.record_;
  std::uint32_t number;
  {
    spin_guard guard(r.lock);
    // The limit is checked before pushing, so a refused start leaves the list as it was.
    if (r.threads.size() >= thread_detail::k_max_group_threads) throw std::length_error("list too long");
    r.threads.push_back(handle);
    // started counts starts from 1, so the third thread of group "log" is named "log:3".
    number = ++r.started;
  }
  object->rename(r.name + ":" + std::to_string(number));
  return launch(object);
}

lwp_t::shared lwp_t::start(const char* name, std::function<void()> body, std::function<const char*()> describe) {
  // No group and no list limit: this thread is detached at launch and cannot be joined.
  auto object = std::make_shared<lwp::impl>(std::move(body), std::move(describe), nullptr);
  object->rename(name != nullptr ? name : "");
  return launch(object);
}

lwp_t::shared lwp_t::launch(const std::shared_ptr<lwp::impl>& object) {
  lwp_t::shared handle = object;
  int rc;
  {
    // Holding the lock across pthread_create keeps entry from reading self_ref or the ids before
    // they are stored.
    spin_guard guard(object->lock);
    object->self_ref = handle;
    pthread_attr_t attributes;
    rc = pthread_attr_init(&attributes);
    if (rc == 0) {
      rc = pthread_attr_setstacksize(&attributes, lwp::stack_size);
      if (rc == 0) rc = pthread_create(&object->handle, &attributes, &lwp::impl::entry, object.get());
      pthread_attr_destroy(&attributes);
    }
    if (rc == 0) {
      // 0 marks "not yet known"; set_ids, run by entry after the lock is released, replaces it
      // with the thread's id.
      object->system_id = 0;
      if (object->group != nullptr) object->has_handle.store(true);
      else pthread_detach(object->handle);
    } else {
      object->system_id = 0xFFFFFFFFu;
      object->self_ref.reset();
    }
  }
  if (rc != 0) {
    // The group list also held a reference; it is removed after the object lock is released.
    drop_from_group(object->group, object.get());
    // The pthread functions return the errno value instead of setting errno.
    errno = rc;
    win32::set_last_error(win32::from_errno(rc));
    const error_saver_t saver;
    exceptions_namespace::lwp_exception::raise("unable to create LWP \"%s\" because of %s", object->name.c_str(),
                                               get_last_error(saver).c_str());
  }
  return handle;
}

}  // namespace runtime
