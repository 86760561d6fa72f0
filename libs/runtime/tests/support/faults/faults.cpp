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

struct settings_t {
  std::mutex lock;
  std::string opendir_directory;
  std::string readdir_name;
  std::string lstat_path;
  std::atomic<bool> opendir_on{false};
  std::atomic<bool> readdir_on{false};
  std::atomic<bool> lstat_on{false};
  std::atomic<bool> md5_on{false};
  std::atomic<unsigned long> injected{0};
};

settings_t& settings() {
  static settings_t* const instance = new settings_t;  // never destroyed: calls may come during exit
  return *instance;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The next definition of a function this library stands in front of.
template <class F>
F next(const char* name) {
  void* const found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}

bool opendir_fails(const char* directory) {
  settings_t& s = settings();
  if (!s.opendir_on.load() || directory == nullptr) return false;
  const std::lock_guard<std::mutex> guard(s.lock);
  return without_trailing_slashes(directory) == s.opendir_directory;
}

bool readdir_fails(const dirent* entry) {
  settings_t& s = settings();
  if (!s.readdir_on.load() || entry == nullptr) return false;
  const std::lock_guard<std::mutex> guard(s.lock);
  return s.readdir_name == entry->d_name;
}

bool lstat_fails(const char* path) {
  settings_t& s = settings();
  if (!s.lstat_on.load() || path == nullptr) return false;
  const std::lock_guard<std::mutex> guard(s.lock);
  return s.lstat_path == path;
}

bool md5_fails(const EVP_MD* type) {
  return settings().md5_on.load() && type != nullptr && EVP_MD_get_type(type) == NID_md5 && ::gettid() != ::getpid();
}

// The faults a program started with this library in LD_PRELOAD was given.
const bool from_environment = [] {
  if (const char* d = std::getenv("KST_FAULT_OPENDIR_EACCES"); d != nullptr && *d != '\0') set_opendir_eacces(d);
  if (const char* n = std::getenv("KST_FAULT_READDIR_EIO_AT"); n != nullptr && *n != '\0') set_readdir_eio_at(n);
  if (const char* p = std::getenv("KST_FAULT_LSTAT_EIO"); p != nullptr && *p != '\0') set_lstat_eio(p);
  if (const char* m = std::getenv("KST_FAULT_MD5_OFF_MAIN"); m != nullptr && std::strcmp(m, "1") == 0)
    set_md5_off_main(true);
  return true;
}();

}  // namespace

void set_opendir_eacces(const std::string& directory) {
  settings_t& s = settings();
  const std::lock_guard<std::mutex> guard(s.lock);
  s.opendir_directory = without_trailing_slashes(directory);
  s.opendir_on = !directory.empty();
}

void set_readdir_eio_at(const std::string& name) {
  settings_t& s = settings();
  const std::lock_guard<std::mutex> guard(s.lock);
  s.readdir_name = name;
  s.readdir_on = !name.empty();
}

void set_lstat_eio(const std::string& path) {
  settings_t& s = settings();
  const std::lock_guard<std::mutex> guard(s.lock);
  s.lstat_path = path;
  s.lstat_on = !path.empty();
}

void set_md5_off_main(bool on) { settings().md5_on = on; }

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
  if (faults::opendir_fails(name)) {
    ++faults::settings().injected;
    errno = EACCES;
    return nullptr;
  }
  return real(name);
}

dirent* readdir(DIR* listing) {
  static const auto real = faults::next<dirent* (*)(DIR*)>("readdir");
  dirent* const entry = real(listing);
  if (faults::readdir_fails(entry)) {
    ++faults::settings().injected;
    errno = EIO;
    return nullptr;
  }
  return entry;
}

int lstat(const char* path, struct stat* status) {
  static const auto real = faults::next<int (*)(const char*, struct stat*)>("lstat");
  if (faults::lstat_fails(path)) {
    ++faults::settings().injected;
    errno = EIO;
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
