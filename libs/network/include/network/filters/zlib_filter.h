// zlib stream filters: a deflating outgoing filter and an inflating incoming filter, each one
// zlib stream (window runtime::zlib::windows_size, 15 by default: a zlib container with its
// Adler-32 check) from construction to destruction. Output comes in requests of at most
// 8192 bytes.
//
// The deflate filter ends with a sync flush (00 00 FF FF) every request that carries a
// completion callback, and moves the callback onto the last output request; its flush ends
// everything given so far the same way. Traces under KSTCSD_ZFILTER_DEBUG.
#pragma once

#include <cstddef>
#include <memory>

#include "network/filters/stream_filter.h"

namespace network {

class zlib_deflate_filter final : public outcoming_filter {
 public:
  // Raises compress_exception when zlib cannot start the stream (level out of range, memory).
  explicit zlib_deflate_filter(int level = 8);
  ~zlib_deflate_filter() override;
  zlib_deflate_filter(const zlib_deflate_filter&) = delete;
  zlib_deflate_filter& operator=(const zlib_deflate_filter&) = delete;

  // Raise the runtime's zlib errors (zstream_error_exception, compress_exception).
  request_queue transform(request_queue& in) override;
  request_queue flush() override;
  const char* name() const override { return "ZLIB deflation filter"; }

 private:
  struct stream_t;
  std::unique_ptr<stream_t> stream_;
};

class zlib_inflate_filter final : public incoming_filter {
 public:
  // The most one transform may produce by default: more is taken for a decompression bomb.
  static constexpr std::size_t default_output_limit = std::size_t{64} << 20;

  explicit zlib_inflate_filter(std::size_t output_limit = default_output_limit);
  ~zlib_inflate_filter() override;
  zlib_inflate_filter(const zlib_inflate_filter&) = delete;
  zlib_inflate_filter& operator=(const zlib_inflate_filter&) = delete;

  // Raises incoming_filter_error for a damaged stream, a stream that asks for a preset
  // dictionary, bytes after the end of the stream, and output beyond the limit.
  request_queue transform(request_queue& in) override;
  const char* name() const override { return "ZLIB inflation filter"; }

 private:
  struct stream_t;
  std::unique_ptr<stream_t> stream_;
};

}  // namespace network
