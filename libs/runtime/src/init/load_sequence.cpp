// The load-time set-up of the library: one object, constructed before every other static
// object of the library, runs the steps below in this order. Every library that links this
// one runs its own set-up afterwards, so the variables file and all these tunables are in
// place before any of them reads its own.
//
// The dummy file name, the symbol-file state and the platform tables are constants and the
// library writes no core dumps, so those need no step of their own.
#include <cstdio>
#include <exception>

#include "crypto/gost_cert_setup.h"
#include "init/tunables_internal.h"
#include "logging/registry.h"
#include "process/sysids_internal.h"
#include "process/uuid_internal.h"
#include "regex/settings.h"
#include "runtime/exceptions/exception.h"
#include "runtime/gost/engine.h"
#include "runtime/init/envvars.h"
#include "runtime/init/tunables.h"
#include "runtime/security/gost_signature.h"
#include "runtime/sync/mutex.h"
#include "runtime/sync/rwlock.h"
#include "sync/spinlock_setup.h"
#include "system/dynalib_state.h"
#include "text/base64_sink.h"
#include "thread/state.h"
#include "time/clock_setup.h"

namespace runtime::init_detail {
namespace {

constexpr std::uint64_t k_max = UINT64_MAX;

timegap_t seconds(std::uint64_t count) { return timegap_t::from_ticks(static_cast<std::int64_t>(count) * 100000000); }

void cache_process_id() { utilities::detail::cache_process_id(); }

void apply_variables_file() { envvars::vars_set = envvars::set_from_file(); }

void read_stack_trace_switches() {
  exceptions::print_stack = check_if_set("KSTCSD_STACK_TRACE");
  exceptions::print_stack_with_address = check_if_set("KSTCSD_STACK_TRACE_WITH_ADDRESS");
  exceptions::print_stack_with_module = check_if_set("KSTCSD_STACK_TRACE_WITH_MODULE");
}

void set_up_locks() {
  syncers::rwlock::write_prefered = check_if_set("KSTCSD_RWLOCK_WRITEPREFERED");
  syncers::mutex::type = 0;
  syncers::mutex::type_name = "std::mutex";
}

// With one processor spinning only burns the holder's time slice: a mutex takes its place.
void choose_spinlocks() {
  tunables::spinlocks_enabled = cpu_found() > 1 && !check_if_set("KSTCSD_SPINLOCK_DISABLE");
  tunables::spinlock_debug = check_if_set("KSTCSD_SPINLOCK_DEBUG");
  syncers::select_spinlock_operations(tunables::spinlocks_enabled, tunables::spinlock_debug);
}

// The running list with its spinlock and the name "noname" of threads the runtime did not
// start. runnable_t::extra_thread_cleanup is defined below, ahead of the sequence.
void set_up_runnables() { thread_detail::set_up_runnables(); }

// Held to what an unsigned int can say: 5G must not become 1G by losing its high bits.
void read_thread_stack_size() {
  lwp::stack_size = static_cast<unsigned int>(env_get_number("KSTCSD_THREAD_STACK_SIZE", 0x80000, 0x10000, UINT32_MAX));
}

void construct_thread_group_registry() { thread_detail::construct_registry(); }

void read_date_delimiter() {
  const char* value = envvars::get("KSTCSD_DATE_DELIMITER", nullptr);
  time_detail::date_delimiter = value != nullptr && *value != '\0' ? *value : '-';
}

// The logging registries and the global logging state with its initial standard-error logger.
void construct_logging_state() {
  logging::impl::construct_state(check_if_set("KSTCSD_NO_LASTREPEAT"), check_if_set("KSTCSD_LASTREPEAT_VERBOSE"));
}

void create_log_thread_group() { thread_detail::create_log_group(); }

// The 16 logging subsystems of this library, SS_ALL to SS_ENVIRON, in their fixed order.
void register_logging_subsystems() { logging::impl::register_subsystems(); }

// The two SS_LOGGER message codes, and KSTCSD_LOG_DEFAULT_LEVEL as the levels of the initial
// logger.
void set_up_logging_levels() {
  tunables::log_recreate_gap = seconds(env_get_number("KSTCSD_LOG_RECREATE_GAP", 5, 0, k_max));
  logging::impl::set_up_levels(envvars::get("KSTCSD_LOG_DEFAULT_LEVEL", nullptr));
}

// The local-time offset. The constant big::maximum is built right after this sequence, ahead of
// every other static object (big/number.cpp).
void construct_time_and_number_constants() { time_detail::init_local_offset(); }

// The state of the dynamic-library cache (its spinlock and mutexes) and its two tunables.
void set_up_dynamic_libraries() {
  tunables::dynalib_ttl = seconds(env_get_number("KSTCSD_DYNALIB_TTL", 60, 0, k_max));
  dynalib::DEBUG = check_if_set("KSTCSD_DEBUG_DYNALIB");
  dynalib::construct_state();
}

// The UUID generator's switch, node value and clock sequence, then the process-wide GOST
// engine (cryptography).
void set_up_uuid_and_gost_engine() {
  tunables::internal_uuid = check_if_set("KSTCSD_INTERNAL_UUID");
  uuid_detail::set_up_generator();
  gost::engine_t::create_instance();
}

void read_compression_switches() {
  zlib::DEBUG = check_if_set("KSTCSD_DEBUG_ZSTREAM");
  zlib::MEMORY_DEBUG = check_if_set("KSTCSD_DEBUG_ZLIB_MEMORY");
  const std::uint64_t window = env_get_number("KSTCSD_ZLIB_WINDOW_SIZE", 15, 0, k_max);
  zlib::windows_size = static_cast<int>(window < 15 ? window : 15);
  const std::uint64_t level = env_get_number("KSTCSD_ZLIB_MEMORY_LEVEL", 7, 0, k_max);
  zlib::memory_level = static_cast<int>(level < 9 ? level : 9);
  if_cache::DEBUG = check_if_set("KSTCSD_DEBUG_IFCACHE");
  brotli::MEMORY_DEBUG = check_if_set("KSTCSD_BROTLI_MEMORY_DEBUG");
}

void register_base64_sink() { base64_detail::register_strbuf_method(); }

// KSTCSD_REGEXP_DEBUG and KSTCSD_PCRE_JIT.
void read_regexp_switches() { regex_settings::read_environment(); }

void create_coredump_thread_group() { thread_detail::create_coredump_group(); }

void set_up_gost() {
  security::gost::init_curve_bignums();
  security::cert_detail::register_uuid_extension();
  security::signature::DEBUG = check_if_set("KSTCSD_DEBUG_GOST_SIGNATURE");
  security::exchange::DEBUG = check_if_set("KSTCSD_DEBUG_GOST_EXCHANGE");
}

void read_archive_fs_switches() {
  kstar::fs::DEBUG = check_if_set("KSTCSD_KSTARFS_DEBUG");
  kstar::fs::SHOW_FILES = check_if_set("KSTCSD_KSTARFS_SHOW_FILES");
  kstar::fs::data_ttl = seconds(env_get_number("KSTCSD_KSTARFS_DATA_TTL", 60, 3, k_max));
  kstar::fs::max_data_size = env_get_number("KSTCSD_KSTARFS_MAX_DATA_SIZE", 1ull << 30, 1, 0xFFFFFFFF);
}

// Runs one step. A step that fails is reported on standard error and the load goes on
// with that step's defaults: a bad setting never ends the process before main in silence.
template <class Step>
void run(const char* name, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kstportable-runtime: load step \"%s\" failed because of %s\n", name,
                 exceptions::impl::what(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "kstportable-runtime: load step \"%s\" failed because of general error\n", name);
  }
}

struct load_sequence {
  load_sequence() noexcept {
    run("process identifier", cache_process_id);
    run("variables file", apply_variables_file);
    run("stack trace switches", read_stack_trace_switches);
    run("steady clock", time_detail::init_steady_clock);
    run("locks", set_up_locks);
    run("spinlocks", choose_spinlocks);
    run("runnables", set_up_runnables);
    run("thread stack size", read_thread_stack_size);
    run("thread groups", construct_thread_group_registry);
    run("date delimiter", read_date_delimiter);
    run("logging state", construct_logging_state);
    run("log thread group", create_log_thread_group);
    run("logging subsystems", register_logging_subsystems);
    run("logging levels", set_up_logging_levels);
    run("local time and number constants", construct_time_and_number_constants);
    run("dynamic libraries", set_up_dynamic_libraries);
    run("uuid and GOST engine", set_up_uuid_and_gost_engine);
    run("compression switches", read_compression_switches);
    run("base64 sink", register_base64_sink);
    run("regular expressions", read_regexp_switches);
    run("coredump thread group", create_coredump_thread_group);
    run("GOST", set_up_gost);
    run("archive file system", read_archive_fs_switches);
  }
};

}  // namespace
}  // namespace runtime::init_detail

// The end-of-thread hook is set during the sequence (by the cryptography code), so it must be
// built before it: same priority, earlier in this file.
__attribute__((init_priority(101))) std::function<void()> runtime::runnable_t::extra_thread_cleanup;

namespace runtime::init_detail {
namespace {

// Priority 101 puts this object ahead of every static object of the library with the
// default priority.
__attribute__((init_priority(101))) load_sequence g_load_sequence;

}  // namespace
}  // namespace runtime::init_detail
