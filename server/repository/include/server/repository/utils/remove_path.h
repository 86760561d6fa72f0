// Removing files and directory trees of a repository. Neither follows a symbolic link: a link
// is removed as a link, and a tree is removed without descending into the links inside it.
#pragma once

#include <string>
#include <utility>

namespace server::repository::utils {

// Removes a file, or a directory with everything in it after renaming it to the first free of
// <path>.0 ... <path>.63, so that the path is free at once. Nothing when nothing is there.
// Throws io_error_exception ("unable to create temporary file name with \"%s\" template",
// "unable to remove file \"%s\" because of %s") and the errors of the rename and the tree
// removal; after a failed tree removal the tree stays under its temporary name.
void remove_path(const std::string& path);

// Removes a path when it goes out of scope, unless the owner cleared `armed`. Never throws: a
// failure is logged.
class scoped_remove_path_t {
 public:
  explicit scoped_remove_path_t(std::string path) : path(std::move(path)) {}
  scoped_remove_path_t(const scoped_remove_path_t&) = delete;
  scoped_remove_path_t& operator=(const scoped_remove_path_t&) = delete;
  ~scoped_remove_path_t();

  std::string path;
  bool armed = true;
};

}  // namespace server::repository::utils
