// Exclusive locks. Neither is recursive: a second xlock by the holder raises
// mutex_exception and leaves the lock held once; unlock by a thread that does not hold the
// lock raises too and changes nothing.
#pragma once

namespace runtime::syncers {

class condvar;
class rwlock;
struct mutex_record;

class mutex {
 public:
  mutex() : mutex(true) {}
  ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void xlock();
  bool try_xlock();
  void unlock();

  // The implementation in use (0, "std::mutex"); informational.
  static int type;
  static const char* type_name;

 private:
  // `counted` decides whether construction and destruction are counted.
  explicit mutex(bool counted);
  friend class condvar;
  friend class rwlock;

  mutex_record* record_;
  bool counted_;
};

// The same lock with counters of its own (detail::rmutex).
class rmutex {
 public:
  rmutex();
  ~rmutex();
  rmutex(const rmutex&) = delete;
  rmutex& operator=(const rmutex&) = delete;

  void xlock();
  bool try_xlock();
  void unlock();

 private:
  mutex_record* record_;
};

}  // namespace runtime::syncers
