// The thread identity and the threads the logging code needs from the runtime's thread
// support. Until that support is in the library this private stand-in gives the same
// answers: the thread name of log lines ("noname" for threads the runtime did not start,
// "log:<n>" for the logging code's own threads), the thread and process identifiers, and
// joinable threads of the group "log".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/time/timegap.h"

namespace runtime::logging::impl::threads_hook {

const std::string& self_name();
unsigned long gettid() noexcept;
unsigned long getpid() noexcept;

class thread {
 public:
  virtual ~thread() = default;
  // Waits at most `limit` for the thread's end (the infinite gap waits without limit).
  virtual bool join(const timegap_t& limit) = 0;
};
using sh_thread = std::shared_ptr<thread>;

// Starts `body` on a new thread of the group "log", named "log:<n>"; an exception that leaves
// the body is dropped. Raises lwp_exception when no thread can be started.
sh_thread start_log_thread(std::function<void()>&& body);

}  // namespace runtime::logging::impl::threads_hook
