#include "update/listing_aside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <utility>

#include "runtime/fs/file_io.h"
#include "runtime/fs/memreader.h"

namespace server::repository::utils {

namespace {

// Writes the copy: a new file in the update directory, which goes with it; nothing is made
// durable, as nothing but this update reads it. False when it could not be written whole.
bool write_copy(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool whole = true;
  for (std::size_t done = 0; done < text.size() && whole;) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    whole = wrote > 0;
    if (whole) done += static_cast<std::size_t>(wrote);
  }
  whole = ::close(fd) == 0 && whole;
  if (!whole) ::unlink(path.c_str());
  return whole;
}

}  // namespace

listing_aside_t::listing_aside_t(std::string& listing, const std::string& path, std::string spare)
    : listing_(listing), spare_(std::move(spare)) {
  runtime::lstr2file(runtime::lstr_t(path), runtime::lstr_t(listing_), 0);
  if (write_copy(spare_, listing_)) {
    std::string().swap(listing_);
  } else {
    spare_.clear();
  }
}

listing_aside_t::~listing_aside_t() {
  if (spare_.empty()) return;
  if (!placed_) {
    try {
      runtime::file_io_t::restore(spare_.c_str(), listing_, false);
    } catch (const std::exception&) {
      listing_.clear();
    }
  }
  ::unlink(spare_.c_str());
}

}  // namespace server::repository::utils
