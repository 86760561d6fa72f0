/*
 * Keeps an owned list of file_t pointers in `files`, filled either from given paths or by listing
 * one directory, along with that directory's path and the error and reason texts of a failed
 * listing. It also provides tree operations: create, a recursive copy, iterate_tree and
 * remove_tree. Listing opens the directory, reads and sorts the entries through the impl helpers,
 * and gives each new file_t the stat record already read, so later queries need no further system
 * call. The tree walkers lstat the root, open it as a directory and pass each entry to
 * impl::walk_below. The object owns every pointer in `files`: clear and erase delete them, while
 * release hands one over to the caller.
 */
#include "runtime/fs/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fs/listing.h"
#include "fs/sys.h"
#include "path/path_impl.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/logging/log.h"
#include "runtime/path/path.h"
#include "runtime/time/timestamp.h"

namespace runtime {
namespace {

using namespace exceptions_namespace;
namespace os = fs::os;
namespace impl = fs::impl;

// The record of a path that a walk starts from, described like a listed entry.
bool describe_root(const std::string& path, impl::entry_t& out) {
  fs::stat_t st;
  if (!fs::lstat(path.c_str(), st)) return false;
  out.st.device = st.device;
  out.st.inode = st.inode;
  // Only the file-type bits survive, so a root whose mode is 0x41ED is recorded as 0x4000.
  out.st.mode = st.mode & 0xF000;
  // The link count is set to 1, whatever the real count is.
  out.st.nlink = 1;
  out.st.size = st.size;
  out.st.atime = st.atime;
  out.st.mtime = st.mtime;
  out.st.ctime = st.ctime;
  out.st.mtime_nsec = st.mtime_nsec;
  out.st.ctime_nsec = st.ctime_nsec;
  return true;
}

// Opens the directory a walk starts from; -1 when the path turned out to be no directory
// (or a link) after all, which the walk then takes as a single entry. A path that is gone
// gives -1 with `gone` set.
int open_root(const std::string& path, bool& gone) {
  gone = false;
  const int fd = impl::open_directory(AT_FDCWD, path.c_str(), false);
  if (fd >= 0) return fd;
  if (errno == ENOENT) {
    gone = true;
    return -1;
  }
  // The path may have changed since it was described. ENOTDIR or ELOOP means it is now a file or a
  // link, and the caller takes it as a single entry.
  if (errno == ENOTDIR || errno == ELOOP) return -1;
  // Any other failure throws remove_io_error_exception, even when iterate_tree is the caller.
  remove_io_error_exception::raise("unable to read directory \"%s\" because of %s", path.c_str(),
                                   impl::listing_error(true, path).error.c_str());
}

// Identifies a file by device and inode. The defaulted ordering lets it key a std::set.
struct file_id_t {
  std::uint64_t device;
  std::uint64_t inode;
  auto operator<=>(const file_id_t&) const = default;
};

// Uses lstat, so a link is identified as itself rather than its target. Returns false when the
// path cannot be stat'ed.
bool identify(const std::string& path, file_id_t& out) {
  fs::stat_t st;
  if (!fs::lstat(path.c_str(), st)) return false;
  out = {st.device, st.inode};
  return true;
}

}  // namespace

// Lists with follow_link set, so a link to a directory lists the directory it points to.
directory_t::directory_t(const fs::path& path) { list(path.full_path().str(), true); }

directory_t::directory_t(const file_t& file) { list(file.full_path(), true); }

directory_t::directory_t(const lstr_t& path) { list(fs::path(path).full_path().str(), true); }

// If building any file_t throws, error and reason get the exception text, the objects already made
// stay in `files`, and no sort happens.
directory_t::directory_t(const std::list<std::string>& paths) {
  try {
    for (const std::string& p : paths) {
      // The unique_ptr keeps the object from leaking if push_back throws. Ownership passes to
      // `files` only after the push succeeds.
      auto entry = std::make_unique<file_t>(lstr_t(p));
      files.push_back(entry.get());
      entry.release();
    }
  } catch (const std::exception& e) {
    error = reason = e.what();
    return;
  }
  sort();
}

// Swapping with the freshly constructed members leaves `other` holding empty ones.
directory_t::directory_t(directory_t&& other) noexcept { swap(other); }

directory_t::~directory_t() { clear(); }

void directory_t::clear() noexcept {
  for (file_t* f : files) delete f;
  files.clear();
}

// Clearing first deletes the objects this list owns before `files` is overwritten. `other` is then
// emptied explicitly, because moved-from strings and lists are not guaranteed to be empty.
void directory_t::assign(directory_t&& other) {
  if (this == &other) return;
  clear();
  error = std::move(other.error);
  files = std::move(other.files);
  dir_path = std::move(other.dir_path);
  reason = std::move(other.reason);
  other.error.clear();
  other.files.clear();
  other.dir_path.clear();
  other.reason.clear();
}

void directory_t::swap(directory_t& other) noexcept {
  error.swap(other.error);
  files.swap(other.files);
  dir_path.swap(other.dir_path);
  reason.swap(other.reason);
}

// Takes ownership of `file`. If push_back throws, `file` is deleted before the exception
// propagates, so the caller must not use it again.
void directory_t::insert(file_t* file, bool sort_after) {
  try {
    files.push_back(file);
  } catch (...) {
    delete file;
    throw;
  }
  if (sort_after) sort();
}

directory_t::list_t::iterator directory_t::erase(list_t::iterator position) {
  delete *position;
  return files.erase(position);
}

directory_t::list_t::iterator directory_t::erase(list_t::iterator first, list_t::iterator last) {
  for (auto it = first; it != last; ++it) delete *it;
  return files.erase(first, last);
}

// Unlinks the pointer without deleting it; the caller now owns it.
file_t* directory_t::release(list_t::iterator position) {
  file_t* f = *position;
  files.erase(position);
  return f;
}

// Sorts by the name as UTF-16 code units. stable_sort keeps equal names in their existing order,
// and the sorted pointers are written back into the existing list nodes.
void directory_t::sort() {
  std::vector<std::pair<std::u16string, file_t*>> keyed;
  keyed.reserve(files.size());
  for (file_t* f : files) keyed.emplace_back(f->get_name_uni().wide(), f);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto it = files.begin();
  for (auto& k : keyed) *it++ = k.second;
}

// Only the nodes move, and their ownership moves with them. `other` keeps its path and error
// texts.
void directory_t::splice(directory_t&& other) { files.splice(files.end(), other.files); }

void directory_t::list(const std::string& full_path, bool follow_link) {
  dir_path = full_path;
  error.clear();
  reason.clear();
  const os::fd_guard dir{impl::open_directory(AT_FDCWD, dir_path.c_str(), follow_link)};
  // A directory that cannot be opened sets error and reason and returns without throwing.
  if (dir.fd < 0) {
    impl::listing_error_t failed = impl::listing_error(true, dir_path);
    error = std::move(failed.error);
    reason = std::move(failed.reason);
    return;
  }
  std::vector<impl::entry_t> entries;
  // If reading fails, whatever entries were read stay unsorted and are still turned into files
  // below, with error and reason set.
  if (impl::read_entries(dir.fd, entries)) {
    impl::sort_entries(entries);
  } else {
    impl::listing_error_t failed = impl::listing_error(false, dir_path);
    error = std::move(failed.error);
    reason = std::move(failed.reason);
  }
  try {
    // A listed name is plain (no separator, not "." or "..", no blank at either end): the
    // entries' paths differ in their names alone. One is parsed, the others are made from it.
    std::optional<fs::path> model;
    for (const impl::entry_t& e : entries) {
      // Names that do not fit the path model are silently left out of the listing.
      if (!impl::fits_path_model(e.name)) continue;
      // Example: in "/a" with names "x" and "y", "/a/x" is parsed and kept as the model. "y" is
      // then a copy of that model renamed to "/a/y". An empty dir_path never yields a model, so
      // every entry is parsed.
      fs::path path = model ? *model : fs::path(lstr_t(dir_path), lstr_t(e.name));
      if (!model && !dir_path.empty()) {
        model = path;
      } else if (model) {
        path::impl::access::record(path).rename(e.name);
      }
      auto entry = std::make_unique<file_t>(std::move(path));
      entry->set_stat(e.st);
      files.push_back(entry.get());
      entry.release();
    }
  } catch (...) {
    clear();
    throw;
  }
}

// A null path is shown as "" in messages. The parents are made with mode 0755, and the directory
// itself with 0777, which the umask can narrow.
void directory_t::create(const char* path, bool fail_if_exists, bool make_parents) {
  const char* shown = path ? path : "";
  if (make_parents && file::create_path_to_file(lstr_t(shown), 0755) != 0)
    dir_create_exception::raise("unable to create path to directory \"%s\" because of %s", shown, os::last_error_text().c_str());
  if (::mkdir(os::os_path(path).c_str(), 0777) == 0) {
    if (const unsigned code = logging::is_logged(logging::SS_FILESYS, logging::msgclass::DEBUG3))
      logging::log(0, code, "Directory \"%s\" has been created successfully", shown);
    return;
  }
  // The name may belong to a file: that counts as existing too.
  if (errno == EEXIST && !fail_if_exists) return;
  os::fail();
  dir_create_exception::raise("unable to create directory \"%s\" because of %s", shown, os::last_error_text().c_str());
}

// Copies breadth-first from a queue of (source, target) directory pairs. Regular files go through
// file::copy, and entries that are neither files nor directories are skipped.
void directory_t::copy(const std::string& from, const std::string& to, bool overwrite, bool try_hardlink) {
  const file_t source{lstr_t(from)};
  if (!source.exists())
    dir_create_exception::raise("unable to copy directory \"%s\" -> \"%s\" because of source directory not exists",
                                from.c_str(), to.c_str());
  if (!source.is_dir())
    dir_create_exception::raise("unable to copy directory \"%s\" -> \"%s\" because of source is not a directory",
                                from.c_str(), to.c_str());

  // Target directories already made or met: a source directory that is one of them (a copy
  // into the source's own tree) is not copied again, or the copy would never end.
  std::set<file_id_t> targets;
  const auto note_target = [&](const std::string& dir) {
    file_id_t id;
    if (identify(dir, id)) targets.insert(id);
  };
  std::deque<std::pair<std::string, std::string>> queue;
  queue.emplace_back(source.full_path(), file_t(lstr_t(to)).full_path());
  bool root = true;
  while (!queue.empty()) {
    // Adding to a deque keeps references to its existing elements valid, so from_dir and to_dir
    // stay usable while new pairs are queued behind them.
    const auto& [from_dir, to_dir] = queue.front();
    // A target that already exists is noted before its source is listed. So when copying "/a" into
    // an existing "/a/b", the entry "b" in "/a" is skipped.
    note_target(to_dir);
    directory_t listing;
    // Only the root given by the caller may be reached through a link.
    listing.list(from_dir, root);
    root = false;
    for (const file_t* entry : listing.files) {
      const fs::path target(lstr_t(to_dir), lstr_t(entry->get_name()));
      const std::string target_text = target.full_path().str();
      if (entry->is_file()) {
        file::copy(entry->full_path(), target_text, overwrite, try_hardlink, true, false, false);
      } else if (entry->is_dir()) {
        file_id_t id;
        // The source directory is itself a target already made or met, so it is not descended into
        // again.
        if (identify(entry->full_path(), id) && targets.count(id)) continue;
        // create is called with fail_if_exists false, so an existing target directory is reused
        // rather than reported.
        file::create_path_to_file(lstr_t(target_text), 0755);
        create(target_text.c_str(), false, false);
        note_target(target_text);
        queue.emplace_back(entry->full_path(), target_text);
      }
    }
    // The root target may have been made by create_path_to_file for one of its subdirectories, so
    // it is noted again now that it may exist.
    note_target(to_dir);
    // Popped only at the end, because from_dir and to_dir refer to the front element.
    queue.pop_front();
  }
}

// Does nothing for a path that cannot be lstat'ed. Each entry below a directory root is reported
// as a new file_t, chosen by its listed type. The root comes last, and only when report_root is
// set.
void directory_t::iterate_tree(const lstr_t& path, bool report_root, const visitor_t& on_file,
                               const visitor_t& on_dir) {
  const file_t top{path};
  impl::entry_t described;
  if (!describe_root(top.full_path(), described)) return;
  if (described.is_dir()) {
    bool gone = false;
    const os::fd_guard dir{open_root(top.full_path(), gone)};
    if (gone) return;
    // A root that stopped being a directory, or is a link, falls through and is reported to
    // on_file.
    if (dir.fd >= 0) {
      impl::walk_below(dir.fd, top.full_path(), true, [&](const impl::walk_item_t& item) {
        const file_t entry{lstr_t(item.path)};
        if (item.entry.is_dir())
          on_dir(entry);
        else
          on_file(entry);
      });
      if (report_root) on_dir(top);
      return;
    }
  }
  if (report_root) on_file(top);
}

void directory_t::remove_tree(const lstr_t& path, bool keep_root, bool throw_on_failure, unsigned max_age) {
  // max_age is in seconds, and 0 turns the age check off. Example: now 1000000 and max_age 3600
  // give a cut-off of 996400, so a file whose atime is 996500 is kept.
  const std::int64_t cut_off = max_age ? std::int64_t(timestamp_t::now().unixtime()) - max_age : 0;

  // Removes one entry by its name in its directory, so that nothing on the way to it can be
  // swapped for a link in the meantime.
  const auto handle = [&](int parent_fd, const std::string& name, const std::string& shown, const impl::entry_t& e) {
    const bool is_dir = e.is_dir();
    if (max_age) {
      // A directory goes when nothing was kept below it; its own age does not count.
      if (is_dir && !impl::is_empty_directory(parent_fd, name.c_str())) {
        if (const unsigned code = logging::is_logged(logging::SS_FILESYS, logging::msgclass::DEBUG3))
          logging::log(0, code, "Directory \"%s\" is not empty, keep it", shown.c_str());
        return;
      }
      // Age is judged by access time, not modification time.
      if (!is_dir && e.st.atime > cut_off) {
        if (const unsigned code = logging::is_logged(logging::SS_FILESYS, logging::msgclass::DEBUG3))
          logging::log(0, code, "File \"%s\" is not too old, keep it", shown.c_str());
        return;
      }
    }
    // An entry that is already gone counts as removed.
    if (::unlinkat(parent_fd, name.c_str(), is_dir ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return;
    os::fail();
    const char* kind = is_dir ? "directory" : "file";
    // Without throw_on_failure, a failed removal is logged as a warning and the walk goes on.
    if (throw_on_failure)
      remove_io_error_exception::raise("unable to remove %s \"%s\" because of %s", kind, shown.c_str(), os::last_error_text().c_str());
    if (const unsigned code = logging::is_logged(logging::SS_FILESYS, logging::msgclass::WARNING))
      logging::log(0, code, "Unable to remove %s \"%s\" because of %s", kind, shown.c_str(), os::last_error_text().c_str());
  };

  const file_t top{path};
  const std::string& root = top.full_path();
  impl::entry_t described;
  // A root that cannot be lstat'ed means there is nothing to remove.
  if (!describe_root(root, described)) return;
  if (described.is_dir()) {
    bool gone = false;
    const os::fd_guard dir{open_root(root, gone)};
    if (gone) return;
    if (dir.fd >= 0)
      impl::walk_below(dir.fd, root, false, [&](const impl::walk_item_t& item) {
        handle(item.parent_fd, item.name, item.path, item.entry);
      });
    else
      described.st.mode = 0xA000;  // no directory any more: removed as a single entry
  }
  // The root is removed by its full path. It is subject to the same age and emptiness rules as its
  // contents, so an old tree whose root still holds kept files survives.
  if (!keep_root) handle(AT_FDCWD, root, root, described);
}

}  // namespace runtime
