// What a revision directory looked like on disk when a revision was read from it: the
// directory's identity and change times, and those of its kept state listings. A directory
// renamed into place, a marker file made or removed, or a listing written again gives another
// stamp; a file changed in place below the top does not.
#pragma once

#include <cstdint>
#include <string>

namespace server::repository {

struct disk_stamp_t {
  struct node_t {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;  // -1: missing
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const node_t&, const node_t&) = default;
  };

  // The stamp of the directory `dir` now; an invalid one when it cannot be read.
  static disk_stamp_t of(const std::string& dir);

  bool valid = false;
  node_t directory;
  node_t state_http;
  node_t state_kscp;

  // Valid and alike.
  bool same_as(const disk_stamp_t& other) const noexcept {
    return valid && other.valid && directory == other.directory && state_http == other.state_http &&
           state_kscp == other.state_kscp;
  }
};

}  // namespace server::repository
