/*
 * Logging threads get the names "log:<n>" through a thread-local pointer to the name held by the
 * running thread; other threads read "noname". start_log_thread makes a log_thread whose
 * std::thread runs the body and then marks it ended under its mutex. join waits for that mark,
 * without limit or for a bounded time, and then joins the system thread once. A thread that was
 * never joined is detached when its object is destroyed.
 */
#include "logging/threads_hook.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/exceptions/kinds.h"

namespace runtime::logging::impl::threads_hook {

namespace {

const std::string k_noname = "noname";
thread_local const std::string* t_name = nullptr;
std::atomic<unsigned> g_started{0};

class log_thread : public thread {
 public:
  bool join(const timegap_t& limit) override {
    std::unique_lock lock(mutex_);
    if (limit.is_infinite()) {
      ended_cv_.wait(lock, [this] { return ended_; });
    } else if (!ended_cv_.wait_for(lock, std::chrono::milliseconds(limit.ticks / 100000), [this] { return ended_; })) {
      return false;
    }
    lock.unlock();
    std::call_once(joined_, [this] { system_.join(); });
    return true;
  }

  ~log_thread() override {
    if (system_.joinable()) system_.detach();
  }

  void run(std::string name, std::function<void()> body) {
    // The pointer refers to run's parameter and is cleared before run returns.
    t_name = &name;
    try {
      body();
    } catch (...) {
    }
    // The body and its captures are released before ended_ is set, so a joiner resumes only after
    // they are gone.
    body = nullptr;
    t_name = nullptr;
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_cv_.notify_all();
  }

  std::thread system_;

 private:
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::once_flag joined_;
};

}  // namespace

const std::string& self_name() { return t_name != nullptr ? *t_name : k_noname; }

unsigned long gettid() noexcept {
  // The syscall runs once per thread; later calls return the cached value.
  thread_local const unsigned long tid = static_cast<unsigned long>(::syscall(SYS_gettid));
  return tid;
}

unsigned long getpid() noexcept { return static_cast<unsigned long>(::getpid()); }

sh_thread start_log_thread(std::function<void()>&& body) {
  auto t = std::make_shared<log_thread>();
  // The counter rises with each start, so the first thread is "log:1".
  std::string name = "log:" + std::to_string(++g_started);
  try {
    // The thread keeps its object alive until it has said that it ended.
    t->system_ = std::thread([t, name, body = std::move(body)]() mutable { t->run(std::move(name), std::move(body)); });
  } catch (const std::system_error& e) {
    // errno is set from the error code before raising, so that the exception can report it.
    errno = e.code().value();
    exceptions_namespace::lwp_exception::raise("unable to create LWP \"%s\" because of %s", name.c_str(), e.what());
  }
  return t;
}

}  // namespace runtime::logging::impl::threads_hook
