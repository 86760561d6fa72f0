// The state listing of an update while the new revision is made: written into the revision's
// directory, where the load at the commit reads it, and let go meanwhile, as it is needed
// nowhere else. A copy in the update directory keeps it for an update that fails before the
// revision is in place (the load of an invalid revision removes its directory): the request
// gets it back from there, for a later attempt of the update that writes it again (the full
// update after a failed differential one). The copy is a file of its own: a second name of the
// revision's file would change that file's times when it goes, and with them what the revision
// was read from. Where the copy cannot be written, the request keeps the text.
#pragma once

#include <string>

namespace server::repository::utils {

class listing_aside_t {
 public:
  // Writes `listing` into `path` (errors propagate) and into `spare`, then lets it go.
  listing_aside_t(std::string& listing, const std::string& path, std::string spare);
  listing_aside_t(const listing_aside_t&) = delete;
  listing_aside_t& operator=(const listing_aside_t&) = delete;
  // Gives the text back unless the revision is in place; the copy goes in any case.
  ~listing_aside_t();

  // The revision is in place: the request needs its listing no more.
  void placed() noexcept { placed_ = true; }

 private:
  std::string& listing_;
  std::string spare_;  // empty when there is no copy
  bool placed_ = false;
};

}  // namespace server::repository::utils
