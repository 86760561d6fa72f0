// Reading the entries of an open directory, and the depth-first walk that the tree functions
// of directory_t share. Nothing here follows a symbolic link below the directory it starts
// from: entries are described by lstat and subdirectories are opened relative to their parent
// without following a link.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/fs/stat.h"

namespace runtime::fs::impl {

struct entry_t {
  std::string name;
  // The record a listing installs: device and inode, type bits only, one link, size and the
  // three times (the modification and change times to the nanosecond).
  stat_t st;
  bool is_dir() const noexcept { return (st.mode & 0xF000) == 0x4000; }
};

// Opens a directory for listing; a symbolic link in the last component is followed only when
// `follow` is set. -1 with the errors set on failure.
int open_directory(int parent_fd, const char* name, bool follow) noexcept;

// Appends the entries of the directory open on `fd` ("." and ".." left out) in the order the
// file system gives them. False with the errors set when reading fails; what was read stays.
bool read_entries(int fd, std::vector<entry_t>& out);

// Orders the entries by their names in UTF-16 code units; equal names keep their order.
void sort_entries(std::vector<entry_t>& entries);

// True when the directory `name` under `parent_fd` cannot be opened or holds no entry.
bool is_empty_directory(int parent_fd, const char* name);

// The texts a listing records when it fails: the reason and the whole error.
struct listing_error_t {
  std::string error;
  std::string reason;
};
// From the thread's current errors; `opening` chooses "unable to open directory" over
// "unable to read directory".
listing_error_t listing_error(bool opening, const std::string& dir_path);

// One entry met by walk_below: the descriptor of its directory, its name there, its path
// text and its record.
struct walk_item_t {
  int parent_fd;
  const std::string& name;
  const std::string& path;
  const entry_t& entry;
};

// Visits everything below the directory open on `fd` (path text `path`) depth-first in
// listing order, every directory after its content. With `path_names_only`, entries whose
// names a path object cannot carry are left out, with everything below them. A directory
// that cannot be listed throws remove_io_error_exception "unable to read directory \"%s\"
// because of %s" with the listing's error text.
void walk_below(int fd, const std::string& path, bool path_names_only,
                const std::function<void(const walk_item_t&)>& visit);

// False for names that a path object would read differently: with a backslash (a separator
// for paths) or with blanks at either end (which paths drop). Such entries cannot be named
// by a path text; taking them anyway could name another file, or one above the directory.
bool fits_path_model(const std::string& name) noexcept;

// The path text of an entry: the name under the directory's text.
std::string join(const std::string& dir, const std::string& name);

}  // namespace runtime::fs::impl
