/*
 * Allocates the receive buffer and its bytes in one block. create passes the byte count to the
 * class operator new, which adds it to the object size, and data() points just past the object.
 * Making, resizing and ending each count and trace the object together with its bytes.
 */
#include "stream/input.h"

#include <new>
#include <string>
#include <typeinfo>

#include "network/setup/subsystems.h"
#include "network/stream/stat.h"
#include "runtime/exceptions/demangle.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/number.h"
#include "stream/buffer_trace.h"

namespace network::stream {

std::unique_ptr<input> input::create(unsigned size) { return std::unique_ptr<input>(new (size) input(size)); }

// `header` is sizeof(input), so for size 4096 the block is sizeof(input) + 4096 bytes.
void* input::operator new(std::size_t header, unsigned size) {
  const std::size_t block = header + size;
  void* storage = ::operator new(block);
  if (const unsigned code = detail::buffer_trace_code()) {
    std::string number;
    runtime::add_number_to_string(static_cast<unsigned long>(block), number);
    runtime::logging::log(code, "Buffer %p: allocate %s", storage, number.c_str());
  }
  return storage;
}

void input::operator delete(void* storage) noexcept {
  // The size is not known here, so the trace says "unknown".
  if (const unsigned code = detail::buffer_trace_code())
    runtime::logging::log(code, "Buffer %p: deallocate unknown", storage);
  ::operator delete(storage);
}

input::input(unsigned size) noexcept : size_(size) {
  impl::count_ctor<stat::input>(stat_enabled, sizeof(input) + size_);
  trace("ctor");
}

input::~input() {
  impl::count_dtor<stat::input>(stat_enabled, sizeof(input) + std::uint64_t{size_});
  trace("dtor");
}

void input::resize(unsigned size) {
  if (size > size_) exceptions_namespace::BUG_exception::raise("input buffer cannot be resized");
  // Shrinking from 4096 to 1000 adds 1000 − 4096, taken in 64 unsigned bits. The destructor then
  // counts off sizeof(input) + 1000, the size that is left.
  if (stat_enabled) stat::input::size.add(std::uint64_t{size} - size_);
  size_ = size;
  trace("resize");
}

void input::trace(const char* label) noexcept {
  const unsigned code = detail::buffer_trace_code();
  if (code == 0) return;
  std::string number;
  runtime::add_number_to_string(static_cast<unsigned long>(sizeof(input) + size_), number);
  const runtime::demangle_t name(typeid(*this));
  runtime::logging::log(code, "Buffer %p: %s %9sb data=%p %s", static_cast<void*>(this), label, number.c_str(),
                        static_cast<void*>(data()), name.name != nullptr ? name.name : "?");
}

}  // namespace network::stream
