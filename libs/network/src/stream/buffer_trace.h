// The debug trace and the counting shared by the stream buffers. Trace lines are written only
// when KSTCSD_STREAM_BUFFER_DEBUG was set at load and "Buffer/Debug" admits class ERROR; they
// show the object's address, a byte count right-aligned in nine places and the readable name
// of the object's class.
#pragma once

#include <cstdint>
#include <typeinfo>

namespace network::stream::detail {

// The log code of buffer traces; 0 when they are off.
unsigned buffer_trace_code() noexcept;

// "Buffer <self>: <label> <bytes><unit> <class of type>".
void trace(const void* self, const char* label, std::uint64_t bytes, const std::type_info& type, char unit = 'b');
// "Buffer <self>: seek start <class of type>".
void trace_seek(const void* self, const std::type_info& type);

template <class Group>
void count_ctor(bool counted, std::uint64_t amount) noexcept {
  if (!counted) return;
  ++Group::ctors;
  Group::size.add(amount);
}

template <class Group>
void count_dtor(bool counted, std::uint64_t amount) noexcept {
  if (!counted) return;
  ++Group::dtors;
  Group::size.add(0 - amount);
}

}  // namespace network::stream::detail
