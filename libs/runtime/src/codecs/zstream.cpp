/*
 * Wraps zlib compression and decompression streams so that zlib's memory goes through a per-stream
 * account, bytes and time are counted, and zlib return codes become runtime exceptions.
 * z_base_stream_t installs the allocator hooks, with the account as opaque, before z_stream_t's
 * constructor initializes zlib, so zlib's allocations go through traced_alloc and the account is
 * reported when the base is destroyed. z_stream_t fixes its direction at construction and ends the
 * matching zlib stream on destruction. Its deflate and inflate pass through counted, which adds
 * consumed input and produced output to that direction's statistics. unpack inflates a whole
 * buffer in rounds of one reused output area.
 */
#include "runtime/codecs/zstream.h"

#include <memory>

#include "codecs/support.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/init/tunables.h"

namespace runtime {

namespace zstream::stat::deflate {
// Running totals for deflate calls, fed only by counted: input bytes consumed, output bytes
// produced, and time.
atomic::value64u_t size, size_out, time;
}  // namespace zstream::stat::deflate
namespace zstream::stat::inflate {
// The same totals for inflate calls.
atomic::value64u_t size, size_out, time;
}  // namespace zstream::stat::inflate

// The memory account handed to zlib as opaque; z_alloc and z_free cast it back.
struct z_base_stream_t::account_t : codecs::memory_account {};

namespace {

// The multiplication is done in size_t, so items * size cannot wrap around in zlib's 32-bit uInt.
voidpf z_alloc(voidpf opaque, uInt items, uInt size) {
  return codecs::traced_alloc(static_cast<z_base_stream_t::account_t*>(opaque), zlib::MEMORY_DEBUG,
                              static_cast<size_t>(items) * size, logging::SS_ZLib);
}

void z_free(voidpf opaque, voidpf address) {
  codecs::traced_free(static_cast<z_base_stream_t::account_t*>(opaque), zlib::MEMORY_DEBUG, address,
                      logging::SS_ZLib);
}

// Values up to 15 are passed as they are, and 16 or more become 15, because zlib reads windowBits
// above 15 as gzip or header detection rather than the zlib format.
int window_bits() { return zlib::windows_size < 16 ? zlib::windows_size : 15; }
// zlib's memLevel goes up to 9, so any larger tunable is capped at 9.
int memory_level() { return zlib::memory_level < 10 ? zlib::memory_level : 9; }

// The counted call of deflate or inflate.
int counted(int (*fn)(z_streamp, int), z_streamp s, int flush, codecs::counter_t& in, codecs::counter_t& out,
            codecs::counter_t& time) {
  // Times the call into `time`; the byte counters below are touched only when this scope reports
  // itself active.
  codecs::stat_scope scope(&time);
  // The avail counters are snapshotted before the call, because zlib only decrements them; for
  // example, avail_in going from 100 to 30 adds 70 to `in`.
  const uInt avail_in = s->avail_in;
  const uInt avail_out = s->avail_out;
  const int rc = fn(s, flush);
  if (scope.active()) {
    in += avail_in - s->avail_in;
    out += avail_out - s->avail_out;
  }
  return rc;
}

// Logs the stream pointers and counters around one inflate call in unpack, with `tail` as a label
// when given and the return code otherwise. It does nothing unless zlib::DEBUG is set and the
// error class is logged.
void trace_unpack(const z_stream_t& s, const char* tail, int rc) {
  if (!zlib::DEBUG) return;
  if (const unsigned code = logging::is_logged(logging::SS_ZLib, logging::msgclass::ERROR)) {
    const std::string in = codecs::pointer_text(s.next_in);
    const std::string out = codecs::pointer_text(s.next_out);
    if (tail != nullptr)
      logging::log(0, code, "z_stream_t::unpack: next_in=%s avail_in=%011u next_out=%s avail_out=%011u %s",
                   in.c_str(), s.avail_in, out.c_str(), s.avail_out, tail);
    else
      logging::log(0, code, "z_stream_t::unpack: next_in=%s avail_in=%011u next_out=%s avail_out=%011u RC=%d",
                   in.c_str(), s.avail_in, out.c_str(), s.avail_out, rc);
  }
}

}  // namespace

// Value-initializing ::z_stream zeroes every zlib field, including next_in and the hooks, before
// the allocator and the account are installed.
z_base_stream_t::z_base_stream_t() : ::z_stream{}, account_(new account_t) {
  zalloc = z_alloc;
  zfree = z_free;
  opaque = account_;
}

// Base destructors run after ~z_stream_t, so deflateEnd or inflateEnd has already returned zlib's
// blocks through z_free before the account is reported and deleted.
z_base_stream_t::~z_base_stream_t() {
  codecs::traced_report(account_, zlib::MEMORY_DEBUG, logging::SS_ZLib);
  delete account_;
}

// Deflate uses level 9, the deflate method and the default strategy. On failure, check raises, so
// a z_stream_t that is constructed is always initialized.
z_stream_t::z_stream_t(bool deflate_) : deflating(deflate_), operation(deflate_ ? "deflate" : "inflate") {
  const int rc = deflating ? deflateInit2_(this, 9, Z_DEFLATED, window_bits(), memory_level(), Z_DEFAULT_STRATEGY,
                                           ZLIB_VERSION, static_cast<int>(sizeof(::z_stream)))
                           : inflateInit2_(this, window_bits(), ZLIB_VERSION, static_cast<int>(sizeof(::z_stream)));
  check(rc, operation, msg, total_input, avail_in);
}

z_stream_t::~z_stream_t() {
  if (deflating)
    deflateEnd(this);
  else
    inflateEnd(this);
}

// Every code other than Z_OK reaches a raise. The detail suffix shows zlib's message and the byte
// position reached. For example, total 1000 and avail 250 with message "bad" give " (bad, position
// #750)", and with no message " (position #750)".
void z_stream_t::check(int code, const char* operation, const char* message, uint32_t total, uint32_t avail) {
  if (code == Z_OK) return;
  if (zlib::DEBUG)
    if (const unsigned log = logging::is_logged(logging::SS_ZLib, logging::msgclass::DEBUG3))
      logging::log(0, log, "Compressor: Generate exception");

  std::string detail;
  const char* separator = " (";
  if (message != nullptr) {
    detail += " (";
    detail += message;
    separator = ", ";
  }
  // A difference that is negative when read as int32_t, as when avail exceeds total, leaves the
  // position out.
  const int32_t position = static_cast<int32_t>(total - avail);
  if (position >= 0) {
    detail += separator;
    detail += "position #";
    detail += std::to_string(position);
  }
  // The closing parenthesis is added only if a message or a position opened the group.
  if (!detail.empty()) detail += ')';
  const char* d = detail.c_str();

  using namespace exceptions_namespace;
  switch (code) {
    case Z_STREAM_END:
      zstream_error_exception::raise("%s stream end%s", operation, d);
    case Z_NEED_DICT:
      zstream_error_exception::raise("%s stream needs dictionary%s", operation, d);
    case Z_ERRNO: {
      // The saver is created before the error text is fetched, so the error that caused the
      // failure is the one reported.
      error_saver_t saver;
      compress_exception::raise("%s filesystem error%s, %s", operation, d, get_last_error(saver).c_str());
    }
    case Z_STREAM_ERROR:
      zstream_error_exception::raise("%s stream state is inconsistent%s", operation, d);
    case Z_DATA_ERROR:
      zstream_error_exception::raise("%s data stream error%s", operation, d);
    case Z_MEM_ERROR:
      compress_exception::raise("no enough memory for %s init%s", operation, d);
    case Z_BUF_ERROR:
      compress_exception::raise("no %s progress is possible%s", operation, d);
    case Z_VERSION_ERROR:
      BUG_exception::raise("%s invalid library version%s", operation, d);
    default:
      zstream_error_exception::raise("unknown %s init return code %d%s", operation, code, d);
  }
}

int z_stream_t::deflate(z_streamp stream, int flush) {
  using namespace zstream::stat::deflate;
  // Counts into the deflate totals; inflate below counts into its own.
  return counted(::deflate, stream, flush, size, size_out, time);
}

int z_stream_t::inflate(z_streamp stream, int flush) {
  using namespace zstream::stat::inflate;
  return counted(::inflate, stream, flush, size, size_out, time);
}

// Passes straight through to zlib, without counting or timing.
int z_stream_t::deflatePending(z_streamp stream, unsigned* pending, int* bits) {
  return ::deflatePending(stream, pending, bits);
}

// Returns text for a code without raising. For example, Z_DATA_ERROR (-3) gives "Corrupted data
// stream (zlib error code -3)", and any code not listed gives "unknown error".
std::string z_stream_t::error(int code) {
  std::string text;
  switch (code) {
    case Z_OK: text = "No error"; break;
    case Z_STREAM_END: text = "Data stream end"; break;
    case Z_NEED_DICT: text = "Need dictionary"; break;
    case Z_ERRNO: {
      error_saver_t saver;
      text = "System error (" + get_last_error(saver) + ")";
      break;
    }
    case Z_STREAM_ERROR: text = "Inconsistent data stream state"; break;
    case Z_DATA_ERROR: text = "Corrupted data stream"; break;
    case Z_MEM_ERROR: text = "No enough memory"; break;
    case Z_BUF_ERROR: text = "No buffer to do any output"; break;
    case Z_VERSION_ERROR: text = "Invalid library version"; break;
    default: text = "unknown error"; break;
  }
  return text + " (zlib error code " + std::to_string(code) + ")";
}

// Inflates a complete zlib stream held in memory into a string. Empty input returns an empty
// string without creating a stream.
std::string z_stream_t::unpack(const lstr_t& data) {
  std::string result;
  if (data.length == 0) return result;

  // One 128 KiB output area is refilled each round, and its output is appended to the result
  // before the next round.
  constexpr uInt area_size = 131072;
  z_stream_t s(false);
  const std::unique_ptr<Bytef[]> area(new Bytef[area_size]);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data));
  s.avail_in = data.length;
  // total_input holds the whole input length, so check's total - avail_in gives the number of
  // bytes consumed when it reports a position.
  s.total_input = data.length;
  for (;;) {
    s.next_out = area.get();
    s.avail_out = area_size;
    trace_unpack(s, "IN", 0);
    // Z_FINISH is used because all of the input is present at once; zlib returns Z_STREAM_END once
    // the stream is complete.
    const int rc = inflate(&s, Z_FINISH);
    trace_unpack(s, nullptr, rc);
    const uInt produced = area_size - s.avail_out;
    if (produced != 0) {
      if (zlib::DEBUG)
        if (const unsigned code = logging::is_logged(logging::SS_ZLib, logging::msgclass::ERROR))
          logging::log(0, code, "z_stream_t::unpack: write %u bytes", produced);
      result.append(reinterpret_cast<const char*>(area.get()), produced);
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // A full output area asks for another round; room left with the input used up means
    // that the buffer ends before the compressed stream does.
    if (rc == Z_BUF_ERROR && s.avail_out == 0) continue;
    if (rc == Z_BUF_ERROR && s.avail_in == 0)
      check(Z_DATA_ERROR, s.operation, "unexpected end of stream", s.total_input, s.avail_in);
    // Z_BUF_ERROR with both input and output room left, and every other code, is raised here with
    // zlib's own message.
    check(rc, s.operation, s.msg, s.total_input, s.avail_in);
  }
  return result;
}

// The version string of the zlib library that is linked in, which can differ from the ZLIB_VERSION
// header passed at init.
const char* z_stream_t::version() { return zlibVersion(); }

}  // namespace runtime
