// Waits for the checks of the deferred downloads still running when an update ends early, so
// that nothing is written into the update directory once it is removed.
#pragma once

#include "server/repository/update/downloader.h"

namespace server::repository::utils {

class settled_downloads_t {
 public:
  explicit settled_downloads_t(downloader_t& downloader) : downloader_(downloader) {}
  settled_downloads_t(const settled_downloads_t&) = delete;
  settled_downloads_t& operator=(const settled_downloads_t&) = delete;
  ~settled_downloads_t() {
    try {
      downloader_.finish();
    } catch (...) {
      // The update is failing already; this failure adds nothing.
    }
  }

 private:
  downloader_t& downloader_;
};

}  // namespace server::repository::utils
