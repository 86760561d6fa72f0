#include "faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
  explicit named_fault_t(bool paths) : paths_(paths) {}
  void set(std::string text) {
    const std::lock_guard<std::mutex> guard(lock_);
    text_ = paths_ ? without_trailing_slashes(std::move(text)) : std::move(text);
    on_ = !text_.empty();
  }
  bool strikes(const char* text) {
    if (!on_.load() || text == nullptr) return false;
    const std::lock_guard<std::mutex> guard(lock_);
    return text_ == (paths_ ? without_trailing_slashes(text) : std::string(text));
  }

 private:
  const bool paths_;
  std::mutex lock_;
  std::string text_;
  std::atomic<bool> on_{false};
};

struct settings_t {
  named_fault_t opendir{true};
  named_fault_t readdir{false};
  named_fault_t lstat{true};
  std::atomic<bool> md5_off_main{false};
  std::atomic<unsigned long> injected{0};
};

settings_t& settings() {
  static settings_t* const instance = new settings_t;  // never destroyed: calls may come during exit
  return *instance;
}

// The next definition of a function this library stands in front of.
template <class F>
F next(const char* name) {
  void* const found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}

// Counts a call that fails because of a fault, with `error` as its errno.
void inject(int error) {
  ++settings().injected;
  errno = error;
}

bool md5_fails(const EVP_MD* type) {
  return settings().md5_off_main.load() && type != nullptr && EVP_MD_get_type(type) == NID_md5 &&
         ::gettid() != ::getpid();
}

// The faults a program started with this library in LD_PRELOAD was given.
const bool from_environment = [] {
  if (const char* d = std::getenv("KST_FAULT_OPENDIR_EACCES")) set_opendir_eacces(d);
  if (const char* n = std::getenv("KST_FAULT_READDIR_EIO_AT")) set_readdir_eio_at(n);
  if (const char* p = std::getenv("KST_FAULT_LSTAT_EIO")) set_lstat_eio(p);
  if (const char* m = std::getenv("KST_FAULT_MD5_OFF_MAIN"); m != nullptr && std::strcmp(m, "1") == 0)
    set_md5_off_main(true);
  return true;
}();

}  // namespace

void set_opendir_eacces(const std::string& directory) { settings().opendir.set(directory); }
void set_readdir_eio_at(const std::string& name) { settings().readdir.set(name); }
void set_lstat_eio(const std::string& path) { settings().lstat.set(path); }
void set_md5_off_main(bool on) { settings().md5_off_main = on; }

void clear() {
  set_opendir_eacces({});
  set_readdir_eio_at({});
  set_lstat_eio({});
  set_md5_off_main(false);
}

unsigned long injected() { return settings().injected.load(); }

}  // namespace kst_testing::faults

namespace faults = kst_testing::faults;

extern "C" {

DIR* opendir(const char* name) {
  static const auto real = faults::next<DIR* (*)(const char*)>("opendir");
  if (faults::settings().opendir.strikes(name)) {
    faults::inject(EACCES);
    return nullptr;
  }
  return real(name);
}

dirent* readdir(DIR* listing) {
  static const auto real = faults::next<dirent* (*)(DIR*)>("readdir");
  dirent* const entry = real(listing);
  if (entry != nullptr && faults::settings().readdir.strikes(entry->d_name)) {
    faults::inject(EIO);
    return nullptr;
  }
  return entry;
}

int lstat(const char* path, struct stat* status) {
  static const auto real = faults::next<int (*)(const char*, struct stat*)>("lstat");
  if (faults::settings().lstat.strikes(path)) {
    faults::inject(EIO);
    return -1;
  }
  return real(path, status);
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  static const auto real = faults::next<int (*)(EVP_MD_CTX*, const EVP_MD*, ENGINE*)>("EVP_DigestInit_ex");
  if (faults::md5_fails(type)) {
    ++faults::settings().injected;
    return 0;
  }
  return real(context, type, engine);
}

}  // extern "C"
