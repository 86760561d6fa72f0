/*
 * Wraps OpenSSL's generator with lazy per-thread seeding and statistics. Every draw and every seed
 * call first checks thread_seeded, and seed_this_thread runs once per thread to mix in process and
 * thread ids, the system time, the entropy call count and 256 bytes from getrandom. The later seed
 * functions add caller data or the current clocks on top of that. Draws are counted in stat::calls
 * and stat::time, and seeding in the entropy counters.
 */
#include "runtime/random/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "runtime/process/sysids.h"
#include "runtime/ssl/ssl_utils.h"
#include "runtime/stats/monitoring.h"
#include "runtime/time/timers.h"

namespace runtime::random {

// Per thread, so each thread seeds once, on its first draw or seed call.
thread_local bool thread_seeded = false;

namespace stat {
atomic::value64u_t calls;
atomic::value64u_t time;
atomic::value64u_t calls_entropy;
atomic::value64u_t time_entropy;
}  // namespace stat

namespace {

template <class T>
T mix(T x) noexcept {
  T y = x;
  y = static_cast<T>(y << 6) ^ x;
  y = static_cast<T>(y << 4) ^ x;
  y = static_cast<T>(y << 10) ^ x;
  y = static_cast<T>(y << 7) ^ x;
  return y;
}

// A record of the steady and system clocks, plus the thread and process CPU times scrambled by
// mix.
now_t now() noexcept {
  return now_t{timers::steady(), timers::system(), mix(timers::thread_cpu()), mix(timers::process_cpu())};
}

void count_entropy() noexcept {
  if (monitoring::stat::enabled()) stat::calls_entropy.add(1);
}

void ensure_seeded() {
  if (!thread_seeded) seed_this_thread();
}

// Fills the buffer from the system's random source; false when it cannot deliver.
bool system_random(unsigned char* buffer, std::size_t size) noexcept {
  // Retries on EINTR and continues after short reads by advancing the buffer; any other error
  // returns false and leaves the buffer partly filled.
  while (size > 0) {
    const ssize_t got = ::getrandom(buffer, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buffer += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// RAND_bytes reports success only with 1, so any other result, including failure codes, gives
// false.
bool draw(void* buffer, int count) {
  ensure_seeded();
  if (monitoring::stat::enabled()) stat::calls.add(1);
  const monitoring::stat scope(&stat::time, false);
  return RAND_bytes(static_cast<unsigned char*>(buffer), count) == 1;
}

[[noreturn]] void raise_draw_failure(int count) {
  exceptions_namespace::api_exception::raise("unable to generate %d random bytes because of %s", count,
                                             ssl::ssl_error().c_str());
}

}  // namespace

void seed_this_thread() {
  count_entropy();
  const monitoring::stat scope(&stat::time_entropy, false);
  // The last field is the entropy call count, which grows only while statistics are enabled and
  // may therefore be 0.
  const std::uint32_t record[4] = {
      mix(static_cast<std::uint32_t>(utilities::sysids::getpid())),
      mix(static_cast<std::uint32_t>(utilities::sysids::gettid())),
      static_cast<std::uint32_t>(timers::system()),
      static_cast<std::uint32_t>(stat::calls_entropy.get()),
  };
  RAND_seed(record, sizeof record);
  unsigned char system_bytes[256];
  // Only bytes the system really delivered are added.
  if (system_random(system_bytes, sizeof system_bytes)) RAND_seed(system_bytes, sizeof system_bytes);
  // The system bytes are wiped whether or not they were added. thread_seeded is set only after all
  // seeding is done.
  OPENSSL_cleanse(system_bytes, sizeof system_bytes);
  thread_seeded = true;
}

// Reports failure as false, while the overloads without a buffer raise an api_exception with the
// SSL error text.
bool cprng_rand(void* buffer, int count) { return draw(buffer, count); }

unsigned char cprng_rand() {
  unsigned char byte;
  if (!draw(&byte, 1)) raise_draw_failure(1);
  return byte;
}

std::uint32_t rand() {
  std::uint32_t value;
  if (!draw(&value, sizeof value)) raise_draw_failure(sizeof value);
  return value;
}

// ensure_seeded runs first, so this thread's own seed is already in before the caller's bytes are
// added.
void seed(const void* bytes, unsigned length) {
  ensure_seeded();
  count_entropy();
  const monitoring::stat scope(&stat::time_entropy, false);
  RAND_seed(bytes, static_cast<int>(length));
}

void seed_by_now() {
  ensure_seeded();
  count_entropy();
  const monitoring::stat scope(&stat::time_entropy, false);
  const now_t record = now();
  RAND_seed(&record, sizeof record);
}

void seed_by_now(const lstr_t& data) {
  ensure_seeded();
  count_entropy();
  const monitoring::stat scope(&stat::time_entropy, false);
  // Layout: the now_t record first, then the caller's bytes; with empty data only the record is
  // seeded.
  std::vector<unsigned char> buffer(sizeof(now_t) + data.length);
  const now_t record = now();
  std::memcpy(buffer.data(), &record, sizeof record);
  if (data.length != 0) std::memcpy(buffer.data() + sizeof record, data.data, data.length);
  RAND_seed(buffer.data(), static_cast<int>(buffer.size()));
}

// Returns true exactly when RAND_status reports 1.
bool need_seed() { return RAND_status() == 1; }

// Only counts and times the call; it seeds or frees nothing.
void cleanup() {
  count_entropy();
  const monitoring::stat scope(&stat::time_entropy, false);
}

}  // namespace runtime::random
