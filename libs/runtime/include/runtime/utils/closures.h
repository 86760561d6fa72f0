// Callables that reach an object only while it lives, and the copyable holder of a handler
// posted to an io_context.
//
//   runtime::closures::weak::closure<conn_t, void, const std::error_code&> on_read(self, &conn_t::read_done);
//   socket.async_wait(wait_read, on_read);  // does nothing once the connection is gone
//
// A closure keeps only a weak pointer: pending completions never keep their object alive.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace runtime {

namespace closures::weak {

template <class T, class R, class... Args>
class closure {
 public:
  using member_type = R (T::*)(Args...);

  // Unbound: calling it does nothing.
  closure() noexcept = default;
  closure(const std::shared_ptr<T>& target, member_type member) noexcept : target_(target), member_(member) {}

  // Calls the member while the target lives and gives its result; otherwise gives R's value
  // initialisation (false for bool) and does nothing.
  R operator()(Args... args) const {
    if (const std::shared_ptr<T> target = target_.lock()) return (target.get()->*member_)(std::forward<Args>(args)...);
    if constexpr (!std::is_void_v<R>) return R();
  }

 private:
  std::weak_ptr<T> target_;
  member_type member_ = nullptr;
};

}  // namespace closures::weak

// A handler for io_context posts: copies share one heap block that holds the function, so a
// handler is never copied however often asio moves or copies its wrapper; the last copy
// destroys the function.
class post_func {
 public:
  explicit post_func(std::function<void()>&& fn) : fn_(std::make_shared<std::function<void()>>(std::move(fn))) {}

  // Throws std::bad_function_call when the function is empty.
  void operator()() const { (*fn_)(); }

 private:
  std::shared_ptr<std::function<void()>> fn_;
};

}  // namespace runtime
