// zlib streams: a stream record with a traced memory account, a complete deflating or
// inflating stream, counted deflate/inflate calls, the check that turns a zlib result into an
// exception with a precise text, and the one-call inflation of a zlib-format buffer.
//
// Streams use the settings runtime::zlib::windows_size and memory_level and the trace
// switches runtime::zlib::DEBUG and MEMORY_DEBUG (runtime/init/tunables.h); the window size
// never exceeds 15, so every stream has the zlib container.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "runtime/stats/atomic.h"

#include "runtime/text/lstr.h"

namespace runtime {

// zlib's own stream record, so that zlib functions take the holder itself. Construction sets
// the traced allocator and clears the buffers; it initialises no deflater or inflater: the
// owner calls zlib's initialisation, and zlib's end function before destruction.
class z_base_stream_t : public ::z_stream {
 public:
  z_base_stream_t();
  ~z_base_stream_t();
  z_base_stream_t(const z_base_stream_t&) = delete;
  z_base_stream_t& operator=(const z_base_stream_t&) = delete;

  struct account_t;

 private:
  account_t* account_;
};

// A deflating (level 9) or inflating stream, initialised with the settings.
class z_stream_t : public z_base_stream_t {
 public:
  explicit z_stream_t(bool deflating);
  ~z_stream_t();

  // Returns for code 0 (Z_OK); any other code throws: zstream_error_exception,
  // compress_exception (system, memory and buffer errors) or BUG_exception (version). The
  // text names the operation and ends with " (message, position #N)", where N is
  // total - avail when that is not negative.
  static void check(int code, const char* operation, const char* message, uint32_t total, uint32_t avail);

  // zlib's calls, counted in the statistics.
  static int deflate(z_streamp stream, int flush);
  static int inflate(z_streamp stream, int flush);
  static int deflatePending(z_streamp stream, unsigned* pending, int* bits);

  // "<text> (zlib error code N)".
  static std::string error(int code);
  // The inflated content of a complete zlib-format buffer; a stream that is cut short or
  // damaged throws through check.
  static std::string unpack(const lstr_t& data);
  static const char* version();

  uint32_t total_input = 0;  // input handed to the stream: the base of positions in texts
  const bool deflating;
  const char* const operation;  // "deflate" or "inflate"
};

// Statistics, updated while statistics are switched on; times in 10-ns ticks of thread CPU.
namespace zstream::stat::deflate {
extern atomic::value64u_t size;
extern atomic::value64u_t size_out;
extern atomic::value64u_t time;
}  // namespace zstream::stat::deflate
namespace zstream::stat::inflate {
extern atomic::value64u_t size;
extern atomic::value64u_t size_out;
extern atomic::value64u_t time;
}  // namespace zstream::stat::inflate

}  // namespace runtime
