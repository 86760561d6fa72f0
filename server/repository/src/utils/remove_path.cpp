/*
 * Removes a path from disk, using lstat to decide whether it is a directory. remove_path renames a
 * directory to a free sibling name before deleting the tree, so the original name is free at once;
 * it raises io_error_exception on failure. scoped_remove_path_t removes its path on destruction
 * when armed, and logs any failure instead of throwing it.
 */
#include "server/repository/utils/remove_path.h"

#include <sys/stat.h>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/stat.h"
#include "runtime/logging/log.h"
#include "runtime/text/format.h"
#include "server/repository/module/globals.h"
#include "utils/log_format.h"

namespace server::repository::utils {
namespace {

using exceptions_namespace::io_error_exception;

enum class kind_t { none, directory, other };

// Decided without following a link: a link to a directory is not a directory here.
kind_t kind_of(const std::string& path) {
  runtime::fs::stat_t st;
  if (!runtime::fs::lstat(path.c_str(), st)) return kind_t::none;
  return S_ISDIR(st.mode) ? kind_t::directory : kind_t::other;
}

void remove_tree(const std::string& path) { runtime::directory_t::remove_tree(runtime::lstr_t(path), false, true, 0); }

void remove_file(const std::string& path) {
  const runtime::file_t file{runtime::lstr_t(path)};
  if (file.remove()) return;
  // The last error is saved first, so formatting the path for the message cannot replace it.
  const runtime::error_saver_t saver;
  io_error_exception::raise("unable to remove file \"%s\" because of %s", file.full_path().c_str(),
                            get_last_error(saver).c_str());
}

// format_around escapes the path, so a '%' in it reaches the log as text and only the one %s is
// left for the exception's text.
std::string late_remove_format(const std::string& path) {
  return format_around("Unable to late remove \"", path, "\" because of %s");
}

}  // namespace

// A missing path is no error. A directory or other entry that cannot be removed raises an
// exception.
void remove_path(const std::string& path) {
  switch (kind_of(path)) {
    case kind_t::none:
      return;
    case kind_t::directory: {
      std::string temporary;
      try {
        // The path itself is taken (by the directory): the first free of path.0 ... path.63.
        temporary = runtime::file::unique_path(path, 64);
      } catch (const std::exception&) {
        // Any failure to find a free name becomes one io_error_exception that names the path.
        io_error_exception::raise("unable to create temporary file name with \"%s\" template",
                                  runtime::file_t(runtime::lstr_t(path)).full_path().c_str());
      }
      // Once renamed, the original name is free even if removing the tree below it fails.
      runtime::file::rename(path, temporary);
      remove_tree(temporary);
      return;
    }
    case kind_t::other:
      remove_file(path);
      return;
  }
}

scoped_remove_path_t::~scoped_remove_path_t() {
  // A disarmed guard leaves the path alone.
  if (!armed) return;
  // A destructor must not throw, so every failure, including one of a non-standard type, is logged
  // under SS_REPOSITORY and swallowed.
  try {
    switch (kind_of(path)) {
      case kind_t::none:
        break;
      case kind_t::directory:
        // The directory is removed in place, without the rename that remove_path does.
        remove_tree(path);
        break;
      case kind_t::other: {
        const runtime::file_t file{runtime::lstr_t(path)};
        if (!file.remove()) {
          const runtime::error_saver_t saver;
          io_error_exception::raise("%s", get_last_error(saver).c_str());
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_REPOSITORY, late_remove_format(path).c_str(), &e);
  } catch (...) {
    exceptions::impl::log(0, runtime::logging::SS_REPOSITORY, late_remove_format(path).c_str(), nullptr);
  }
}

}  // namespace server::repository::utils
