// The receive buffer of the data sockets: one allocation holds the buffer object and the bytes
// of one read. It counts itself in network::stream::stat::input (the object and its bytes) and
// traces its life on "Buffer/Debug" under KSTCSD_STREAM_BUFFER_DEBUG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "network/ip/buffer.h"

namespace network::stream {

class input final : public ip::detail::buffer_base {
 public:
  // A buffer of `size` bytes; std::bad_alloc when there is no memory.
  static std::unique_ptr<input> create(unsigned size);
  // The size of the buffer object without its bytes.
  static unsigned object_size() noexcept { return sizeof(input); }

  ~input() override;
  // Shrinks the bytes to `size`; BUG_exception "input buffer cannot be resized" for a larger size.
  void resize(unsigned size) override;
  unsigned size() const override { return size_; }
  unsigned char* data() override { return reinterpret_cast<unsigned char*>(this + 1); }

  // The storage comes from create; a buffer is freed as it was allocated.
  static void operator delete(void* storage) noexcept;

 private:
  explicit input(unsigned size) noexcept;
  static void* operator new(std::size_t header, unsigned size);
  void trace(const char* label) noexcept;

  std::uint32_t size_;
};

}  // namespace network::stream
