/*
 * Thread groups are named records kept in a registry that is never destroyed. thread_group_t
 * handles share a record by name and count references to it; when the last handle goes, it joins
 * every thread still listed. lwp start adds threads to the list, and finish removes them and folds
 * their figures into the record's totals. get_stat adds the live threads' current figures to those
 * totals.
 */
#include "runtime/thread/thread_group.h"

#include <new>

#include "runtime/sync/guards.h"
#include "thread/state.h"

namespace runtime {
namespace {

using spin_guard = syncers::xlock_guard<syncers::spinlock>;

}  // namespace

namespace thread_detail {

registry_t& registry() {
  // Never destroyed, so a detached thread or a late handle never meets a destroyed registry.
  alignas(registry_t) static unsigned char storage[sizeof(registry_t)];
  static registry_t* const instance = new (storage) registry_t;
  return *instance;
}

void construct_registry() { registry(); }

// Function-local statics that live until exit; their destruction drops the last handle and so
// joins the group's threads.
void create_log_group() { static const thread_group_t group("log", "Async logger"); }

void create_coredump_group() { static const thread_group_t group("coredump", "Core dumping"); }

}  // namespace thread_detail

thread_group_t::thread_group_t(const lstr_t& name, const lstr_t& logname) {
  auto& reg = thread_detail::registry();
  // The record is built before the spinlock is taken. When the name already exists, the fresh one
  // is discarded and the existing record is shared, and this call's logname is ignored.
  auto fresh = std::make_unique<record>(name.to_string(), logname.to_string());
  spin_guard guard(reg.lock);
  auto [at, inserted] = reg.groups.try_emplace(fresh->name);
  if (inserted) at->second = std::move(fresh);
  record_ = at->second.get();
  // refs counts handles only; a record stays in the registry even when it drops to zero.
  record_->refs.fetch_add(1);
}

thread_group_t::thread_group_t(record* r) noexcept : record_(r) { record_->refs.fetch_add(1); }

thread_group_t::thread_group_t(const thread_group_t& other) noexcept : thread_group_t(other.record_) {}

thread_group_t::~thread_group_t() {
  // fetch_sub returns the previous count, so 1 means this was the last handle.
  if (record_->refs.fetch_sub(1) != 1) return;
  try {
    join_all();
  } catch (...) {
  }
}

const std::string& thread_group_t::name() const noexcept { return record_->name; }

const std::string& thread_group_t::logname() const noexcept { return record_->logname; }

void thread_group_t::get_stat(std::uint32_t& running, std::uint32_t& total, std::uint64_t& user_time,
                              std::uint64_t& kernel_time, std::uint64_t& io_read, std::uint64_t& io_write) const {
  record& r = *record_;
  spin_guard guard(r.lock);
  running = static_cast<std::uint32_t>(r.threads.size());
  // For example, 3 ended threads and 2 still listed give a total of 5.
  total = r.ended + running;
  user_time = r.user_time;
  kernel_time = r.kernel_time;
  io_read = r.io_read;
  io_write = r.io_write;
  // Live threads add their current figures under the group lock; the ended threads' figures are
  // already in the totals.
  for (const lwp_t::shared& thread : r.threads) {
    std::uint64_t user = 0, kernel = 0, read = 0, write = 0;
    thread->thread_cpu(&user, &kernel);
    thread->thread_io(&read, &write);
    user_time += user;
    kernel_time += kernel;
    io_read += read;
    io_write += write;
  }
}

void thread_group_t::join_all() {
  std::list<lwp_t::shared> copies;
  {
    spin_guard guard(record_->lock);
    // Joining happens on a copy without the spinlock held, because finish needs that lock to
    // remove each thread.
    copies = record_->threads;
  }
  // The results do not matter here, and a thread of the group that drops the last handle
  // of its own group is refused its own join: it goes on with the others.
  for (const lwp_t::shared& thread : copies) {
    try {
      thread->join(timegap_t::infinite());
    } catch (...) {
    }
  }
}

void thread_group_t::enumerate(const std::function<void(const thread_group_t&)>& fn) {
  auto& reg = thread_detail::registry();
  spin_guard guard(reg.lock);
  for (const auto& [name, r] : reg.groups) {
    // A temporary handle raises refs for the call. If the record had no other handle, its
    // destruction joins the group's threads while the registry lock is held.
    const thread_group_t handle(r.get());
    fn(handle);
  }
}

}  // namespace runtime
