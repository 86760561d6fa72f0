/*
 * Produces random 32-bit words and time-based UUID text, both drawing bytes from OpenSSL's
 * RAND_bytes. time_uuid keeps its last timestamp and clock sequence in statics guarded by a mutex,
 * so UUIDs from concurrent calls get distinct, increasing times.
 */
#include "gost/stand_ins.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "runtime/exceptions/kinds.h"
#include "runtime/text/format.h"

namespace runtime::security::gost::stand_in {

namespace {

void random_bytes(unsigned char* out, int count) {
  if (RAND_bytes(out, count) != 1) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "RAND_bytes");
}

}  // namespace

unsigned random_word() {
  unsigned char b[4];
  random_bytes(b, sizeof b);
  // Assembles the four bytes little-endian.
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned>(b[3]) << 24;
}

std::string time_uuid() {
  // 100-ns intervals since 1582-10-15, strictly increasing within the process.
  static std::mutex lock;
  static std::uint64_t last = 0;
  static unsigned clock_seq = random_word();
  std::uint64_t now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()) /
                          100 +
                      0x01B21DD213814000ull;
  unsigned seq;
  {
    std::lock_guard<std::mutex> guard(lock);
    // A call in the same tick, or after the clock moved back, takes last + 1, so times keep
    // increasing.
    if (now <= last) now = last + 1;
    last = now;
    // The clock sequence starts at a random value and increases by one per call; only its low 14
    // bits are kept, with 0x8000 setting the variant bits.
    seq = ++clock_seq;
  }
  unsigned char node[6];
  random_bytes(node, sizeof node);
  // The node is drawn anew for each call.
  node[0] |= 0x01;
  // Fields: low 32 bits of the time, the next 16 bits, then the top 12 bits with version nibble 1.
  return runtime::d_format("%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(now & 0xFFFFFFFFu),
                           static_cast<unsigned>((now >> 32) & 0xFFFF),
                           static_cast<unsigned>(((now >> 48) & 0x0FFF) | 0x1000), (seq & 0x3FFF) | 0x8000, node[0],
                           node[1], node[2], node[3], node[4], node[5]);
}

}  // namespace runtime::security::gost::stand_in
