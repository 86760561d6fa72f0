/*
 * Generates time-based UUID strings. set_up_generator fills the node bytes from the process id and
 * random bytes, and sets a random clock sequence start. get_uuid reads the wall clock in 100-ns
 * units since the UUID epoch and hands the value to make_at. make_at, under g_lock, advances the
 * sequence, keeps the timestamp from going back, and formats the fields. Call counts and time go
 * to guid::stat.
 */
#include "runtime/process/uuid.h"

#include <time.h>

#include <cstdint>
#include <mutex>

#include "init/tunables_internal.h"
#include "process/uuid_internal.h"
#include "runtime/process/sysids.h"
#include "runtime/random/random.h"
#include "runtime/stats/monitoring.h"
#include "runtime/text/format.h"

namespace runtime {

namespace guid::stat {
atomic::value64u_t calls;
atomic::value64u_t time;
}  // namespace guid::stat

namespace uuid_detail {
namespace {

// Seconds from 1582-10-15 (the start of UUID time) to 1970-01-01.
constexpr std::uint64_t k_gregorian_offset = 12219292800u;

std::mutex g_lock;  // guards the state below
unsigned char g_node[6];
std::uint32_t g_clock_sequence = 0;
std::uint64_t g_last_time = 0;
// 64 bits: a clock set back by more than 3.5 minutes would overflow 32.
std::uint64_t g_adjustment = 0;

// Resolution is only milliseconds: 5,000,000 ns in tv_nsec gives 5 ms, which becomes 50000 units
// added to (seconds + offset) × 10^7.
std::uint64_t now_in_uuid_time() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const auto seconds = static_cast<std::uint64_t>(ts.tv_sec);
  const auto milliseconds = static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
  return (seconds + k_gregorian_offset) * 10000000u + milliseconds * 10000u;
}

}  // namespace

// Must run before the first make_at; until then the node bytes and sequence are zero. For pid 1,
// mixed is 1 ^ (1 << 7) = 0x81, so the node starts 0x81, 0x00. The random values are drawn before
// the lock is taken.
void set_up_generator() {
  const auto p = static_cast<std::uint16_t>(utilities::sysids::getpid());
  const auto mixed = static_cast<std::uint16_t>(p ^ static_cast<std::uint16_t>(p << 7));
  unsigned char node[6] = {static_cast<unsigned char>(mixed & 0xFF), static_cast<unsigned char>(mixed >> 8)};
  for (int i = 2; i < 6; ++i) node[i] = static_cast<unsigned char>(random::rand() & 0xFF);
  const std::uint32_t sequence = random::rand() & 0xFFFF;
  const std::lock_guard<std::mutex> guard(g_lock);
  for (int i = 0; i < 6; ++i) g_node[i] = node[i];
  g_clock_sequence = sequence;
}

// The sequence grows by one on every call. The adjustment keeps stamps from falling below the
// previous one. With last 1000 and adjustment 0, a time of 1000 gives adjustment 1 and stamp 1001,
// and repeating it gives stamp 1002. A time of 1001 then gives adjustment 1000+2-1001+1 = 2 and
// stamp 1003. A time at or past the last stamp clears the adjustment.
std::string make_at(std::uint64_t time) {
  std::uint64_t stamp;
  std::uint32_t sequence;
  unsigned char node[6];
  {
    const std::lock_guard<std::mutex> guard(g_lock);
    sequence = ++g_clock_sequence;
    if (time == g_last_time) {
      ++g_adjustment;
    } else if (g_last_time + g_adjustment <= time) {
      g_adjustment = 0;
    } else {
      g_adjustment = g_last_time + g_adjustment - time + 1;
    }
    g_last_time = time;
    stamp = time + g_adjustment;
    for (int i = 0; i < 6; ++i) node[i] = g_node[i];
  }
  // The 60-bit stamp is split into 32 low, 16 middle and 12 high bits; the high field carries
  // version 1 in its top nibble.
  const auto time_low = static_cast<unsigned>(stamp & 0xFFFFFFFFu);
  const auto time_mid = static_cast<unsigned>((stamp >> 32) & 0xFFFF);
  const auto time_high = static_cast<unsigned>(((stamp >> 48) & 0x0FFF) | 0x1000);
  // Only the low 14 bits of the sequence are used: six go into the high byte under the fixed 0x40
  // bits, and eight go into the low byte.
  const auto sequence_high = static_cast<unsigned>(((sequence >> 8) & 0x3F) | 0x40);
  const auto sequence_low = static_cast<unsigned>(sequence & 0xFF);
  return d_format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", time_low, time_mid, time_high, sequence_high,
                  sequence_low, node[0], node[1], node[2], node[3], node[4], node[5]);
}

}  // namespace uuid_detail

// The scope times every call into guid::stat::time, and the call count grows only while statistics
// are enabled.
std::string get_uuid() {
  const monitoring::stat scope(&guid::stat::time, false);
  if (monitoring::stat::enabled()) guid::stat::calls.add(1);
  return uuid_detail::make_at(uuid_detail::now_in_uuid_time());
}

bool uuid::is_internal_generator() noexcept { return tunables::internal_uuid; }

}  // namespace runtime
