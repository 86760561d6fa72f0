#include "faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kst_testing::faults {
namespace {

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A fault that strikes the calls naming one text (a directory, an entry, a path); a path's
// trailing slashes do not count when `paths`.
class named_fault_t {
 public:
  constexpr explicit named_fault_t(bool paths) : paths_(paths) {}
  void set(std::string text) {
    const std::lock_guard<std::mutex> guard(lock_);
    text_ = paths_ ? without_trailing_slashes(std::move(text)) : std::move(text);
    on_ = !text_.empty();
  }
  bool strikes(const char* text) {
    if (!on_.load() || text == nullptr) return false;
    const std::lock_guard<std::mutex> guard(lock_);
    return names(text);
  }

 protected:
  // Lock held. A text set with a trailing '*' names every text that begins with the rest.
  bool names(const char* text) const {
    const std::string given = paths_ ? without_trailing_slashes(text) : std::string(text);
    if (!text_.empty() && text_.back() == '*') return given.compare(0, text_.size() - 1, text_, 0, text_.size() - 1) == 0;
    return text_ == given;
  }

  const bool paths_;
  std::mutex lock_;
  std::string text_;
  std::atomic<bool> on_{false};
};

// A fault that strikes some of the calls naming a path, with an error of the test's choice: the
// `from`-th of them (the first is 1) and the `times` - 1 after it, or all from there when
// `times` is 0.
class counted_fault_t : public named_fault_t {
 public:
  constexpr counted_fault_t() : named_fault_t(true) {}
  void set(const std::string& path, int error, unsigned from, unsigned times) {
    named_fault_t::set(path);
    const std::lock_guard<std::mutex> guard(lock_);
    error_ = error;
    from_ = from;
    times_ = times;
    calls_ = 0;
  }
  // The error of a call that fails, else 0.
  int strikes(const char* path) {
    if (!on_.load() || path == nullptr) return 0;
    const std::lock_guard<std::mutex> guard(lock_);
    if (!names(path)) return 0;
    const unsigned long call = ++calls_;
    if (call < from_ || (times_ != 0 && call >= from_ + times_)) return 0;
    return error_;
  }

 private:
  int error_ = 0;
  unsigned long from_ = 1;
  unsigned long times_ = 0;
  unsigned long calls_ = 0;
};

// Writes into one file that stop succeeding after a number of bytes, each failing write slow;
// without an error they all succeed, each one past the bytes slow. The fault follows the file's
// descriptor: every opening of the file takes it over, or only the first one when it stays on
// that descriptor for good.
class write_fault_t : public named_fault_t {
 public:
  constexpr write_fault_t() : named_fault_t(true) {}
  void set(const std::string& path, unsigned long bytes, int error, unsigned delay_ms, bool first_opening_only) {
    named_fault_t::set(path);
    const std::lock_guard<std::mutex> guard(lock_);
    limit_ = bytes;
    error_ = error;
    delay_ms_ = delay_ms;
    first_opening_only_ = first_opening_only;
    opened_ = false;
    written_ = 0;
    descriptor_ = -1;
  }
  void opened(const char* path, int descriptor) {
    if (descriptor < 0 || !named_fault_t::strikes(path)) return;
    const std::lock_guard<std::mutex> guard(lock_);
    if (first_opening_only_ && opened_) return;
    opened_ = true;
    descriptor_ = descriptor;
    written_ = 0;
  }
  void duplicated(int descriptor, int copy) {
    if (copy < 0 || descriptor_.load() != descriptor || descriptor < 0) return;
    const std::lock_guard<std::mutex> guard(lock_);
    if (descriptor_ == descriptor) descriptor_ = copy;
  }
  void closed(int descriptor) {
    if (descriptor_.load() != descriptor || descriptor < 0) return;
    const std::lock_guard<std::mutex> guard(lock_);
    if (descriptor_ == descriptor) descriptor_ = -1;
  }
  // How much of `length` may be written into `descriptor`; 0 with `error` set when the write
  // fails (after its pause).
  std::size_t room(int descriptor, std::size_t length, int& error) {
    error = 0;
    if (!on_.load() || descriptor_.load() != descriptor || descriptor < 0) return length;
    unsigned delay = 0;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (descriptor_ != descriptor) return length;
      // A disk fills up part-way through a write; a handle goes stale between two.
      if (written_ < limit_) return length < limit_ - written_ || first_opening_only_ ? length : limit_ - written_;
      error = error_;
      delay = delay_ms_;
    }
    if (delay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return error != 0 ? 0 : length;
  }
  void wrote(int descriptor, long count) {
    if (count <= 0 || descriptor_.load() != descriptor) return;
    const std::lock_guard<std::mutex> guard(lock_);
    if (descriptor_ == descriptor) written_ += static_cast<unsigned long>(count);
  }

 private:
  unsigned long limit_ = 0;
  unsigned long written_ = 0;
  int error_ = 0;
  unsigned delay_ms_ = 0;
  bool first_opening_only_ = false;
  bool opened_ = false;  // since the fault was set
  std::atomic<int> descriptor_{-1};
};

// Looks at one file that fail now and then, as on a network file system whose attribute calls
// fail or time out: every `every`-th look at the path by its name (stat, access) or at a
// descriptor open on it (fstat) fails with `error`, none when `every` is 0. The descriptors the
// path's openings gave are followed through their duplicates until they are closed; setting the
// fault again for the same path keeps them.
class look_fault_t : public named_fault_t {
 public:
  constexpr look_fault_t() : named_fault_t(true) {}
  void set(const std::string& path, int error, unsigned every) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (without_trailing_slashes(path) != text_) count_ = 0;
    text_ = without_trailing_slashes(path);
    error_ = error;
    every_ = every;
    looks_ = 0;
    on_ = !text_.empty();
  }
  void opened(const char* path, int descriptor) {
    if (descriptor >= 0 && named_fault_t::strikes(path)) follow(descriptor);
  }
  void duplicated(int descriptor, int copy) {
    if (copy >= 0 && followed(descriptor)) follow(copy);
  }
  void closed(int descriptor) {
    if (!on_.load()) return;
    const std::lock_guard<std::mutex> guard(lock_);
    int* const end = descriptors_ + count_;
    int* const at = std::find(descriptors_, end, descriptor);
    if (at != end) *at = descriptors_[--count_];
  }
  // The error of a look that fails, else 0.
  int strikes_name(const char* path) { return named_fault_t::strikes(path) ? count_look() : 0; }
  int strikes_descriptor(int descriptor) { return followed(descriptor) ? count_look() : 0; }

 private:
  bool followed(int descriptor) {
    if (!on_.load() || descriptor < 0) return false;
    const std::lock_guard<std::mutex> guard(lock_);
    return std::find(descriptors_, descriptors_ + count_, descriptor) != descriptors_ + count_;
  }
  void follow(int descriptor) {
    const std::lock_guard<std::mutex> guard(lock_);
    const bool known = std::find(descriptors_, descriptors_ + count_, descriptor) != descriptors_ + count_;
    if (!known && count_ < std::size(descriptors_)) descriptors_[count_++] = descriptor;
  }
  int count_look() {
    const std::lock_guard<std::mutex> guard(lock_);
    return every_ != 0 && ++looks_ % every_ == 0 ? error_ : 0;
  }

  int error_ = 0;
  unsigned long every_ = 1;
  unsigned long looks_ = 0;
  int descriptors_[64] = {};
  std::size_t count_ = 0;
};

// TCP sockets that cannot be opened: `times` of them, or every one when `times` is 0.
class socket_fault_t {
 public:
  void set(int error, unsigned times) {
    const std::lock_guard<std::mutex> guard(lock_);
    error_ = error;
    left_ = times;
    on_ = error != 0;
  }
  // The error of an opening that fails, else 0.
  int strikes(int domain, int type) {
    const int kind = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (!on_.load() || (domain != AF_INET && domain != AF_INET6) || kind != SOCK_STREAM) return 0;
    const std::lock_guard<std::mutex> guard(lock_);
    const int error = error_;
    if (left_ != 0 && --left_ == 0) error_ = 0;
    on_ = error_ != 0;
    return error;
  }

 private:
  std::mutex lock_;
  int error_ = 0;
  unsigned long left_ = 0;
  std::atomic<bool> on_{false};
};

struct settings_t {
  named_fault_t opendir{true};
  named_fault_t readdir{false};
  named_fault_t lstat{true};
  counted_fault_t open;
  counted_fault_t rename;
  counted_fault_t unlink;
  write_fault_t write;
  look_fault_t look;
  std::atomic<long> wall_clock_offset{0};
  std::atomic<unsigned long> thread_starts{0};
  std::atomic<unsigned long> threads_fail_at{0};  // the number of the first start that fails; 0: none
  std::atomic<bool> md5_off_main{false};
  socket_fault_t socket;
  std::atomic<unsigned long> injected{0};
};

// The settings are constant-initialized and never destroyed: an override may be called before
// any constructor of this library has run (a sanitizer's start-up reads the clock from within its
// allocator), and after its destructors (calls during exit). Until a fault is set, reading them
// neither allocates nor takes a lock.
union lasting_settings_t {
  constexpr lasting_settings_t() : value() {}
  ~lasting_settings_t() {}
  settings_t value;
};
constinit lasting_settings_t g_settings;

settings_t& settings() { return g_settings.value; }

// The next definition of a function this library stands in front of, looked up at the first call
// that needs it: held in a constant-initialized atomic rather than a guarded local static, so
// that a call made while a sanitizer starts, or while the lookup runs, waits for nothing. Two
// threads that look it up at once find the same address.
template <class F>
class next_t {
 public:
  constexpr explicit next_t(const char* name) : name_(name) {}
  F get() {
    void* found = address_.load(std::memory_order_acquire);
    if (found == nullptr) {
      found = ::dlsym(RTLD_NEXT, name_);
      if (found == nullptr) std::abort();
      address_.store(found, std::memory_order_release);
    }
    return reinterpret_cast<F>(found);
  }

 private:
  const char* const name_;
  std::atomic<void*> address_{nullptr};
};

// Counts a call that fails because of a fault, with `error` as its errno.
void inject(int error) {
  ++settings().injected;
  errno = error;
}

// A call that fails with -1 and `error` (counted) where its fault struck, else the next
// definition's result.
template <class F, class... Arguments>
int unless_struck(int error, next_t<F>& real, Arguments... arguments) {
  if (error == 0) return real.get()(arguments...);
  inject(error);
  return -1;
}

bool md5_fails(const EVP_MD* type) {
  return settings().md5_off_main.load() && type != nullptr && EVP_MD_get_type(type) == NID_md5 &&
         ::gettid() != ::getpid();
}

// "<n>,<n>,...,<text>": `count` numbers, then the rest of the text (a path may hold commas).
bool split_numbers(const char* value, unsigned long* numbers, int count, std::string& rest) {
  const char* at = value;
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    numbers[i] = std::strtoul(at, &end, 10);
    if (end == at || *end != ',') return false;
    at = end + 1;
  }
  rest = at;
  return !rest.empty();
}

// The faults a program started with this library in LD_PRELOAD was given.
const bool from_environment = [] {
  if (const char* d = std::getenv("KST_FAULT_OPENDIR_EACCES")) set_opendir_eacces(d);
  if (const char* n = std::getenv("KST_FAULT_READDIR_EIO_AT")) set_readdir_eio_at(n);
  if (const char* p = std::getenv("KST_FAULT_LSTAT_EIO")) set_lstat_eio(p);
  unsigned long n[3];
  std::string path;
  if (const char* v = std::getenv("KST_FAULT_OPEN"); v != nullptr && split_numbers(v, n, 3, path))
    set_open_fails(path, static_cast<int>(n[0]), static_cast<unsigned>(n[1]), static_cast<unsigned>(n[2]));
  if (const char* v = std::getenv("KST_FAULT_RENAME"); v != nullptr && split_numbers(v, n, 2, path))
    set_rename_fails(path, static_cast<int>(n[0]), static_cast<unsigned>(n[1]));
  if (const char* v = std::getenv("KST_FAULT_UNLINK"); v != nullptr && split_numbers(v, n, 2, path))
    set_unlink_fails(path, static_cast<int>(n[0]), static_cast<unsigned>(n[1]));
  if (const char* v = std::getenv("KST_FAULT_WRITE"); v != nullptr && split_numbers(v, n, 3, path))
    set_write_fails_after(path, n[1], static_cast<int>(n[0]), static_cast<unsigned>(n[2]));
  if (const char* v = std::getenv("KST_FAULT_LOOK"); v != nullptr && split_numbers(v, n, 2, path))
    set_looks_fail(path, static_cast<int>(n[0]), static_cast<unsigned>(n[1]));
  if (const char* k = std::getenv("KST_FAULT_THREADS_FROM"))
    set_thread_starts_fail_from(static_cast<unsigned>(std::strtoul(k, nullptr, 10)));
  if (const char* m = std::getenv("KST_FAULT_MD5_OFF_MAIN"); m != nullptr && std::strcmp(m, "1") == 0)
    set_md5_off_main(true);
  if (const char* v = std::getenv("KST_FAULT_SOCKET"); v != nullptr && std::sscanf(v, "%lu,%lu", &n[0], &n[1]) == 2)
    set_stream_sockets_fail(static_cast<int>(n[0]), static_cast<unsigned>(n[1]));
  return true;
}();

// What a program's faults came to, for the test that started it.
__attribute__((destructor)) void write_report() {
  const char* file = std::getenv("KST_FAULT_REPORT");
  if (file == nullptr || *file == '\0') return;
  if (FILE* out = std::fopen(file, "w")) {
    std::fprintf(out, "thread-starts %lu\ninjected %lu\n", thread_starts(), injected());
    std::fclose(out);
  }
}

}  // namespace

void set_opendir_eacces(const std::string& directory) { settings().opendir.set(directory); }
void set_readdir_eio_at(const std::string& name) { settings().readdir.set(name); }
void set_lstat_eio(const std::string& path) { settings().lstat.set(path); }
void set_open_fails(const std::string& path, int error, unsigned from, unsigned times) {
  settings().open.set(path, error, from, times);
}
void set_rename_fails(const std::string& from, int error, unsigned times) {
  settings().rename.set(from, error, 1, times);
}
void set_unlink_fails(const std::string& path, int error, unsigned times) {
  settings().unlink.set(path, error, 1, times);
}
void set_write_fails_after(const std::string& path, unsigned long bytes, int error, unsigned delay_ms) {
  settings().write.set(path, bytes, error, delay_ms, false);
}
void set_first_descriptor_fails_after(const std::string& path, unsigned long bytes, int error) {
  settings().write.set(path, bytes, error, 0, true);
}
void set_looks_fail(const std::string& path, int error, unsigned every) { settings().look.set(path, error, every); }
void set_thread_starts_fail_from(unsigned k) {
  settings().threads_fail_at = k == 0 ? 0 : settings().thread_starts.load() + k;
}
void set_md5_off_main(bool on) { settings().md5_off_main = on; }
void set_wall_clock_offset(long seconds) { settings().wall_clock_offset = seconds; }
void set_stream_sockets_fail(int error, unsigned times) { settings().socket.set(error, times); }

void clear() {
  set_opendir_eacces({});
  set_readdir_eio_at({});
  set_lstat_eio({});
  set_open_fails({}, 0, 1, 0);
  set_rename_fails({}, 0, 0);
  set_unlink_fails({}, 0, 0);
  set_write_fails_after({}, 0, 0, 0);
  set_looks_fail({}, 0, 0);
  set_thread_starts_fail_from(0);
  set_md5_off_main(false);
  set_wall_clock_offset(0);
  set_stream_sockets_fail(0, 0);
}

unsigned long injected() { return settings().injected.load(); }
unsigned long thread_starts() { return settings().thread_starts.load(); }

}  // namespace kst_testing::faults

namespace faults = kst_testing::faults;

extern "C" {

DIR* opendir(const char* name) {
  static constinit faults::next_t<DIR* (*)(const char*)> real{"opendir"};
  if (faults::settings().opendir.strikes(name)) {
    faults::inject(EACCES);
    return nullptr;
  }
  return real.get()(name);
}

dirent* readdir(DIR* listing) {
  static constinit faults::next_t<dirent* (*)(DIR*)> real{"readdir"};
  dirent* const entry = real.get()(listing);
  if (entry != nullptr && faults::settings().readdir.strikes(entry->d_name)) {
    faults::inject(EIO);
    return nullptr;
  }
  return entry;
}

int lstat(const char* path, struct stat* status) {
  static constinit faults::next_t<int (*)(const char*, struct stat*)> real{"lstat"};
  return faults::unless_struck(faults::settings().lstat.strikes(path) ? EIO : 0, real, path, status);
}

int open(const char* path, int flags, ...) {
  static constinit faults::next_t<int (*)(const char*, int, ...)> real{"open"};
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (const int error = faults::settings().open.strikes(path)) {
    faults::inject(error);
    return -1;
  }
  const int descriptor = real.get()(path, flags, mode);
  faults::settings().write.opened(path, descriptor);
  faults::settings().look.opened(path, descriptor);
  return descriptor;
}

// On a 64-bit system the C library's open64 is its open.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int rename(const char* from, const char* to) {
  static constinit faults::next_t<int (*)(const char*, const char*)> real{"rename"};
  return faults::unless_struck(faults::settings().rename.strikes(from), real, from, to);
}

int unlink(const char* path) {
  static constinit faults::next_t<int (*)(const char*)> real{"unlink"};
  return faults::unless_struck(faults::settings().unlink.strikes(path), real, path);
}

ssize_t write(int descriptor, const void* data, size_t length) {
  static constinit faults::next_t<ssize_t (*)(int, const void*, size_t)> real{"write"};
  int error = 0;
  const std::size_t room = faults::settings().write.room(descriptor, length, error);
  if (error != 0) {
    faults::inject(error);
    return -1;
  }
  const ssize_t written = real.get()(descriptor, data, room);
  faults::settings().write.wrote(descriptor, written);
  return written;
}

int dup(int descriptor) {
  static constinit faults::next_t<int (*)(int)> real{"dup"};
  const int copy = real.get()(descriptor);
  faults::settings().write.duplicated(descriptor, copy);
  faults::settings().look.duplicated(descriptor, copy);
  return copy;
}

// The argument, where a command takes one, is an int, a long or a pointer: passed on as the
// C library reads it.
int fcntl(int descriptor, int command, ...) {
  static constinit faults::next_t<int (*)(int, int, ...)> real{"fcntl"};
  va_list args;
  va_start(args, command);
  void* const argument = va_arg(args, void*);
  va_end(args);
  const int result = real.get()(descriptor, command, argument);
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
    faults::settings().write.duplicated(descriptor, result);
    faults::settings().look.duplicated(descriptor, result);
  }
  return result;
}

int fcntl64(int descriptor, int command, ...) __attribute__((alias("fcntl")));

int fstat(int descriptor, struct stat* status) {
  static constinit faults::next_t<int (*)(int, struct stat*)> real{"fstat"};
  return faults::unless_struck(faults::settings().look.strikes_descriptor(descriptor), real, descriptor, status);
}

int stat(const char* path, struct stat* status) {
  static constinit faults::next_t<int (*)(const char*, struct stat*)> real{"stat"};
  return faults::unless_struck(faults::settings().look.strikes_name(path), real, path, status);
}

int access(const char* path, int mode) {
  static constinit faults::next_t<int (*)(const char*, int)> real{"access"};
  return faults::unless_struck(faults::settings().look.strikes_name(path), real, path, mode);
}

int clock_gettime(clockid_t clock, timespec* time) {
  static constinit faults::next_t<int (*)(clockid_t, timespec*)> real{"clock_gettime"};
  const int rc = real.get()(clock, time);
  const long offset = faults::settings().wall_clock_offset.load();
  if (rc == 0 && offset != 0 && clock == CLOCK_REALTIME) {
    ++faults::settings().injected;
    time->tv_sec += offset;
  }
  return rc;
}

int close(int descriptor) {
  static constinit faults::next_t<int (*)(int)> real{"close"};
  faults::settings().write.closed(descriptor);
  faults::settings().look.closed(descriptor);
  return real.get()(descriptor);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument) {
  static constinit faults::next_t<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)> real{
      "pthread_create"};
  const unsigned long number = ++faults::settings().thread_starts;
  const unsigned long fail_at = faults::settings().threads_fail_at.load();
  if (fail_at != 0 && number >= fail_at) {
    ++faults::settings().injected;
    return EAGAIN;
  }
  return real.get()(thread, attributes, body, argument);
}

int socket(int domain, int type, int protocol) {
  static constinit faults::next_t<int (*)(int, int, int)> real{"socket"};
  return faults::unless_struck(faults::settings().socket.strikes(domain, type), real, domain, type, protocol);
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  static constinit faults::next_t<int (*)(EVP_MD_CTX*, const EVP_MD*, ENGINE*)> real{"EVP_DigestInit_ex"};
  if (faults::md5_fails(type)) {
    ++faults::settings().injected;
    return 0;
  }
  return real.get()(context, type, engine);
}

}  // extern "C"
