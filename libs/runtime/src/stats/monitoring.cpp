/*
 * Measures time and memory. stat adds the thread CPU time spent between begin and end to a
 * caller-given atomic counter. exec_time_t keeps wall and thread CPU start values from
 * construction and turns them into elapsed amounts once, in finalize, which format calls.
 * memory_stat reports total and available RAM in MiB from sysinfo, taking the available figure
 * from MemAvailable in /proc/meminfo when that line can be read.
 */
#include "runtime/stats/monitoring.h"

#include <sys/sysinfo.h>

#include <cstdio>
#include <cstring>

#include "runtime/time/time_texts.h"
#include "runtime/time/timers.h"

namespace runtime {
namespace monitoring {

bool stat::enabled_s_ = false;
const char* const stat::types_s_[2] = {"disabled", "enabled"};

void stat::begin(atomic::value64u_t* target) noexcept {
  start = timers::thread_cpu();
  counter = target;
}

void stat::end() noexcept {
  const std::uint64_t now = timers::thread_cpu();
  // A clock reading that did not move forward adds nothing, and a null target given to begin is
  // skipped.
  if (now > start && counter != nullptr) counter->add(now - start);
}

}  // namespace monitoring

exec_time_t::exec_time_t() noexcept : wall(timers::system()), cpu(timers::thread_cpu()), finalized(false) {}

void exec_time_t::finalize() noexcept {
  // The fields switch from start values to elapsed amounts only once; a second subtraction would
  // corrupt the durations.
  if (finalized) return;
  wall = timers::system() - wall;
  cpu = timers::thread_cpu() - cpu;
  finalized = true;
}

std::string exec_time_t::format() {
  finalize();
  const timegap_t wall_gap = timegap_t::from_ticks(static_cast<std::int64_t>(wall));
  const timegap_t cpu_gap = timegap_t::from_ticks(static_cast<std::int64_t>(cpu));
  std::string out;
  const std::int64_t wall_ms = wall_gap.get(-3, 0);
  // Wall time is shown only when its get(-3, 0) value is nonzero and differs from the CPU one,
  // giving "wall/cpu"; when they are equal only the CPU time is printed.
  if (wall_ms != 0 && wall_ms != cpu_gap.get(-3, 0)) {
    out = elapsed_time(wall_gap);
    out.push_back('/');
  }
  out += elapsed_time(cpu_gap);
  return out;
}

namespace {

// MemAvailable of /proc/meminfo in KiB: memory that can be given to programs without
// swapping, the counterpart of the available physical memory of other systems.
bool available_kib(std::uint64_t& kib) {
  // The "e" mode flag is glibc's close-on-exec request.
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long value = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &value) == 1) {
      kib = value;
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

void memory_stat(std::uint64_t* total, std::uint64_t* available) {
  // With neither output wanted nothing is read; if sysinfo fails, both wanted outputs receive 0.
  if (total == nullptr && available == nullptr) return;
  std::uint64_t t = 0;
  std::uint64_t a = 0;
  struct sysinfo info;
  if (sysinfo(&info) == 0) {
    // Bytes shifted right by 20 give MiB: 4194304 units of mem_unit 4096 are 17179869184 bytes,
    // which is 16384.
    t = (static_cast<std::uint64_t>(info.totalram) * info.mem_unit) >> 20;
    std::uint64_t kib = 0;
    // MemAvailable is in KiB, so shifting by 10 gives MiB; without that line, sysinfo's free RAM
    // is used instead.
    a = available_kib(kib) ? kib >> 10 : (static_cast<std::uint64_t>(info.freeram) * info.mem_unit) >> 20;
  }
  if (total != nullptr) *total = t;
  if (available != nullptr) *available = a;
}

}  // namespace runtime
