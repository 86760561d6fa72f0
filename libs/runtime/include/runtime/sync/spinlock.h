// Spin lock for short sections that never block. Every spinlock of the process goes through
// the same five operations, chosen once while the library loads: spinning (with an owner
// check in debug mode) on machines with more than one processor, or a mutex in place when
// spinning is disabled.
#pragma once

namespace runtime::syncers {

class spinlock {
 public:
  using storage_fn = void (*)(char*);
  using try_fn = bool (*)(char*);

  spinlock() { fctor(storage_); }
  ~spinlock() { fdtor(storage_); }
  spinlock(const spinlock&) = delete;
  spinlock& operator=(const spinlock&) = delete;

  void lock() { flock(storage_); }
  bool try_lock() { return ftrylock(storage_); }
  void unlock() { funlock(storage_); }

  static storage_fn fctor;
  static storage_fn fdtor;
  static storage_fn flock;
  static try_fn ftrylock;
  static storage_fn funlock;

 private:
  alignas(8) char storage_[8];
};

static_assert(sizeof(spinlock) == 8);

}  // namespace runtime::syncers
