// The entries of one directory as file objects whose status records come from the listing
// itself, and the tree functions: create, copy, walk and remove.
//
// A listing never throws for file-system errors: `error` and `reason` record them. Entries
// are described without following symbolic links (a link is listed as a link, never as a
// directory), and the walks never descend into links. Entries whose names a path cannot
// carry (a backslash, blanks at either end) are left out of listings and walks. The static
// functions throw kinds of io_error_exception.
#pragma once

#include <functional>
#include <list>
#include <string>

#include "runtime/text/lstr.h"

namespace runtime {

class file_t;
namespace fs {
class path;
}  // namespace fs

class directory_t {
 public:
  using list_t = std::list<file_t*>;
  using visitor_t = std::function<void(const file_t&)>;

  // Empty when the listing succeeded; else "unable to open directory \"...\" because of ..."
  // or "unable to read directory \"...\" because of ...".
  std::string error;
  // Ordered by name in UTF-16 code units, letter case kept ('B' before 'a'); owned here.
  list_t files;
  // The full path of the listed directory; empty for the default and path-list forms.
  std::string dir_path;
  // The system's text of the failure alone.
  std::string reason;

  directory_t() = default;
  explicit directory_t(const fs::path& path);
  explicit directory_t(const file_t& file);
  explicit directory_t(const lstr_t& path);
  // One entry per path, built from the text alone (nothing is read from disk), then sorted.
  explicit directory_t(const std::list<std::string>& paths);
  directory_t(directory_t&& other) noexcept;
  directory_t(const directory_t&) = delete;
  directory_t& operator=(const directory_t&) = delete;
  ~directory_t();

  // Move assignment: the entries held are deleted, then the other's members taken.
  void assign(directory_t&& other);
  void swap(directory_t& other) noexcept;
  // Takes ownership of the entry and appends it; sorts the whole listing when `sort` is set.
  void insert(file_t* file, bool sort);
  // Deletes the entries and removes them; the position after them.
  list_t::iterator erase(list_t::iterator position);
  list_t::iterator erase(list_t::iterator first, list_t::iterator last);
  // Removes the entry and hands its object to the caller.
  file_t* release(list_t::iterator position);
  void sort();
  // Moves the other's entries to the end without sorting; its texts stay as they were.
  void splice(directory_t&& other);

  // Creates one directory; an existing name is no error unless `fail_if_exists`. Throws
  // dir_create_exception.
  static void create(const char* path, bool fail_if_exists, bool make_parents);
  // Copies a tree breadth-first: files through file::copy (a hard link first when
  // `try_hardlink`), directories made as they are met; links and other entries are skipped.
  // The target root is made only when something is copied into it.
  static void copy(const std::string& from, const std::string& to, bool overwrite, bool try_hardlink);
  // Depth-first walk in listing order, every directory reported after its content; the root
  // only when `report_root`. The objects passed are fresh ones built from the paths. A
  // missing path is no error; a directory that cannot be listed throws
  // remove_io_error_exception.
  static void iterate_tree(const lstr_t& path, bool report_root, const visitor_t& on_file, const visitor_t& on_dir);
  // Removes a tree bottom-up, the root too unless `keep_root`; a link is removed as a link.
  // With `max_age` (seconds), files read within that time and the directories above them are
  // kept. Removal failures throw remove_io_error_exception when `throw_on_failure`, else they
  // are logged; a directory that cannot be listed always throws.
  static void remove_tree(const lstr_t& path, bool keep_root, bool throw_on_failure, unsigned max_age);

 private:
  void list(const std::string& full_path, bool follow_link);
  void clear() noexcept;
};

}  // namespace runtime
