// Thread and process figures from the system's per-process files under /proc, and CPU
// times from the system's resource usage where it measures them finer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/process/sysids.h"
#include "runtime/thread/runnable.h"

namespace runtime {
namespace {

// The file's text, at most one buffer of it; empty when it cannot be read.
std::string_view read_small(const char* path, char (&buffer)[4096]) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {buffer, size};
}

// Fields of a "stat" file, counted from 1 as the kernel documents them; the command name
// (field 2, in parentheses) may hold blanks and parentheses of its own.
struct stat_fields {
  std::uint64_t minflt = 0;  // 10
  std::uint64_t majflt = 0;  // 12
  std::uint64_t utime = 0;   // 14, clock ticks
  std::uint64_t stime = 0;   // 15, clock ticks
};

bool read_stat(const char* path, stat_fields& out) noexcept {
  char buffer[4096];
  const std::string_view text = read_small(path, buffer);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  while (!rest.empty() && field < 15) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    ++field;
    std::uint64_t value = 0;
    for (char c : token) value = c >= '0' && c <= '9' ? value * 10 + static_cast<std::uint64_t>(c - '0') : value;
    if (field == 10) out.minflt = value;
    else if (field == 12) out.majflt = value;
    else if (field == 14) out.utime = value;
    else if (field == 15) out.stime = value;
  }
  return field == 15;
}

// The number after `key` at the start of a line of a "key: value" file; false when absent.
bool read_key(std::string_view text, std::string_view key, std::uint64_t& value) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.substr(0, key.size()) == key) {
      value = 0;
      for (char c : line.substr(key.size()))
        if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::uint64_t>(c - '0');
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Clock ticks of the stat files in 10-ns ticks.
std::uint64_t clock_ticks(std::uint64_t ticks) noexcept {
  static const long per_second = sysconf(_SC_CLK_TCK);
  return per_second > 0 ? ticks * (100000000u / static_cast<std::uint64_t>(per_second)) : 0;
}

void put(std::uint64_t* target, std::uint64_t value) noexcept {
  if (target != nullptr) *target = value;
}

std::uint64_t ticks_of(const timeval& t) noexcept {
  return static_cast<std::uint64_t>(t.tv_sec) * 100000000u + static_cast<std::uint64_t>(t.tv_usec) * 100u;
}

// Microsecond figures of the system's resource usage, where it has them.
bool usage_of(int who, std::uint64_t* user, std::uint64_t* kernel) noexcept {
  rusage usage;
  if (::getrusage(who, &usage) != 0) return false;
  put(user, ticks_of(usage.ru_utime));
  put(kernel, ticks_of(usage.ru_stime));
  return true;
}

void cpu_of(const char* path, std::uint64_t* user, std::uint64_t* kernel) noexcept {
  stat_fields f;
  const bool ok = read_stat(path, f);
  put(user, ok ? clock_ticks(f.utime) : 0);
  put(kernel, ok ? clock_ticks(f.stime) : 0);
}

}  // namespace

void runnable_t::thread_cpu(std::uint64_t* user, std::uint64_t* kernel) const noexcept {
  char path[64];
  const std::uint32_t tid = get_tid();
  if (tid == 0) {
    put(user, 0);
    put(kernel, 0);
    return;
  }
  // The calling thread's own figure is finer than the clock ticks of the stat file.
  if (tid == utilities::sysids::gettid() && usage_of(RUSAGE_THREAD, user, kernel)) return;
  std::snprintf(path, sizeof path, "/proc/self/task/%lu/stat", static_cast<unsigned long>(tid));
  cpu_of(path, user, kernel);
}

void runnable_t::thread_io(std::uint64_t* read, std::uint64_t* write) const noexcept {
  put(read, 0);
  put(write, 0);
}

void runnable_t::cpu_usage(std::uint64_t* user, std::uint64_t* kernel) noexcept {
  if (!usage_of(RUSAGE_SELF, user, kernel)) cpu_of("/proc/self/stat", user, kernel);
}

void runnable_t::io_usage(std::uint64_t* reads, std::uint64_t* writes) noexcept {
  char buffer[4096];
  const std::string_view text = read_small("/proc/self/io", buffer);
  std::uint64_t r = 0, w = 0;
  if (!read_key(text, "syscr:", r) || !read_key(text, "syscw:", w)) r = w = 0;
  put(reads, r);
  put(writes, w);
}

void runnable_t::paging_usage(std::uint64_t* a, std::uint64_t* b, std::uint64_t* c) noexcept {
  put(a, 0);
  put(b, 0);
  put(c, 0);
}

unsigned runnable_t::handles_count() noexcept {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  unsigned count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

load_averages_t runnable_t::load_averages() noexcept { return {-1.0, -1.0, -1.0}; }

void runnable_t::vm_usage(vminfo_t* info) noexcept {
  if (info == nullptr) return;
  *info = vminfo_t{};
  char buffer[4096];
  const std::string_view status = read_small("/proc/self/status", buffer);
  std::uint64_t value = 0;
  if (read_key(status, "VmRSS:", value)) info->resident_size = value * 1024;
  if (read_key(status, "VmSize:", value)) info->virtual_size = value * 1024;
  if (read_key(status, "Threads:", value)) info->threads = value;
  stat_fields f;
  if (read_stat("/proc/self/stat", f)) info->page_faults = f.minflt + f.majflt;
}

void runnable_t::sleep(const timegap_t& gap) noexcept {
  // A negative gap does not wait (its low 32 bits would ask for weeks).
  const std::int64_t whole = gap.get(-3, 0);
  const auto ms = whole > 0 ? static_cast<std::uint32_t>(whole) : 0u;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace runtime
