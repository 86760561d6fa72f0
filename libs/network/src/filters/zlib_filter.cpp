/*
 * Compresses and decompresses request queues with zlib for the network filters. Each filter owns
 * one stream_t that holds a zlib stream for the filter's whole life, so compression state carries
 * over between transform calls. transform points the stream at each request in turn, and pump
 * drains the output into new 8192-byte blocks appended to the result. The deflate side flushes at
 * requests that carry a callback and on flush(). The inflate side throws incoming_filter_error on
 * a preset dictionary, on data after the stream end and on output past its limit.
 */
#include "network/filters/zlib_filter.h"

#include <zlib.h>

#include <string>
#include <utility>

#include "network/setup/switches.h"
#include "runtime/codecs/zstream.h"
#include "runtime/init/tunables.h"
#include "runtime/logging/log.h"
#include "runtime/logging/subsystem.h"
#include "runtime/utils/shared_char_array.h"

namespace network {

namespace {

// The size of each output block.
constexpr unsigned k_block = 8192;

// A trace of the zlib filters under KSTCSD_ZFILTER_DEBUG, at class ERROR of "ZLib".
void trace(const char* format, unsigned value) {
  if (!debug::ZFILTER) return;
  if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_ZLib, runtime::logging::msgclass::ERROR))
    runtime::logging::log(code, format, value);
}

void trace(const char* text) {
  if (!debug::ZFILTER) return;
  if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_ZLib, runtime::logging::msgclass::ERROR))
    runtime::logging::log(code, "%s", text);
}

// zlib's next_in is non-const, hence the cast. zlib reads the request's own buffer, so that buffer
// must stay alive until pump returns.
void set_input(z_stream& z, const request_queue::request& r) {
  const asio::const_buffer bytes = r.const_buffer();
  z.next_in = static_cast<Bytef*>(const_cast<void*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
}

}  // namespace

// One zlib stream and what the pump needs of it.
struct zlib_deflate_filter::stream_t {
  explicit stream_t(int level) {
    runtime::z_stream_t::check(
        deflateInit2(&z, level, Z_DEFLATED, runtime::zlib::windows_size, runtime::zlib::memory_level, Z_DEFAULT_STRATEGY),
        "deflateInit2", z.msg, 0, 0);
  }
  ~stream_t() { deflateEnd(&z); }

  // Deflates the input set with `flush` into new blocks until zlib leaves room in one.
  request_queue pump(int flush) {
    request_queue out;
    for (;;) {
      runtime::shared_char_array block(new char[k_block]);
      z.next_out = reinterpret_cast<Bytef*>(block.get());
      z.avail_out = k_block;
      const int code = runtime::z_stream_t::deflate(&z, flush);
      const unsigned produced = k_block - z.avail_out;
      trace("Deflate out %u bytes", produced);
      // Z_BUF_ERROR: nothing to do, as after a flush with no input since.
      if (code != Z_BUF_ERROR) runtime::z_stream_t::check(code, "deflate", z.msg, static_cast<uint32_t>(z.total_in), 0);
      if (produced != 0) out.push_back(request_queue::request::create_sptr(std::move(block), produced, {}));
      // A block left partly empty means zlib had no more output, while a full block may hide more,
      // so another block follows. For example, 20000 bytes of output arrive as 8192, 8192 and
      // 3616.
      if (z.avail_out != 0) return out;
    }
  }

  runtime::z_base_stream_t z;
};

zlib_deflate_filter::zlib_deflate_filter(int level) : stream_(std::make_unique<stream_t>(level)) {}
zlib_deflate_filter::~zlib_deflate_filter() = default;

request_queue zlib_deflate_filter::transform(request_queue& in) {
  request_queue out;
  for (request_queue::request* r = in.front(); r != nullptr; r = r->next()) {
    set_input(stream_->z, *r);
    const unsigned size = stream_->z.avail_in;
    if (r->has_callback()) {
      // A message boundary: the peer decodes everything up to here as soon as it arrives.
      trace("Deflate transform %u bytes and flush", size);
      request_queue piece = stream_->pump(Z_SYNC_FLUSH);
      // Walks to the last block of the flushed output, so the callback moves onto the block that
      // completes the message.
      request_queue::request* last = piece.front();
      while (last->next() != nullptr) last = last->next();
      last->take_callback(*r);
      out.push_back(std::move(piece));
    } else {
      trace("Deflate transform %u bytes and no flush", size);
      // Without a flush, zlib may keep the input buffered and return no blocks.
      out.push_back(stream_->pump(Z_NO_FLUSH));
    }
  }
  return out;
}

request_queue zlib_deflate_filter::flush() {
  trace("Deflate flush");
  // With no input set, only what zlib still holds is flushed out.
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  return stream_->pump(Z_SYNC_FLUSH);
}

struct zlib_inflate_filter::stream_t {
  explicit stream_t(std::size_t output_limit) : limit(output_limit) {
    runtime::z_stream_t::check(inflateInit2(&z, runtime::zlib::windows_size), "inflateInit2", z.msg, 0, 0);
  }
  ~stream_t() { inflateEnd(&z); }

  [[noreturn]] void refuse(const std::string& why) {
    throw incoming_filter_error("unable to inflate received data because of " + why);
  }

  // Inflates the input set into new blocks until it is used up or the stream ends; `produced`
  // counts the output of one transform against the limit.
  void pump(request_queue& out, std::size_t& produced) {
    for (;;) {
      runtime::shared_char_array block(new char[k_block]);
      z.next_out = reinterpret_cast<Bytef*>(block.get());
      z.avail_out = k_block;
      const int code = runtime::z_stream_t::inflate(&z, Z_NO_FLUSH);
      const unsigned length = k_block - z.avail_out;
      trace("Inflate out %u bytes", length);
      switch (code) {
        case Z_OK:
        case Z_BUF_ERROR:  // no input left
          break;
        case Z_STREAM_END:
          ended = true;
          break;
        case Z_NEED_DICT:
          refuse("the stream asks for a preset dictionary");
        default:
          refuse(z.msg != nullptr ? std::string(z.msg) : runtime::z_stream_t::error(code));
      }
      // The limit applies to the sum over one transform call and is checked before the block is
      // kept: with a limit of 10000, the second full block (16384 in all) is refused.
      produced += length;
      if (produced > limit) refuse("more than " + std::to_string(limit) + " bytes of output");
      if (length != 0) out.push_back(request_queue::request::create_sptr(std::move(block), length, {}));
      // Input still left once the stream has ended is refused at once.
      if (ended && z.avail_in != 0) refuse("data after the end of the stream");
      // Returns at the end of the stream, or when the block was not filled, which shows that zlib
      // ran out of input.
      if (ended || z.avail_out != 0) return;
    }
  }

  runtime::z_base_stream_t z;
  const std::size_t limit;
  // Once set, it stays set, so any later non-empty input is refused.
  bool ended = false;
};

zlib_inflate_filter::zlib_inflate_filter(std::size_t output_limit)
    : stream_(std::make_unique<stream_t>(output_limit)) {}
zlib_inflate_filter::~zlib_inflate_filter() = default;

request_queue zlib_inflate_filter::transform(request_queue& in) {
  request_queue out;
  // Reset on each call, so the output limit counts per transform, not per stream.
  std::size_t produced = 0;
  for (request_queue::request* r = in.front(); r != nullptr; r = r->next()) {
    set_input(stream_->z, *r);
    trace("Inflate transform %u bytes and no flush", stream_->z.avail_in);
    // Empty requests are skipped before the end check, so they are accepted even after the stream
    // has ended.
    if (stream_->z.avail_in == 0) continue;
    if (stream_->ended) stream_->refuse("data after the end of the stream");
    stream_->pump(out, produced);
  }
  return out;
}

}  // namespace network
