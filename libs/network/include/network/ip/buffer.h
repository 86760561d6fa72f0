// Datagram buffers: small objects over a shared, growable vector of bytes, one concrete type
// per use (network/udp/buffers.h), each type counting its constructions, destructions and the
// bytes it holds in statistics counters of its own.
//
// Buffers that share one vector see each other's changes; a buffer may be handed to other
// threads and held by any number of owners, and holds no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/stats/atomic.h"
#include "runtime/stats/monitoring.h"

namespace network::ip {

// A growable vector of bytes; made from a size it holds that many zero bytes.
using vbuffer = std::vector<unsigned char>;
using sh_vbuffer = std::shared_ptr<vbuffer>;

namespace detail {

// The root of every buffer that crosses the network interfaces.
class buffer_base {
 public:
  virtual ~buffer_base() = default;
  // Cuts the bytes to `size` or appends zero bytes up to it.
  virtual void resize(unsigned size) = 0;
  virtual unsigned size() const = 0;
  // The first byte (may be null when the buffer is empty).
  virtual unsigned char* data() = 0;

  // Whether statistics were on when this buffer was made; it counts only then, for its whole life.
  const bool stat_enabled;

 protected:
  buffer_base() noexcept : stat_enabled(runtime::monitoring::stat::enabled()) {}
  buffer_base(const buffer_base&) noexcept : buffer_base() {}
  buffer_base& operator=(const buffer_base&) = delete;
};

// A buffer over a shared vector.
class buffer : public buffer_base {
 public:
  unsigned size() const override { return static_cast<unsigned>(vector->size()); }
  unsigned char* data() override { return vector->data(); }

  sh_vbuffer vector;

 protected:
  explicit buffer(sh_vbuffer bytes) noexcept : vector(static_cast<sh_vbuffer&&>(bytes)) {}
  buffer(const buffer& other) noexcept : buffer_base(other), vector(other.vector) {}
};

// Carries the statistics group and the concrete type to the layer above.
template <class Stat, class T, class Base>
class sized_buffer : public Base {
 protected:
  using Base::Base;
};

}  // namespace detail

// Keeps the statistics of the concrete type T in the group Stat (three counters: ctors,
// dtors and size, the bytes held plus the buffer objects themselves; a vector shared by
// several buffers counts once for each).
template <class Stat, class T>
class buffer : public detail::sized_buffer<Stat, T, detail::buffer> {
  using base = detail::sized_buffer<Stat, T, detail::buffer>;

 public:
  ~buffer() override {
    if (!this->stat_enabled) return;
    ++Stat::dtors;
    Stat::size.add(0 - (this->vector->size() + sizeof(T)));
  }

  void resize(unsigned size) override {
    if (this->stat_enabled) Stat::size.add(0 - this->vector->size());
    this->vector->resize(size);
    if (this->stat_enabled) Stat::size.add(size);
  }

 protected:
  buffer() : buffer(std::make_shared<vbuffer>()) {}
  explicit buffer(unsigned size) : buffer(std::make_shared<vbuffer>(size)) {}
  // Shares the vector, or takes the handle over.
  explicit buffer(const sh_vbuffer& bytes) : base(bytes) { count_in(); }
  explicit buffer(sh_vbuffer&& bytes) : base(static_cast<sh_vbuffer&&>(bytes)) { count_in(); }
  // Shares the other buffer's vector; no byte is copied.
  buffer(const buffer& other) : base(other) { count_in(); }

 private:
  void count_in() noexcept {
    if (!this->stat_enabled) return;
    ++Stat::ctors;
    Stat::size.add(this->vector->size() + sizeof(T));
  }
};

// The buffer handle of every datagram interface.
using sh_buffer = std::shared_ptr<detail::buffer_base>;

}  // namespace network::ip
