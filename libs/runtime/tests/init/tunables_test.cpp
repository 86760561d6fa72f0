#include "runtime/init/tunables.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "init/probe_runner.h"

namespace {

struct tunable_case {
  std::string variable;
  std::string key;
  std::string expected;
};

TEST(Tunables, NumbersAreReadOnceAtLoad) {
  const tunable_case cases[] = {
      {"KSTCSD_THREAD_STACK_SIZE=1M", "stack_size", "1048576"},
      {"KSTCSD_THREAD_STACK_SIZE=1m", "stack_size", "1048576"},
      {"KSTCSD_THREAD_STACK_SIZE=64k", "stack_size", "65536"},
      {"KSTCSD_THREAD_STACK_SIZE=1K5", "stack_size", "524288"},
      {"KSTCSD_THREAD_STACK_SIZE=10KB", "stack_size", "524288"},
      {"KSTCSD_THREAD_STACK_SIZE=0x20000", "stack_size", "131072"},
      {"KSTCSD_THREAD_STACK_SIZE=0200000", "stack_size", "65536"},
      {"KSTCSD_THREAD_STACK_SIZE=+5", "stack_size", "65536"},
      {"KSTCSD_THREAD_STACK_SIZE=-5", "stack_size", "524288"},
      {"KSTCSD_THREAD_STACK_SIZE= 5", "stack_size", "524288"},
      {"KSTCSD_THREAD_STACK_SIZE=1", "stack_size", "65536"},
      {"KSTCSD_THREAD_STACK_SIZE=k", "stack_size", "524288"},
      {"KSTCSD_THREAD_STACK_SIZE=2G", "stack_size", "2147483648"},
      {"KSTCSD_THREAD_STACK_SIZE=5G", "stack_size", "4294967295"},
      {"KSTCSD_KSTARFS_DATA_TTL=1", "kstarfs_data_ttl", "3"},
      {"KSTCSD_KSTARFS_DATA_TTL=90", "kstarfs_data_ttl", "90"},
      {"KSTCSD_KSTARFS_DATA_TTL=2K", "kstarfs_data_ttl", "2048"},
      {"KSTCSD_KSTARFS_MAX_DATA_SIZE=64K", "kstarfs_max_data_size", "65536"},
      {"KSTCSD_KSTARFS_MAX_DATA_SIZE=8G", "kstarfs_max_data_size", "4294967295"},
      {"KSTCSD_ZLIB_MEMORY_LEVEL=12", "zlib_memory_level", "9"},
      {"KSTCSD_ZLIB_MEMORY_LEVEL=0", "zlib_memory_level", "0"},
      {"KSTCSD_ZLIB_MEMORY_LEVEL=4G", "zlib_memory_level", "9"},
      {"KSTCSD_ZLIB_WINDOW_SIZE=99", "zlib_windows_size", "15"},
      {"KSTCSD_ZLIB_WINDOW_SIZE=4G", "zlib_windows_size", "15"},
      {"KSTCSD_ZLIB_WINDOW_SIZE=9", "zlib_windows_size", "9"},
      {"KSTCSD_DYNALIB_TTL=0x10", "dynalib", "0 16"},
      {"KSTCSD_LOG_RECREATE_GAP=0", "log_recreate_gap", "0"},
      {"KSTCSD_DATE_DELIMITER=/x", "readable", "2021/03/31 12:34:56"},
  };
  for (const auto& c : cases) {
    const probe_result r = run_probe({c.variable});
    ASSERT_EQ(r.status, 0) << c.variable << "\n" << r.err;
    EXPECT_EQ(r.value(c.key), c.expected) << c.variable;
  }

  const probe_result defaults = run_probe({});
  EXPECT_EQ(defaults.value("stack_size"), "524288");
  EXPECT_EQ(defaults.value("kstarfs_data_ttl"), "60");
  EXPECT_EQ(defaults.value("kstarfs_max_data_size"), "1073741824");
  EXPECT_EQ(defaults.value("zlib_memory_level"), "7");
  EXPECT_EQ(defaults.value("zlib_windows_size"), "15");
  EXPECT_EQ(defaults.value("dynalib"), "0 60");
  EXPECT_EQ(defaults.value("log_recreate_gap"), "5");
  EXPECT_EQ(defaults.value("readable"), "2021-03-31 12:34:56");
  EXPECT_EQ(defaults.value("switches"), "00000000000");
  EXPECT_EQ(defaults.value("signature_stable"), "1");
  EXPECT_EQ(defaults.err, "");
}

TEST(Tunables, ABadNumberIsReportedAndTheDefaultKept) {
  const probe_result r = run_probe({"KSTCSD_THREAD_STACK_SIZE=10KB"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.value("stack_size"), "524288");
  EXPECT_NE(r.err.find("KSTCSD_THREAD_STACK_SIZE: ignoring the value \"10KB\" because of invalid character 'K'"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; 524288 is used"), std::string::npos) << r.err;
}

TEST(Tunables, PresenceSwitchesAreOnWhateverTheirValue) {
  const probe_result r = run_probe({"KSTCSD_RWLOCK_WRITEPREFERED=0", "KSTCSD_STACK_TRACE=no",
                                    "KSTCSD_STACK_TRACE_WITH_ADDRESS=1", "KSTCSD_STACK_TRACE_WITH_MODULE=",
                                    "KSTCSD_DEBUG_ZSTREAM=0", "KSTCSD_DEBUG_ZLIB_MEMORY=0", "KSTCSD_DEBUG_IFCACHE=0",
                                    "KSTCSD_BROTLI_MEMORY_DEBUG=0", "KSTCSD_REGEXP_DEBUG=0", "KSTCSD_PCRE_JIT=0",
                                    "KSTCSD_INTERNAL_UUID=0", "KSTCSD_DEBUG_GOST_SIGNATURE=0",
                                    "KSTCSD_DEBUG_GOST_EXCHANGE=0", "KSTCSD_KSTARFS_DEBUG=0",
                                    "KSTCSD_KSTARFS_SHOW_FILES=0", "KSTCSD_DEBUG_DYNALIB=0"});
  EXPECT_EQ(r.value("write_prefered"), "1");
  EXPECT_EQ(r.value("print_stack"), "111");
  EXPECT_EQ(r.value("switches"), "11111111111");
  EXPECT_EQ(r.value("dynalib"), "1 60");
}

TEST(Tunables, ProcessorCount) {
  const std::string system_count = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  const struct {
    const char* variable;
    std::string cpus;
  } cases[] = {{"KSTCSD_CPUs=3", "3"}, {"KSTCSD_CPUs=1", "1"}, {"KSTCSD_CPUs=0", system_count},
               {"KSTCSD_CPUs=many", system_count}, {"KSTCSD_CPUs=0x80000000", "2147483647"}};
  for (const auto& c : cases) {
    const probe_result r = run_probe({c.variable});
    EXPECT_EQ(r.value("cpu_found"), c.cpus) << c.variable;
  }
  EXPECT_GE(cpu_found(), 1u);
  EXPECT_EQ(cpu_found(), cpu_found());
}

TEST(Tunables, SpinlockVariantFollowsProcessorsAndSwitches) {
  EXPECT_EQ(run_probe({"KSTCSD_CPUs=3"}).value("spinlocks_enabled"), "1");
  EXPECT_EQ(run_probe({"KSTCSD_CPUs=1"}).value("spinlocks_enabled"), "0");
  EXPECT_EQ(run_probe({"KSTCSD_CPUs=3", "KSTCSD_SPINLOCK_DISABLE=0"}).value("spinlocks_enabled"), "0");
  EXPECT_EQ(run_probe({"KSTCSD_CPUs=3", "KSTCSD_SPINLOCK_DEBUG=0"}).value("spinlock_debug"), "1");

  // Spinning: the holder's relock is refused; anybody may unlock the plain variant.
  const probe_result plain = run_probe({"KSTCSD_CPUs=3"}, "spinlock");
  EXPECT_EQ(plain.value("ctors"), "0 1");
  EXPECT_EQ(plain.value("relock"), "recursive spinlock lock");
  EXPECT_EQ(plain.value("retry"), "(nothing)");
  EXPECT_EQ(plain.value("foreign_unlock"), "(nothing)");

  // Owner-checking: only the holder unlocks, and the lock stays held.
  const probe_result checked = run_probe({"KSTCSD_CPUs=3", "KSTCSD_SPINLOCK_DEBUG=1"}, "spinlock");
  EXPECT_EQ(checked.value("relock"), "recursive spinlock lock");
  EXPECT_EQ(checked.value("retry"), "recursive spinlock try_lock");
  EXPECT_EQ(checked.value("foreign_unlock").rfind("owner of this spinlock is ", 0), 0u) << checked.out;
  EXPECT_NE(checked.value("foreign_unlock").find(", not current "), std::string::npos);
  EXPECT_EQ(checked.value("held_after"), "1");

  // One processor, or spinning switched off: a mutex in place, counted as both.
  for (const char* variable : {"KSTCSD_CPUs=1", "KSTCSD_SPINLOCK_DISABLE=1"}) {
    const probe_result fallback = run_probe({variable}, "spinlock");
    EXPECT_EQ(fallback.value("ctors"), "1 1") << variable;
    EXPECT_EQ(fallback.value("relock"), "unable to lock critical section recursively") << variable;
    EXPECT_EQ(fallback.value("takes"), "1 0") << variable;
    EXPECT_EQ(fallback.value("retry"), "unable to try to lock critical section recursively") << variable;
    EXPECT_EQ(fallback.value("held_after"), "1") << variable;
  }
}

TEST(Tunables, CheckIfSetLooksAtTheLiveEnvironment) {
  unsetenv("KSTCSD_TEST_PRESENCE");
  EXPECT_FALSE(runtime::check_if_set("KSTCSD_TEST_PRESENCE"));
  setenv("KSTCSD_TEST_PRESENCE", "0", 1);
  EXPECT_TRUE(runtime::check_if_set("KSTCSD_TEST_PRESENCE"));
  setenv("KSTCSD_TEST_NUMBER", "3k", 1);
  EXPECT_EQ(env_get_number("KSTCSD_TEST_NUMBER", 1, 0, 10000), 3072u);
  EXPECT_EQ(env_get_number("KSTCSD_TEST_NUMBER", 1, 0, 1000), 1000u);
  EXPECT_EQ(env_get_number("KSTCSD_TEST_ABSENT", 1, 5, 1000), 5u);
  unsetenv("KSTCSD_TEST_PRESENCE");
  unsetenv("KSTCSD_TEST_NUMBER");
}

}  // namespace
