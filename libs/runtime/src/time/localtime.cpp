/*
 * localtime_t pairs a UTC timestamp with a gap to local time. The gap is computed as UTC minus
 * local, so it is negative east of UTC. Offsets come from the C library for a whole second and are
 * cached one second at a time under a spinlock in a cache that is never destroyed. Shifting the
 * time by a gap recomputes the offset, so a daylight-saving change is picked up.
 */
#include "runtime/time/localtime.h"

#include <time.h>

#include <cstdint>

#include "runtime/sync/guards.h"
#include "runtime/sync/spinlock.h"
#include "runtime/time/timers.h"
#include "time/clock_setup.h"
#include "time/units.h"

namespace runtime {

using time_detail::k_ticks_per_second;
using time_detail::k_unix_epoch_seconds;

namespace {

std::int64_t tm_ticks(const tm& t) {
  // tm_year counts from 1900 and tm_mon from 0.
  return time_detail::calendar_ticks(static_cast<std::int64_t>(t.tm_year) + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                     t.tm_min, t.tm_sec);
}

// The offset of one second, remembered for the next call in the same second: log lines of
// one second compute it once.
struct offset_cache_t {
  syncers::spinlock lock;
  bool valid = false;
  std::int64_t second = 0;
  std::int64_t offset = 0;
};

offset_cache_t& offset_cache() {
  // Never destroyed: log lines written while the process exits still need it.
  static offset_cache_t* const cache = new offset_cache_t;
  return *cache;
}

}  // namespace

void time_detail::init_local_offset() { offset_cache(); }

namespace {

std::int64_t offset_of_second(std::int64_t second) {
  offset_cache_t& cache = offset_cache();
  syncers::xlock_guard guard(cache.lock);
  // Only the last second asked for is remembered, so two alternating seconds miss every time.
  if (cache.valid && cache.second == second) return cache.offset;
  // time_t is 64-bit here: every second of a timestamp has a local time of its own.
  tzset();
  const time_t t = static_cast<time_t>(second);
  tm local{};
  tm utc{};
  std::int64_t offset = 0;
  // At UTC+2, a utc of 12:00 and a local time of 14:00 give minus two hours in ticks. If either
  // conversion fails, 0 is cached.
  if (localtime_r(&t, &local) != nullptr && gmtime_r(&t, &utc) != nullptr) offset = tm_ticks(utc) - tm_ticks(local);
  cache.valid = true;
  cache.second = second;
  cache.offset = offset;
  return offset;
}

std::int64_t unix_second(const timestamp_t& utc) {
  std::int64_t ticks = utc.ticks();
  std::int64_t seconds = ticks / k_ticks_per_second;
  // This makes the division round down: -1 tick gives second -1, not 0.
  if (ticks % k_ticks_per_second < 0) --seconds;
  return seconds - k_unix_epoch_seconds;
}

}  // namespace

localtime_t::localtime_t() : utc(timestamp_t::now()) { compute_offset(); }

localtime_t::localtime_t(const timestamp_t& at, const timegap_t& gap) : utc(at), offset(gap) {
  // An infinite gap asks for the offset to be computed from the system.
  if (offset.is_infinite()) compute_offset();
}

void localtime_t::compute_offset() { offset = timegap_t::from_ticks(offset_of_second(unix_second(utc))); }

localtime_t& localtime_t::operator+=(const timegap_t& gap) {
  utc += gap;
  compute_offset();
  return *this;
}

localtime_t& localtime_t::operator-=(const timegap_t& gap) {
  utc -= gap;
  compute_offset();
  return *this;
}

localtime_t localtime_t::operator+(const timegap_t& gap) const {
  localtime_t r(*this);
  r += gap;
  return r;
}

localtime_t localtime_t::operator-(const timegap_t& gap) const {
  localtime_t r(*this);
  r -= gap;
  return r;
}

// Both sides are local, so an offset change between them is part of the result.
timegap_t localtime_t::operator-(const localtime_t& other) const noexcept { return local() - other.local(); }

void localtime_t::date(timestamp_t::dateparts_t& parts, timegap_t::timeparts_t& time) const {
  const timestamp_t l = local();
  l.date(parts);
  l.value.time(time);
}

std::string localtime_t::toString() const {
  std::string out;
  local().value.toString(out);
  return out;
}

std::string localtime_t::toShortString() const {
  std::string out;
  local().value.toShortString(out);
  return out;
}

void localtime_t::rfc1123_timezone(std::string& out) const {
  const std::int64_t minutes = offset.get(1, 0);
  // The sign is flipped because the offset is UTC minus local: -120 minutes gives "+0200", and
  // zero gives "+0000".
  out.push_back(minutes > 0 ? '-' : '+');
  const std::uint64_t m = time_detail::magnitude(minutes);
  time_detail::put_digits(out, m / 60, 2);
  time_detail::put_digits(out, m % 60, 2);
}

void localtime_t::rfc1123_date(std::string& out) const {
  local().rfc1123_basic_date(out);
  out.push_back(' ');
  rfc1123_timezone(out);
}

timegap_t localtime_t::sleep() const {
  // An infinite moment means waiting without end.
  if (utc.is_infinite()) return timegap_t::infinite();
  const localtime_t now;
  // The time from now until this moment, measured between local times, so an offset change in
  // between shifts it.
  return local() - now.local();
}

}  // namespace runtime
