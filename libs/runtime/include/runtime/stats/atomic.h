// Process-wide atomic counters: the statistics every library keeps and reads without locks.
//
// Counters are exported data objects named <namespace>::stat::<operation>::<counter>; they are
// zero when the library loads (constant initialisation, before any code runs) and wrap
// modulo 2^64.
#pragma once

#include <atomic>
#include <cstdint>

namespace runtime::atomic {

template <class T>
class basic_value_t {
 public:
  constexpr basic_value_t() noexcept = default;
  constexpr explicit basic_value_t(T initial) noexcept : value_(initial) {}
  basic_value_t(const basic_value_t&) = delete;
  basic_value_t& operator=(const basic_value_t&) = delete;

  // Adds `amount` and returns the value before the addition.
  T add(T amount, std::memory_order order = std::memory_order_seq_cst) noexcept {
    return value_.fetch_add(amount, order);
  }
  // Adds `amount` and returns the new value.
  T operator+=(T amount) noexcept { return add(amount) + amount; }
  // Adds one and returns the new value.
  T operator++() noexcept { return add(1) + 1; }
  T get() const noexcept { return value_.load(); }
  operator T() const noexcept { return get(); }  // NOLINT: a counter reads as its number

 private:
  alignas(sizeof(T)) std::atomic<T> value_{0};
};

using value64u_t = basic_value_t<std::uint64_t>;
using value32u_t = basic_value_t<std::uint32_t>;

static_assert(sizeof(value64u_t) == 8 && alignof(value64u_t) == 8);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace runtime::atomic
