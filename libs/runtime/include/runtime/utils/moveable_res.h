// A move-only owner of one handle-like value and the function that releases it.
//
//   using sc_holder = runtime::utils::moveable_res_t<SC_HANDLE, BOOL, 0, BOOL (*)(SC_HANDLE),
//                                                    &CloseServiceHandle>;
//   sc_holder h(OpenServiceA(...));
//   SomeCall(..., h.out());        // the call writes a new value; the old one is released
//
// The none value is given as an integer and turned into the handle type, so that handle types
// whose "none" is not null (a kernel handle's all-ones value) can be held as well.
#pragma once

#include <cstdint>
#include <utility>

namespace runtime::utils {

template <class Handle, class Result, std::intptr_t None, class Deleter, Deleter Delete>
class moveable_res_t {
 public:
  static Handle none() noexcept { return (Handle)(None); }  // NOLINT: integer or pointer handles

  moveable_res_t() noexcept : value_(none()) {}
  explicit moveable_res_t(Handle value) noexcept : value_(value) {}
  moveable_res_t(moveable_res_t&& other) noexcept : value_(std::exchange(other.value_, none())) {}
  moveable_res_t& operator=(moveable_res_t&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, none());
    }
    return *this;
  }
  moveable_res_t(const moveable_res_t&) = delete;
  moveable_res_t& operator=(const moveable_res_t&) = delete;
  ~moveable_res_t() { reset(); }

  // Releases the held value (when it is not the none value) and holds the none value.
  void reset() noexcept {
    if (value_ != none()) {
      (void)Delete(value_);
      value_ = none();
    }
  }
  // Releases the held value and holds `value`.
  void reset(Handle value) noexcept {
    if (value != value_) reset();
    value_ = value;
  }
  // Gives the value up without releasing it.
  Handle release() noexcept { return std::exchange(value_, none()); }

  Handle get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != none(); }

  // A short-lived place for a call to write a new value into; when it ends the holder takes
  // that value, releasing its old one first when the two differ.
  class out_param {
   public:
    explicit out_param(moveable_res_t& owner) noexcept : owner_(owner), value_(none()) {}
    out_param(const out_param&) = delete;
    out_param& operator=(const out_param&) = delete;
    ~out_param() { owner_.reset(value_); }
    operator Handle*() noexcept { return &value_; }  // NOLINT: passed where a call wants Handle*

   private:
    moveable_res_t& owner_;
    Handle value_;
  };
  out_param out() noexcept { return out_param(*this); }

 private:
  Handle value_;
};

}  // namespace runtime::utils
