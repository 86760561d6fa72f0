#include "update/listing_aside.h"

#include <unistd.h>

#include <cstddef>
#include <exception>
#include <utility>

#include "runtime/fs/file_io.h"
#include "runtime/fs/memreader.h"
#include "utils/raw_files.h"

namespace server::repository::utils {

listing_aside_t::listing_aside_t(std::string& listing, const std::string& path, std::string spare)
    : listing_(listing), spare_(std::move(spare)) {
  runtime::lstr2file(runtime::lstr_t(path), runtime::lstr_t(listing_), 0);
  // The copy is a new file in the update directory, which goes with it; nothing is made
  // durable, as nothing but this update reads it.
  if (utils::write_new_file(spare_, listing_.data(), listing_.size(), 0600, nullptr)) {
    std::string().swap(listing_);
  } else {
    ::unlink(spare_.c_str());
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
