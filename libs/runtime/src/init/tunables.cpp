/*
 * Defines the runtime's global switches and limits with their built-in defaults, and reads numbers
 * for them from the environment. env_get_number parses a value that may end in a K, M or G suffix
 * and clamps it into a range. When the variable is unset or does not parse, it falls back to the
 * clamped default. cpu_found works out the processor count, preferring KSTCSD_CPUs over the
 * system's count, and caches the answer.
 */
#include "runtime/init/tunables.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>

#include "init/tunables_internal.h"
#include "runtime/exceptions/exception.h"
#include "runtime/init/envvars.h"
#include "runtime/text/lstr.h"

namespace runtime {

atomic::value32u_t threads_started;

namespace brotli {
bool MEMORY_DEBUG = false;
}
namespace dynalib {
bool DEBUG = false;
}
namespace security::exchange {
bool DEBUG = false;
}
namespace security::signature {
bool DEBUG = false;
}
namespace if_cache {
bool DEBUG = false;
}
namespace zlib {
bool MEMORY_DEBUG = false;
bool DEBUG = false;
int memory_level = 7;
int windows_size = 15;
}  // namespace zlib
namespace kstar::fs {
constinit timegap_t data_ttl = timegap_t::from_ticks(60 * 100000000LL);
bool DEBUG = false;
bool SHOW_FILES = false;
std::uint64_t max_data_size = 1ull << 30;
}  // namespace kstar::fs
namespace lwp {
unsigned int stack_size = 0x80000;
}

namespace tunables {
constinit timegap_t dynalib_ttl = timegap_t::from_ticks(60 * 100000000LL);
constinit timegap_t log_recreate_gap = timegap_t::from_ticks(5 * 100000000LL);
bool internal_uuid = false;
bool spinlocks_enabled = true;
bool spinlock_debug = false;
}  // namespace tunables

// True whenever envvars::get returns a value for the name, whatever that value holds.
bool check_if_set(const char* name) { return envvars::get(name, nullptr) != nullptr; }

}  // namespace runtime

namespace {

std::uint64_t clamp(std::uint64_t value, std::uint64_t min, std::uint64_t max) {
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

}  // namespace

std::uint64_t env_get_number(const char* name, std::uint64_t default_value, std::uint64_t min, std::uint64_t max) {
  const char* raw = runtime::envvars::get(name, nullptr);
  // An unset variable yields the default, itself pulled into [min, max].
  if (raw == nullptr) return clamp(default_value, min, max);
  std::string text(raw);
  // A suffix letter counts only as the last character; anywhere else it spoils the number.
  std::size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
  // Example: "64M" stops the digit scan at i = 2 and picks 2^20. Because the M is the last
  // character it is erased, so 64 * 2^20 = 67108864 goes to the clamp. With "64Mx" the multiplier
  // falls back to 1 and the whole text goes to the parser.
  std::uint64_t multiplier = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K': case 'k': multiplier = 1ull << 10; break;
      case 'M': case 'm': multiplier = 1ull << 20; break;
      case 'G': case 'g': multiplier = 1ull << 30; break;
      default: break;
    }
    if (multiplier != 1) {
      if (i + 1 == text.size()) text.erase(i);
      else multiplier = 1;
    }
  }
  try {
    const std::uint64_t number = runtime::lstr_t(text).tou64(0);
    // The suffix is applied after parsing and the clamp comes last, so "3G" with max 2^30 gives
    // 2^30.
    return clamp(number * multiplier, min, max);
  } catch (const std::exception& e) {
    // A bad setting must not pass unnoticed: say so once on standard error, keep the default.
    const std::uint64_t used = clamp(default_value, min, max);
    // The message names the variable, the raw text, the parser's reason and the value actually
    // used.
    std::fprintf(stderr, "%s: ignoring the value \"%s\" because of %s; %llu is used\n", name, raw,
                 exceptions::impl::what(e).c_str(), static_cast<unsigned long long>(used));
    return used;
  }
}

unsigned int cpu_found() {
  // A plain cached word: threads that compute it at the same time store the same value.
  static std::atomic<unsigned int> cached{0};
  // 0 in the cache means the count is not computed yet; every stored count is at least 1.
  unsigned int count = cached.load(std::memory_order_relaxed);
  if (count != 0) return count;
  // A positive KSTCSD_CPUs wins; the default 0 means the system is asked.
  const std::uint64_t configured = env_get_number("KSTCSD_CPUs", 0, 0, 2147483647);
  if (configured > 0) {
    count = static_cast<unsigned int>(configured);
  } else {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // A failed or non-positive sysconf answer falls back to one processor.
    count = online > 0 ? static_cast<unsigned int>(online) : 1;
  }
  cached.store(count, std::memory_order_relaxed);
  return count;
}

const char* runtime_signature() {
  // A static array, so the returned pointer stays valid for the life of the program.
  static const char banner[] = "kstportable-runtime: Kestrel portable runtime library";
  return banner;
}
