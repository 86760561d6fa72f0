/*
 * Runs posted jobs on a fixed number of worker threads that share one asio::io_context, which a
 * work guard keeps from running out of work until the pool is stopped. Each job is wrapped in a
 * tracker so the pool can report posted, processed and done counts, and a worker logs a throwing
 * job and keeps running. Pools register in a process-wide list, which enum_stat reads for per-pool
 * statistics. A pool either starts its workers in its constructor or, built with deferred_start_t,
 * waits for start(); stop, or destruction, stops the context and joins the workers.
 */
#include "network/pool/pool.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "network/setup/subsystems.h"
#include "runtime/exceptions/callstack.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"
#include "runtime/stats/atomic.h"
#include "runtime/sync/spinlock.h"
#include "runtime/text/dumps.h"
#include "runtime/text/number.h"
#include "runtime/thread/lwp.h"
#include "runtime/thread/runnable.h"
#include "runtime/thread/thread_group.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timegap.h"

namespace network {

namespace {

using runtime::logging::SS_THRPool;
namespace msgclass = runtime::logging::msgclass;

// The calling thread's runnable object, which the runtime keeps for its derived classes.
struct runnable_access : runtime::runnable_t {
  using runtime::runnable_t::self;
};

}  // namespace

// Holds a pool's state; the workers, post and the statistics functions all reach it through impl_.
class pool::impl {
 public:
  // Holds a posted job; its end, whether the job ran, failed or was discarded, counts as done.
  struct tracker {
    tracker(std::shared_ptr<runtime::atomic::value64u_t> counter, std::function<void()>&& work)
        : done(std::move(counter)), job(std::move(work)) {}
    tracker(const tracker&) = delete;
    tracker& operator=(const tracker&) = delete;
    // Counting in the destructor makes a discarded job count as done too, for example one left
    // queued when the context is destroyed.
    ~tracker() { ++*done; }

    // Shared because done is destroyed before io, whose unrun trackers still increment the counter
    // when io goes.
    std::shared_ptr<runtime::atomic::value64u_t> done;
    std::function<void()> job;
  };

  // count is io_context's concurrency hint and is kept in threads for start.
  impl(pool& self, unsigned count, const char* group_name, const char* logname)
      : group(group_name, logname),
        owner(self),
        io(static_cast<int>(count)),
        work(io.get_executor()),
        name(logname),
        done(std::make_shared<runtime::atomic::value64u_t>()),
        threads(count) {}

  void post(std::function<void()>&& job) {
    auto held = std::make_shared<tracker>(done, std::move(job));
    // posted counts calls to this post; jobs given directly to get_io_service() count in processed
    // but in neither posted nor done.
    ++posted;
    asio::post(io, [held = std::move(held)]() mutable {
      // The tracker leaves the handler, so it ends with this call, also when the job throws.
      const std::shared_ptr<tracker> running = std::move(held);
      running->job();
    });
  }

  // "Thread {<sequence>/<thread name>/<pool name>}"; without the sequence for a thread the
  // runtime did not start.
  std::string numbered_label() const {
    std::string label = "Thread {";
    const runtime::runnable_t* self = runnable_access::self();
    if (self != nullptr && self->get_ordinal() != 0) {
      runtime::add_number_to_string(self->get_ordinal(), label);
      label += '/';
    }
    label += runtime::runnable_t::self_name();
    label += '/';
    label += name;
    label += '}';
    return label;
  }

  // "Thread {<thread name>/<pool name>}".
  std::string short_label() const { return "Thread {" + runtime::runnable_t::self_name() + "/" + name + "}"; }

  // Body of each worker thread: thread_setup, then the loop until the context stops.
  void worker() {
    if (const unsigned code = runtime::logging::is_logged(SS_THRPool, msgclass::DEBUG3))
      runtime::logging::log(code, "%s started", numbered_label().c_str());
    run_loop(true);
    if (const unsigned code = runtime::logging::is_logged(SS_THRPool, msgclass::DEBUG3))
      runtime::logging::log(code, "%s completed", numbered_label().c_str());
  }

  // with_setup is false for run_loop_procedure, where the caller's thread runs the loop without
  // thread_setup.
  void run_loop(bool with_setup) {
    if (with_setup) owner.thread_setup();
    for (;;) {
      try {
        const std::size_t n = io.run_one();
        if (n == 0) return;  // the context has been stopped
        // processed counts handlers run, and run_one returns at most 1.
        processed.add(n);
      } catch (const std::exception& e) {
        // A throwing handler did not return through run_one, so it is counted here, and the loop
        // goes on with the next job.
        ++processed;
        std::string message = short_label() + " unable to execute job";
        exceptions::exception_push_because_and_reason(message, exceptions::impl::what(e).c_str());
        if (const unsigned code = runtime::logging::is_logged(SS_THRPool, msgclass::ERROR))
          exceptions::pretty_print(nullptr, 2, 0, code, message.c_str(), nullptr, &e);
      } catch (...) {
        ++processed;
        std::string message = short_label() + " unable to execute job";
        // An error that is not a standard exception has no text, so the call stack and loaded
        // modules are logged instead.
        exceptions::exception_push_because_and_reason(message, exceptions::EX_general_error);
        if (const unsigned code = runtime::logging::is_logged(SS_THRPool, msgclass::ERROR)) {
          const exceptions::callstack_t::uptr stack = exceptions::callstack_t::create(0);
          exceptions::pretty_print(stack.get(), 0, 0, code, message.c_str(), nullptr, nullptr);
          exceptions::print_loaded_modules(0, code);
        }
      }
    }
  }

  runtime::thread_group_t group;
  pool& owner;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::string name;
  runtime::atomic::value64u_t processed;
  runtime::atomic::value64u_t posted;
  std::shared_ptr<runtime::atomic::value64u_t> done;
  unsigned threads;
  // stopped starts true so that the first start() runs; the destructor and stop_no_join set it
  // before stopping the context.
  bool stopped = true;
  bool log_at_destroy = true;
};

namespace {

// Every live pool, in the order they were made.
struct pool_registry {
  runtime::syncers::spinlock lock;
  std::vector<pool::impl*> pools;
};

pool_registry& registry() {
  static pool_registry instance;
  return instance;
}

// Made while the library loads, ahead of any pool.
[[maybe_unused]] pool_registry& g_registry = registry();

}  // namespace

// When a worker cannot start, the exception leaves a constructed pool (the delegated
// constructor has completed), so the destructor unregisters it.
pool::pool(unsigned threads, const char* name, const char* logname) : pool(threads, name, logname, deferred_start_t()) {
  start();
}

pool::pool(unsigned threads, const char* name, const char* logname, deferred_start_t)
    : impl_(std::make_unique<impl>(*this, threads, name, logname)) {
  // Registered under the spinlock; the raw impl pointer stays listed until the destructor erases
  // it.
  const std::lock_guard<runtime::syncers::spinlock> guard(registry().lock);
  registry().pools.push_back(impl_.get());
}

pool::~pool() {
  // The context is stopped only if it is running, and the workers are joined before anything they
  // use is destroyed.
  if (!impl_->stopped) {
    impl_->stopped = true;
    impl_->io.stop();
  }
  join_all();
  if (impl_->log_at_destroy) {
    if (const unsigned code = runtime::logging::is_logged(SS_THRPool, msgclass::TRACE)) {
      const std::uint64_t processed = impl_->processed;
      std::string processed_text, posted_text, done_text;
      runtime::add_number_to_string(static_cast<unsigned long long>(processed), processed_text);
      runtime::add_number_to_string(static_cast<unsigned long long>(impl_->posted.get()), posted_text);
      runtime::add_number_to_string(static_cast<unsigned long long>(impl_->done->get()), done_text);
      // processed == 1 picks the singular, so 1 gives "1 job" and 3 gives "3 jobs".
      runtime::logging::log(code, "Total %s job%s processed by pool \"%s\" (%s posted, %s done)",
                            processed_text.c_str(), processed == 1 ? grammar_n::str_empty : grammar_n::str_s,
                            impl_->name.c_str(), posted_text.c_str(), done_text.c_str());
    }
  }
  {
    const std::lock_guard<runtime::syncers::spinlock> guard(registry().lock);
    auto& pools = registry().pools;
    if (const auto it = std::find(pools.begin(), pools.end(), impl_.get()); it != pools.end()) pools.erase(it);
  }
  // impl's members end in reverse order: the work guard, then the context, whose queued jobs
  // are destroyed unrun (each counting as done), then the thread group.
}

void pool::start() {
  // A running pool ignores start; restart is needed because a stopped io_context returns from
  // run_one at once.
  if (!impl_->stopped) return;
  impl_->stopped = false;
  impl_->io.restart();
  std::vector<runtime::lwp_t::shared> started;
  try {
    started.reserve(impl_->threads);
    for (unsigned i = 0; i < impl_->threads; ++i)
      started.push_back(runtime::lwp_t::start(impl_->group, [this] { impl_->worker(); }, [] { return "pth"; }));
  } catch (...) {
    // The workers started go again: a derived pool's constructor that throws here destroys what
    // their thread_setup may use, and the next start begins the whole set.
    impl_->stopped = true;
    impl_->io.stop();
    for (const runtime::lwp_t::shared& worker : started) worker->join(runtime::timegap_t::infinite());
    throw;
  }
}

void pool::stop() {
  stop_no_join();
  // Waits for every worker to leave its loop; jobs still queued stay in the context.
  join_all();
}

void pool::stop_no_join() {
  // Returns without waiting and leaves join_all to the caller.
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->io.stop();
}

void pool::join_all() { impl_->group.join_all(); }

void pool::post(std::function<void()>&& job) { impl_->post(std::move(job)); }

// The copy lets the caller keep its own job object.
void pool::post(const std::function<void()>& job) { impl_->post(std::function<void()>(job)); }

asio::io_context& pool::get_io_service() { return impl_->io; }

// Blocks the calling thread in the pool's loop until the context stops.
void pool::run_loop_procedure() { impl_->run_loop(false); }

void pool::show_stat(unsigned long long elapsed) const {
  const unsigned code = runtime::logging::is_logged(SS_THRPool, msgclass::DEBUG3);
  if (code == 0) return;
  std::uint32_t running = 0, total = 0;
  std::uint64_t cpu1 = 0, cpu2 = 0, io1 = 0, io2 = 0;
  impl_->group.get_stat(running, total, cpu1, cpu2, io1, io2);
  const std::uint64_t cpu = cpu1 + cpu2;
  const std::string text = runtime::elapsed_time(runtime::timegap_t::from_ticks(static_cast<std::int64_t>(cpu)));
  const std::string label = impl_->short_label();
  if (elapsed != 0) {
    // share is CPU time over elapsed in percent, so 500 over 2000 gives 25; an elapsed of zero
    // leaves the percentage out.
    const auto share = static_cast<unsigned>(cpu * 100 / elapsed);
    runtime::logging::log(code, "%s summary CPU time is %s (%u%%)", label.c_str(), text.c_str(), share);
  } else {
    runtime::logging::log(code, "%s summary CPU time is %s", label.c_str(), text.c_str());
  }
}

void pool::enum_stat(const stat_func& report) {
  struct record {
    std::string name;
    unsigned running;
    std::uint64_t cpu, io1, io2, processed, posted, done;
  };
  std::vector<record> records;
  {
    // Values are copied under the registry lock and reported after it is released, so report runs
    // without the spinlock held.
    std::lock_guard<runtime::syncers::spinlock> guard(registry().lock);
    records.reserve(registry().pools.size());
    for (const impl* p : registry().pools) {
      std::uint32_t running = 0, total = 0;
      std::uint64_t cpu1 = 0, cpu2 = 0, io1 = 0, io2 = 0;
      p->group.get_stat(running, total, cpu1, cpu2, io1, io2);
      records.push_back({p->name, running, cpu1 + cpu2, io1, io2, p->processed, p->posted, p->done->get()});
    }
  }
  for (const record& r : records) report.report(r.name, r.running, r.cpu, r.io1, r.io2, r.processed, r.posted, r.done);
}

void pool::no_log_at_destroy() { impl_->log_at_destroy = false; }

// Empty default for the hook that each worker runs first.
void pool::thread_setup() {}

}  // namespace network
