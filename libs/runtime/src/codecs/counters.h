// The statistics counters of the codecs.
#pragma once

#include "codecs/support.h"

// Declares extern codecs::counter_t counters, one namespace runtime::<area>::stat::<op> per area
// and operation, each holding the listed names; the macro is expanded once per pair below and then
// undefined.
#define KST_CODEC_COUNTERS(area, op, ...) \
  namespace runtime::area::stat::op {     \
  extern codecs::counter_t __VA_ARGS__;   \
  }

KST_CODEC_COUNTERS(lzma, compress, size, size_out, time)
KST_CODEC_COUNTERS(lzma, expand, size, size_out, time)
KST_CODEC_COUNTERS(bsdiff, apply, calls, size, time)
KST_CODEC_COUNTERS(bsdiff, create, calls, size, time)
KST_CODEC_COUNTERS(zstream, deflate, size, size_out, time)
KST_CODEC_COUNTERS(zstream, inflate, size, size_out, time)
KST_CODEC_COUNTERS(brotli, compress, size, size_out, time)
KST_CODEC_COUNTERS(brotli, expand, size, size_out, time)

#undef KST_CODEC_COUNTERS
