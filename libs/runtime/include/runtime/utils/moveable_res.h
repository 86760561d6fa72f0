// A move-only owner of one handle-like value: it starts with the "none" value and, when it is
// released (destruction or reset), calls the deleter on a held value other than "none".
#pragma once

#include <utility>

namespace runtime::utils {

// T: the handle type; R: what the deleter returns (ignored); None: the empty value;
// D: the deleter's pointer type; Deleter: the deleter.
template <class T, class R, T None, class D, D Deleter>
class moveable_res_t {
 public:
  moveable_res_t() noexcept = default;
  explicit moveable_res_t(T value) noexcept : value_(value) {}
  moveable_res_t(moveable_res_t&& other) noexcept : value_(other.release()) {}
  moveable_res_t& operator=(moveable_res_t&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  moveable_res_t(const moveable_res_t&) = delete;
  moveable_res_t& operator=(const moveable_res_t&) = delete;
  ~moveable_res_t() { reset(); }

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != None; }
  // Hands the value over; the holder is left with "none".
  T release() noexcept { return std::exchange(value_, None); }
  // Releases the held value and takes `value`.
  void reset(T value = None) noexcept {
    const T old = std::exchange(value_, value);
    if (old != None && old != value) static_cast<void>(Deleter(old));
  }

  // Lends the holder to a call that writes a new value through a T*: when the proxy ends, the
  // value it received goes into the holder (the holder's old value released first).
  class out_param {
   public:
    explicit out_param(moveable_res_t& holder) noexcept : holder_(holder), value_(holder.get()) {}
    ~out_param() { holder_.reset(value_); }
    out_param(const out_param&) = delete;
    out_param& operator=(const out_param&) = delete;
    operator T*() noexcept { return &value_; }  // NOLINT: passed where the call wants a T*

   private:
    moveable_res_t& holder_;
    T value_;
  };

 private:
  T value_ = None;
};

}  // namespace runtime::utils
