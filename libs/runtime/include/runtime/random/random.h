// The process's one source of random numbers: OpenSSL's generator, to which every thread
// adds entropy of its own (its identifiers, the clock and 256 bytes of the system's random
// source) before its first draw.
//
// A draw that the generator cannot serve is an error: rand() and the one-byte cprng_rand()
// raise api_exception, never handing out bytes that were not produced; the buffer form of
// cprng_rand reports it by its result.
#pragma once

#include <cstdint>

#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"

namespace runtime::random {

// This thread has added its own entropy.
extern thread_local bool thread_seeded;

namespace stat {
extern atomic::value64u_t calls;          // draws
extern atomic::value64u_t time;           // their thread CPU time
extern atomic::value64u_t calls_entropy;  // seeding and clean-up calls
extern atomic::value64u_t time_entropy;   // their thread CPU time
}  // namespace stat

// The clocks at one moment, the entropy of seed_by_now: steady, system, and the thread and
// process CPU times, the last two mixed.
struct now_t {
  std::uint64_t steady;
  std::uint64_t system;
  std::uint64_t thread_cpu;
  std::uint64_t process_cpu;
};
static_assert(sizeof(now_t) == 32);

// One random byte.
unsigned char cprng_rand();
// Fills `count` bytes; false when the generator failed (the buffer is then not to be used).
bool cprng_rand(void* buffer, int count);
// Four random bytes as one number.
std::uint32_t rand();

// Adds bytes to the generator's entropy.
void seed(const void* bytes, unsigned length);
// Adds a fresh now_t record; with data, one buffer of the record followed by the data.
void seed_by_now();
void seed_by_now(const lstr_t& data);
// Whether the generator has enough entropy (true: it is seeded).
bool need_seed();
// Counts itself; called at the end of every runtime thread and when OpenSSL is shut down.
void cleanup();

// Adds the calling thread's own entropy now and marks it seeded.
void seed_this_thread();

}  // namespace runtime::random
