/*
 * Collects a download in memory as a growing string. The transfer asks buf_get for room after the
 * committed end, fills it, and buf_free commits the bytes written; base is the offset set by
 * set_pos and written the count added on top. After each buf_free or complete the string ends at
 * base + written. unpack replaces the collected bytes with their decompressed form.
 */
#include "internet/http/writers.h"
#include "module/traces.h"
#include "runtime/codecs/zstream.h"
#include "runtime/time/timers.h"

namespace network {

http_string_writer_t::http_string_writer_t() { detail::writer_trace("StringWriter: Start %p", static_cast<void*>(this)); }

http_string_writer_t::~http_string_writer_t() { detail::writer_trace("StringWriter: Stop %p", static_cast<void*>(this)); }

void http_string_writer_t::restart_at(std::uint32_t position) {
  detail::writer_trace("StringWriter: Restart %p @ %lu", static_cast<void*>(this), static_cast<unsigned long>(position));
  // 0xFFFFFFFF asks to resume from the data already held, one byte before its end, e.g. 1000 held
  // bytes give restart 999; with nothing held it is 0.
  if (position == 0xFFFFFFFFu) restart = data.empty() ? 0 : static_cast<std::uint32_t>(data.size() - 1);
  else restart = position;
}

void http_string_writer_t::set_pos(std::uint32_t position) {
  detail::writer_trace("StringWriter: Set pos %p @ %lu", static_cast<void*>(this), static_cast<unsigned long>(position));
  base = position;
  // Truncates or zero-pads the string to position and starts the timing again.
  data.resize(position);
  start_time = last_time = runtime::timers::system();
}

runtime::lstr_t http_string_writer_t::buf_get(std::uint32_t size) {
  const std::size_t at = static_cast<std::size_t>(base + written);
  // Grows the string to hold size bytes past the committed end; the returned view is invalidated
  // by any later resize that reallocates.
  data.resize(at + size);
  return runtime::lstr_t(data.data() + at, size);
}

void http_string_writer_t::buf_free(const runtime::lstr_t& buffer) {
  detail::writer_trace("StringWriter: Write %p #%lu", static_cast<void*>(this), static_cast<unsigned long>(buffer.length));
  written += buffer.length;
  // Cuts off the unused part of the room handed out, e.g. 4096 bytes requested and 1500 written
  // leave base + written bytes.
  data.resize(static_cast<std::size_t>(base + written));
}

void http_string_writer_t::complete() {
  detail::writer_trace("StringWriter: Complete %p @ %lu", static_cast<void*>(this),
                       static_cast<unsigned long>(base + written));
  last_time = runtime::timers::system();
  data.resize(static_cast<std::size_t>(base + written));
}

void http_string_writer_t::unpack() {
  detail::writer_trace("StringWriter: Unpack %p", static_cast<void*>(this));
  data = runtime::z_stream_t::unpack(runtime::lstr_t(data));
}

}  // namespace network
