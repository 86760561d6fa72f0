#include "update/listing_aside.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "runtime/fs/file_io.h"
#include "runtime/fs/memreader.h"

namespace server::repository::utils {

listing_aside_t::listing_aside_t(std::string& listing, const std::string& path, std::string spare)
    : listing_(listing), spare_(std::move(spare)) {
  runtime::lstr2file(runtime::lstr_t(path), runtime::lstr_t(listing_), 0);
  try {
    runtime::lstr2file(runtime::lstr_t(spare_), runtime::lstr_t(listing_), 0);
    std::string().swap(listing_);
  } catch (const std::exception&) {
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
