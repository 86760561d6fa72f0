// Brotli compression and expansion of whole strings or of caller-driven streams, with an
// account of the memory brotli uses (traced when runtime::brotli::MEMORY_DEBUG of
// runtime/init/tunables.h was set as the object was made). Instances are made on first use
// and live on until restarted or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/stats/atomic.h"

namespace runtime {

class brotli_t {
 public:
  // The streaming operation: flush, finish, or (any other value) process.
  enum mode_t { flush = 0, finish = 1, process = 2 };

  explicit brotli_t(int quality = 9, bool text = false);
  ~brotli_t();
  brotli_t(const brotli_t&) = delete;
  brotli_t& operator=(const brotli_t&) = delete;

  // Whole compression; false (and an empty output) on failure.
  bool compress(const std::string& in, std::string& out);
  // One step of a stream over the caller's pointers; false on failure.
  bool compress(mode_t op, size_t* avail_in, const uint8_t** next_in, size_t* avail_out, uint8_t** next_out);
  // The encoder finished its stream and has no output left; false without an encoder.
  bool compress_finished() const;
  // Drops the encoder; the next call starts a new stream.
  void compress_restart();

  // Whole expansion into exactly `expected` bytes; false unless exactly that many came out.
  bool expand(const std::string& in, uint32_t expected, std::string& out);
  // One step of a stream; false only for a decoding error (see expand_error_code).
  bool expand(size_t* avail_in, const uint8_t** next_in, size_t* avail_out, uint8_t** next_out);
  int expand_error_code() const;
  static const char* expand_error_text(int code);
  void expand_restart();

  // Sets the encoder's size hint (at most 4294967295).
  void size_hint(uint64_t size);
  static unsigned version();

  struct state_t;

 private:
  state_t* state_;
};

// Statistics, updated while statistics are switched on; times in 10-ns ticks of thread CPU.
namespace brotli::stat::compress {
extern atomic::value64u_t size;
extern atomic::value64u_t size_out;
extern atomic::value64u_t time;
}  // namespace brotli::stat::compress
namespace brotli::stat::expand {
extern atomic::value64u_t size;
extern atomic::value64u_t size_out;
extern atomic::value64u_t time;
}  // namespace brotli::stat::expand

}  // namespace runtime
