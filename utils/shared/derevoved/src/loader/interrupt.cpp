/*
 * Routes console signals to a dedicated thread and holds that thread until the run has finished.
 * prepare_signals blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT and ignores SIGPIPE.
 * install_console_handler blocks them in the calling thread and starts a "console" thread that
 * takes them with sigwait. On a signal, console_handler sets the flag that is_interrupted reports,
 * then waits until run_finished is called.
 */
#include "loader/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <exception>

#include "loader/subsystems.h"
#include "runtime/exceptions/exception.h"
#include "runtime/sync/condvar.h"
#include "runtime/sync/guards.h"
#include "runtime/sync/mutex.h"
#include "runtime/thread/lwp.h"

namespace loader {

namespace {

// Set by the first signal and never cleared.
std::atomic<bool> interrupted_flag{false};

// Never destroyed: the handler thread may still be leaving its wait while the process exits.
struct rendezvous_t {
  runtime::syncers::mutex mutex;
  runtime::syncers::condvar finished_cv;
  bool finished_flag = false;
};
// Allocated on the heap and never freed, so the mutex and condition variable outlive static
// destruction.
rendezvous_t& rendezvous = *new rendezvous_t;

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}

}  // namespace

void prepare_signals() {
  const sigset_t set = console_signals();
  // Threads created after this call inherit the mask, so the console thread's sigwait is where
  // these signals are received.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool install_console_handler() {
  const sigset_t set = console_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    runtime::lwp_t::start(
        "console",
        [set] {
          for (;;) {
            int signal = 0;
            // sigwait takes a pending signal from the blocked set, so the handler runs as ordinary
            // thread code and can lock a mutex.
            if (sigwait(&set, &signal) == 0) console_handler(signal);
          }
        },
        {});
  } catch (const std::exception& e) {
    // The caller's message cannot say why: the log does.
    exceptions::impl::log(0, SS_CONFIG, "Unable to start the console signal thread because of %s", &e);
    return false;
  }
  return true;
}

bool console_handler(int) {
  // The flag is set before the wait, so the run can see the interruption while the handler is
  // blocked.
  interrupted_flag.exchange(true);
  runtime::syncers::xlock_guard lock(rendezvous.mutex);
  while (!rendezvous.finished_flag) rendezvous.finished_cv.wait(rendezvous.mutex);
  return true;
}

bool is_interrupted() { return interrupted_flag.load(); }

void run_finished() {
  runtime::syncers::xlock_guard lock(rendezvous.mutex);
  // The flag is set under the mutex, so a handler cannot miss the signal between checking the flag
  // and starting to wait.
  rendezvous.finished_flag = true;
  rendezvous.finished_cv.signal();
}

}  // namespace loader
