// Started by the tests with a prepared environment: prints what the library set up while it
// loaded, or exercises the spinlock variant it chose.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "init/envvars_internal.h"
#include "init/tunables_internal.h"
#include "runtime/exceptions/exception.h"
#include "runtime/init/envvars.h"
#include "runtime/init/tunables.h"
#include "regex/settings.h"
#include "runtime/regex/regexp.h"
#include "runtime/sync/counters.h"
#include "runtime/sync/rwlock.h"
#include "runtime/sync/spinlock.h"
#include "runtime/time/timestamp.h"

namespace {

// Read by this program's own static initialisation, after the library's set-up: a variable
// of the variables file reaches the libraries and programs loaded later.
const std::uint64_t g_probe_number = env_get_number("KSTCSD_PROBE_NUMBER", 1, 0, 1000);

void values() {
  using namespace runtime;
  std::printf("cpu_found=%u\n", cpu_found());
  std::printf("stack_size=%u\n", lwp::stack_size);
  std::printf("kstarfs_data_ttl=%lld\n", static_cast<long long>(kstar::fs::data_ttl.get(0, 0)));
  std::printf("kstarfs_max_data_size=%llu\n", static_cast<unsigned long long>(kstar::fs::max_data_size));
  std::printf("zlib_memory_level=%d\n", zlib::memory_level);
  std::printf("zlib_windows_size=%d\n", zlib::windows_size);
  std::printf("readable=%s\n", timestamp_t::from_ticks(6375279089678900000).toReadableString(false).c_str());
  std::printf("vars_set=%d\n", envvars::vars_set);
  std::printf("refusal=%s\n", envvars::detail::refusal().c_str());
  std::printf("write_prefered=%d\n", syncers::rwlock::write_prefered);
  std::printf("print_stack=%d%d%d\n", exceptions::print_stack, exceptions::print_stack_with_address,
              exceptions::print_stack_with_module);
  std::printf("spinlocks_enabled=%d\n", tunables::spinlocks_enabled);
  std::printf("spinlock_debug=%d\n", tunables::spinlock_debug);
  std::printf("dynalib=%d %lld\n", dynalib::DEBUG, static_cast<long long>(tunables::dynalib_ttl.get(0, 0)));
  std::printf("log_recreate_gap=%lld\n", static_cast<long long>(tunables::log_recreate_gap.get(0, 0)));
  std::printf("switches=%d%d%d%d%d%d%d%d%d%d%d\n", zlib::DEBUG, zlib::MEMORY_DEBUG, if_cache::DEBUG,
              brotli::MEMORY_DEBUG, regexp_debug, regex_settings::jit, tunables::internal_uuid,
              security::signature::DEBUG, security::exchange::DEBUG, kstar::fs::DEBUG, kstar::fs::SHOW_FILES);
  std::printf("probe_number=%llu\n", static_cast<unsigned long long>(g_probe_number));
  std::printf("signature_stable=%d\n", runtime_signature() == runtime_signature());
  for (const char* name : {"KSTCSD_CPUs", "PROBE_A", "PROBE_B", "PROBE_C", "\tPROBE_TAB", "PROBE_QUOTED", "PROBE_LAST"}) {
    const char* value = runtime::envvars::get(name, nullptr);
    std::printf("env %s=%s\n", name, value != nullptr ? value : "(unset)");
  }
}

std::string raised_by(void (*f)(runtime::syncers::spinlock&), runtime::syncers::spinlock& s) {
  try {
    f(s);
  } catch (const std::exception& e) {
    return exceptions::impl::what(e);
  }
  return "(nothing)";
}

void spinlock_behaviour() {
  namespace detail = runtime::syncers::detail;
  const std::uint64_t mutex_ctors = detail::mutex::ctor;
  const std::uint64_t spin_ctors = detail::spinlock::ctor;
  runtime::syncers::spinlock s;
  std::printf("ctors=%llu %llu\n", static_cast<unsigned long long>(detail::mutex::ctor - mutex_ctors),
              static_cast<unsigned long long>(detail::spinlock::ctor - spin_ctors));
  s.lock();
  const std::uint64_t mutex_takes = detail::mutex::take;
  const std::uint64_t spin_takes = detail::spinlock::take;
  std::printf("relock=%s\n", raised_by([](runtime::syncers::spinlock& l) { l.lock(); }, s).c_str());
  std::printf("takes=%llu %llu\n", static_cast<unsigned long long>(detail::mutex::take - mutex_takes),
              static_cast<unsigned long long>(detail::spinlock::take - spin_takes));
  std::printf("retry=%s\n", raised_by([](runtime::syncers::spinlock& l) { l.try_lock(); }, s).c_str());
  std::string foreign;
  std::thread([&] { foreign = raised_by([](runtime::syncers::spinlock& l) { l.unlock(); }, s); }).join();
  std::printf("foreign_unlock=%s\n", foreign.c_str());
  // Still held by this thread unless the foreign unlock went through.
  bool free_now = false;
  std::thread([&] {
    free_now = s.try_lock();
    if (free_now) s.unlock();
  }).join();
  std::printf("held_after=%d\n", !free_now);
  if (!free_now) s.unlock();
}

void report() {
  for (const std::string& line : runtime::envvars::detail::report_lines()) std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "values";
  if (std::strcmp(what, "values") == 0) values();
  else if (std::strcmp(what, "spinlock") == 0) spinlock_behaviour();
  else if (std::strcmp(what, "report") == 0) report();
  else return 2;
  return 0;
}
