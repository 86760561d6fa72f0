/*
 * runnable_t is the base of thread objects. Each one adds itself to a process-wide running list
 * when constructed and leaves it when destroyed. A thread-local pointer names the current thread's
 * object: lwp entry or wrap_helper_t sets it, and cleanup_all clears it. The list is built once in
 * static storage and never destroyed. enum_all walks it under its spinlock to build the report
 * that show_threads logs.
 */
#include "runtime/thread/runnable.h"

#include <algorithm>
#include <exception>
#include <new>

#include "runtime/exceptions/exception.h"
#include "runtime/fault/seh_translator.h"
#include "runtime/init/tunables.h"
#include "runtime/logging/log.h"
#include "runtime/logging/subsystem.h"
#include "runtime/process/sysids.h"
#include "runtime/sync/guards.h"
#include "runtime/text/format.h"
#include "thread/state.h"
#include "text/format_safe.h"

namespace runtime {
namespace {

using spin_guard = syncers::xlock_guard<syncers::spinlock>;

// Stays null on threads that were neither started by lwp nor wrapped, so self_name gives "noname"
// there.
thread_local runnable_t* t_self = nullptr;
// fetch_add returns the old value, so the first object gets ordinal 1.
std::atomic<std::uint32_t> g_ordinal{0};

const std::string& noname() {
  static const std::string text("noname");
  return text;
}

void log_list_failure(const std::string& name, const char* what, const std::exception* e) noexcept {
  try {
    // The name becomes part of a format string, so it goes through format_safe; what carries the
    // %s for the exception's text.
    const std::string format = text_detail::format_safe(name) + what;
    exceptions::impl::log(0, logging::SS_PROC, format.c_str(), e);
  } catch (...) {
  }
}

std::string entry_text(const runnable_t& object) {
  // For example, type "thr", pid 1234, tid 1240 and name "log:1" give "thr#001234/001240 log:1".
  // Names with blanks are quoted.
  std::string out = d_format("%s#%06lu/%06lu ", object.type(), static_cast<unsigned long>(object.get_pid()),
                             static_cast<unsigned long>(object.get_tid()));
  const std::string& name = object.get_name();
  if (name.find(' ') != std::string::npos) {
    out.push_back('"');
    out += name;
    out.push_back('"');
  } else {
    out += name;
  }
  return out;
}

}  // namespace

namespace thread_detail {

running_list_t& running_list() {
  // Placement-new into static storage with no destructor, for the reason given in state.h.
  alignas(running_list_t) static unsigned char storage[sizeof(running_list_t)];
  static running_list_t* const list = new (storage) running_list_t;
  return *list;
}

void set_up_runnables() {
  running_list();
  noname();
}

std::vector<std::string> threads_report() {
  vminfo_t vm;
  runnable_t::vm_usage(&vm);
  std::vector<std::string> texts;
  runnable_t::running_list(texts);
  std::vector<std::string> lines;
  const bool one = texts.size() == 1;
  lines.push_back(d_format("There %s %lu running thread%s (%u system)", one ? "is" : "are",
                           static_cast<unsigned long>(texts.size()), one ? "" : "s",
                           static_cast<unsigned>(vm.threads)));
  std::string collected;
  for (const std::string& text : texts) {
    collected += text;
    collected += ", ";
    // A line is flushed once it passes 64 characters including the trailing ", ", which is then
    // cut. A line can therefore exceed 64 by at most one entry.
    if (collected.size() > 64) {
      collected.resize(collected.size() - 2);
      lines.push_back("Threads: " + collected);
      collected.clear();
    }
  }
  if (!collected.empty()) {
    collected.resize(collected.size() - 2);
    lines.push_back("Threads: " + collected);
  }
  return lines;
}

}  // namespace thread_detail

// Each object starts named "noname" and is already listed before any derived constructor runs.
runnable_t::runnable_t() : name(noname()), ordinal(g_ordinal.fetch_add(1) + 1) { register_in_list(); }

runnable_t::~runnable_t() { deregister_from_list(); }

void runnable_t::register_in_list() noexcept {
  try {
    auto& list = thread_detail::running_list();
    spin_guard guard(list.lock);
    // Erasing first keeps an object from being listed twice.
    std::erase(list.objects, this);
    list.objects.push_back(this);
  } catch (const std::exception& e) {
    log_list_failure(name, ": Adding self failed because of %s", &e);
  } catch (...) {
    log_list_failure(name, ": Adding self failed because of %s", nullptr);
  }
}

void runnable_t::deregister_from_list() noexcept {
  try {
    auto& list = thread_detail::running_list();
    spin_guard guard(list.lock);
    std::erase(list.objects, this);
  } catch (const std::exception& e) {
    log_list_failure(name, ": Removing self failed because of %s", &e);
  } catch (...) {
    log_list_failure(name, ": Removing self failed because of %s", nullptr);
  }
}

void runnable_t::rename(std::string text) {
  auto& list = thread_detail::running_list();
  spin_guard guard(list.lock);
  // The swap happens under the running list's lock, so enum_all never reads a name halfway through
  // a change.
  name.swap(text);
}

runnable_t* runnable_t::self() noexcept { return t_self; }

void runnable_t::set_self(runnable_t* object) noexcept { t_self = object; }

const std::string& runnable_t::self_name() {
  const runnable_t* object = t_self;
  return object != nullptr ? object->name : noname();
}

const char* runnable_t::self_type() {
  const runnable_t* object = t_self;
  return object != nullptr ? object->type() : noname().c_str();
}

void runnable_t::set_ids() noexcept {
  const auto own = static_cast<std::uint32_t>(utilities::sysids::gettid());
  tid = own;
  pid = static_cast<std::uint32_t>(utilities::sysids::getpid());
  const std::uint32_t id = system_id;
  // 0 and 0xFFFFFFFF are placeholders set by launch; any other value already set is kept.
  if (id == 0xFFFFFFFFu || id == 0) system_id = own;
}

bool runnable_t::is_current() const noexcept { return utilities::sysids::gettid() == system_id; }

void runnable_t::do_extra_thread_cleanup() noexcept {
  try {
    // Exceptions are dropped because this runs while the thread ends and the function is noexcept.
    if (extra_thread_cleanup) extra_thread_cleanup();
  } catch (...) {
  }
}

void runnable_t::cleanup_all() noexcept {
  do_extra_thread_cleanup();
  set_self(nullptr);
}

void runnable_t::enum_all(const std::function<void(const runnable_t&)>& fn) {
  auto& list = thread_detail::running_list();
  spin_guard guard(list.lock);
  // fn runs with the list's spinlock held, so it must not rename, construct or destroy a
  // runnable_t.
  for (const runnable_t* object : list.objects) fn(*object);
}

void runnable_t::running_list(std::vector<std::string>& out) {
  enum_all([&out](const runnable_t& object) { out.push_back(entry_text(object)); });
}

void runnable_t::show_threads(unsigned code) {
  for (const std::string& line : thread_detail::threads_report()) logging::log(0, code, "%s", line.c_str());
}

void runnable_t::show_stack_info(unsigned code) {
  logging::log(0, code, "Configured stack size is %luKB", static_cast<unsigned long>(lwp::stack_size >> 10));
}

struct runnable_t::wrap_helper_t::guard_t {
  seh_translator_t translator;
};

// For threads not started by lwp: for the helper's lifetime the thread has a self and ids, and
// guard_ keeps a translator alive.
runnable_t::wrap_helper_t::wrap_helper_t(runnable_t* object) : guard_(new guard_t) {
  set_self(object);
  object->set_ids();
}

runnable_t::wrap_helper_t::~wrap_helper_t() {
  // After this the thread's self is null again.
  cleanup_all();
  delete guard_;
}

}  // namespace runtime
