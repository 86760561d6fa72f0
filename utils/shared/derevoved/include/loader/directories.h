// The directories of a run: the work directory (with "etc" and "var" inside, which the host
// context hands the repository library), the directory the repository or the mirror is laid
// out in, and, in archive runs, the directory that is packed into the zip file. Their paths
// are kept in the settings record (loader/config.h).
//
// A work directory (".server", the mirror builder's ".shadow", a fresh temporary directory)
// carries a marker file that says the program made it, from the moment it appears under its
// name until its last moment: it is made under a temporary name beside its own with the marker
// in it and then renamed, and it is removed with the marker last. A leftover of an earlier run
// is removed only when it carries the marker or is empty: a directory of that name that holds
// anything else is the user's and is never touched.
#pragma once

#include <optional>
#include <string>

#include "loader/destination_lock.h"

namespace loader {

// What a run holds of its directories from their preparation to its end: the lock of its
// destination (none in listing runs, which work in a temporary directory of their own) and its
// work directory. When it goes, the work directory goes (its marker last), then the lock.
class run_directories_t {
 public:
  run_directories_t() = default;
  run_directories_t(run_directories_t&& other) noexcept;
  run_directories_t(const run_directories_t&) = delete;
  run_directories_t& operator=(const run_directories_t&) = delete;
  run_directories_t& operator=(run_directories_t&&) = delete;
  ~run_directories_t();

 private:
  friend run_directories_t prepare_directories();

  std::optional<destination_lock_t> lock_;
  std::string work_dir_;
};

// Lays out the directories from the settings record. The directory that holds the work
// directory is locked first: another run in it makes it throw destination_busy_exception before
// anything there is touched. Throws BUG_exception with the loader's texts ("Update key is not
// specified", "Update key not found", "Trusted certificates file not found", "Revoked
// certificates file not found") or the file functions' errors; when it fails, the work
// directory it made is removed again.
[[nodiscard]] run_directories_t prepare_directories();

// Makes a new directory (mode 0700) of eight random letters under `base` and returns its full
// path; a name that exists already is passed over, up to `tries` names. Throws BUG_exception
// "Unable to create temporary path: %s is not a directory", "Unable to create temporary path
// in %s after %d retries", or "Unable to create temporary path %s because of %s".
std::string make_temp_path(const std::string& base, int tries);

// Removes what an earlier run left at `path` (nothing, or an empty directory, or one with the
// marker), and the directories of the temporary names it is made under that were left beside
// it; failures are only logged. Throws BUG_exception "Directory \"%s\" was not made by
// kstderevoved: it is left as it is" for anything else at `path`.
void remove_work_directory(const std::string& path);
// Creates the directory (mode 0700), which must not exist, with its marker in it and missing
// parents. Throws dir_create_exception and io_error_exception.
void create_work_directory(const std::string& path);
// Removes a work directory, the marker last: what cannot be removed is logged and stays with
// the marker beside it. Never throws.
void discard_work_directory(const std::string& path) noexcept;
// Marks an existing directory as a work directory.
void mark_work_directory(const std::string& path);

// Copies `source` into `target_dir` under `target_name` (the source's own name when empty),
// with its permission bits and without overwriting. Throws the copy's error; returns true.
bool copy_file_into(const std::string& source, const std::string& target_dir, const std::string& target_name);
// A directory `source`: copies its first entry whose name is `name` in any letter case, false
// when it has none. Any other `source`: copies it under `name` (a missing one throws).
bool copy_named_file(const std::string& source, const std::string& target_dir, const std::string& name);
// A directory `source`: copies every entry whose extension is `extension` in any letter case
// under its own name. Any other `source`: copies it when its extension is that one. False when
// nothing was copied (also when `source` does not exist).
bool copy_key_files(const std::string& source, const std::string& target_dir, const std::string& extension);

// `name` under `directory`, joined with '/'.
std::string join_path(const std::string& directory, const std::string& name);

}  // namespace loader
