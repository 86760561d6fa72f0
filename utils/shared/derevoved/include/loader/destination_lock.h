// One run at a time in a destination. A run holds an exclusive advisory lock (flock) on a lock
// file in the directory it lays its work directory and its result out in, from before it
// touches anything there to its end. The kernel lets the lock go when the process ends, however
// it ends, so a killed run never leaves the destination locked; the lock file it leaves is
// taken over by the next run. A run that ends by itself removes the lock file while it still
// holds the lock.
#pragma once

#include <string>

#include "runtime/exceptions/exception.h"

namespace exceptions_namespace {
// Another run holds the lock of the destination.
KST_EXCEPTION_KIND(destination_busy_exception, ::exceptions::impl::exception);
}  // namespace exceptions_namespace

namespace loader {

class destination_lock_t {
 public:
  // The name of the lock file in a locked directory.
  static constexpr const char* file_name = ".kstderevoved.lock";

  // Locks `directory`, which is made (with missing parents) when it does not exist, without
  // waiting. Throws destination_busy_exception "Directory \"%s\" is in use by another run of
  // kstderevoved" when another run holds it, and the file functions' errors when the lock file
  // cannot be made.
  explicit destination_lock_t(const std::string& directory);
  destination_lock_t(destination_lock_t&& other) noexcept;
  destination_lock_t(const destination_lock_t&) = delete;
  destination_lock_t& operator=(const destination_lock_t&) = delete;
  destination_lock_t& operator=(destination_lock_t&&) = delete;
  // Removes the lock file, then lets the lock go.
  ~destination_lock_t();

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace loader
