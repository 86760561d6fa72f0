// The debug trace and the counting shared by the stream buffers. Trace lines are written only
// when KSTCSD_STREAM_BUFFER_DEBUG was set at load and "Buffer/Debug" admits class ERROR; they
// show the object's address, a byte count right-aligned in nine places and the readable name
// of the object's class.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "core/stat_count.h"

namespace network::stream::detail {

// The log code of buffer traces; 0 when they are off.
unsigned buffer_trace_code() noexcept;

// "Buffer <self>: <label> <bytes><unit> <class of type>".
void trace(const void* self, const char* label, std::uint64_t bytes, const std::type_info& type, char unit = 'b');
// "Buffer <self>: seek start <class of type>".
void trace_seek(const void* self, const std::type_info& type);

// Counts a buffer made (or ended) in its group and writes its "ctor" (or "dtor") line.
template <class Group, class Buffer>
void made(const Buffer* self, bool counted, std::uint64_t amount, const char* label = "ctor") {
  impl::count_ctor<Group>(counted, amount);
  trace(self, label, amount, typeid(*self));
}

template <class Group, class Buffer>
void ended(const Buffer* self, bool counted, std::uint64_t amount, const char* label = "dtor") {
  impl::count_dtor<Group>(counted, amount);
  trace(self, label, amount, typeid(*self));
}

}  // namespace network::stream::detail
