/*
 * Lists directories through raw getdents64 reads on an open descriptor, describes each entry with
 * fstatat without following links, orders entries by UTF-16 code units and walks a tree
 * depth-first. for_each_name feeds names to read_entries and is_empty_directory. walk_below chains
 * read_entries, sort_entries and open_directory recursively, opening each level relative to its
 * parent's descriptor. Failures set errno and the Win32-style last error through os::fail, and
 * listing_error and the thrown texts read those errors afterwards.
 */
#include "fs/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "fs/sys.h"
#include "runtime/exceptions/kinds.h"
#include "unicode/unicode.h"

namespace runtime::fs::impl {
namespace {

// The buffer of one directory read.
constexpr std::size_t k_buffer = 0x1FFFF;

// Only the exact names "." and ".." match. ".." passes because name[1] is '.' and name[2] is 0,
// while ".x" or "..a" fail the terminator checks.
bool is_dot_or_dotdot(const char* name) noexcept {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Calls `fn` with each name of the directory open on `fd` until it returns false. False with
// the errors set when reading fails.
template <class Fn>
bool for_each_name(int fd, Fn&& fn) {
  // One heap buffer serves every getdents64 call of this listing, and each call fills it with as
  // many whole records as fit.
  const std::unique_ptr<char[]> buffer(new char[k_buffer]);
  for (;;) {
    // getdents64 resumes at the descriptor's position, so repeated calls cross the directory once,
    // and a return of 0 marks its end.
    const ssize_t got = ::getdents64(fd, buffer.get(), k_buffer);
    if (got == 0) return true;
    if (got < 0) {
      // An interrupted call is retried and keeps its position.
      if (errno == EINTR) continue;
      return os::fail();
    }
    // Records vary in length. d_reclen is added before the checks, so skipping or stopping never
    // rereads a record.
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer.get() + at);
      at += e->d_reclen;
      if (is_dot_or_dotdot(e->d_name)) continue;
      // A false from fn ends the listing early and still counts as success.
      if (!fn(e->d_name)) return true;
    }
  }
}

}  // namespace

// O_DIRECTORY makes a non-directory fail, and without follow O_NOFOLLOW makes a link in the last
// component fail. walk_below treats these failures (ENOTDIR or ELOOP) as an entry that changed
// type.
int open_directory(int parent_fd, const char* name, bool follow) noexcept {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) os::fail();
  return fd;
}

// The lambda stops the listing and records a stat failure in described, while for_each_name's
// result covers getdents64 failures. Both must hold for true.
bool read_entries(int fd, std::vector<entry_t>& out) {
  struct ::stat st;
  bool described = true;
  const bool read = for_each_name(fd, [&](const char* name) {
    // AT_SYMLINK_NOFOLLOW describes a link as itself, so no entry reports the file a link points
    // to.
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;  // gone since the directory was read
      described = os::fail();
      return false;
    }
    entry_t& e = out.emplace_back();
    e.name = name;
    e.st.device = st.st_dev;
    e.st.inode = st.st_ino;
    // Only the type bits of st_mode are kept and nlink is fixed at 1. Permissions, owners and rdev
    // are not filled here.
    e.st.mode = st.st_mode & 0xF000;
    e.st.nlink = 1;
    e.st.size = st.st_size;
    e.st.atime = st.st_atim.tv_sec;
    e.st.mtime = st.st_mtim.tv_sec;
    e.st.ctime = st.st_ctim.tv_sec;
    e.st.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    e.st.ctime_nsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    return true;
  });
  return read && described;
}

// Sorting moves pointers rather than entries, then moves each entry once into a new vector in the
// chosen order.
void sort_entries(std::vector<entry_t>& entries) {
  std::vector<entry_t*> order;
  order.reserve(entries.size());
  bool ascii = true;
  for (entry_t& e : entries) {
    order.push_back(&e);
    // A single byte of 0x80 or more sends every name through the converted-key branch.
    for (const char c : e.name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  // Byte order of std::string equals UTF-16 order for ASCII text, e.g. "B" sorts before "a" in
  // both.
  if (ascii) {
    // ASCII bytes are their own UTF-16 code units.
    std::stable_sort(order.begin(), order.end(), [](const entry_t* a, const entry_t* b) { return a->name < b->name; });
  } else {
    std::vector<std::pair<std::u16string, entry_t*>> keyed;
    keyed.reserve(entries.size());
    // Each name is converted once into a key beside its entry, instead of at every comparison.
    for (entry_t& e : entries) keyed.emplace_back(unicode::local_2_utf16(e.name), &e);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // keyed and order have the same length, so order[i] takes the entry of the i-th sorted key.
    for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  }
  std::vector<entry_t> sorted;
  sorted.reserve(entries.size());
  // The moved-from originals are dropped by the swap that follows.
  for (entry_t* e : order) sorted.push_back(std::move(*e));
  entries.swap(sorted);
}

// An open failure counts as empty, for example a name that is gone or is now a link. fd_guard
// closes the descriptor on both paths.
bool is_empty_directory(int parent_fd, const char* name) {
  const os::fd_guard dir{open_directory(parent_fd, name, false)};
  if (dir.fd < 0) return true;
  bool empty = true;
  // The first name sets empty to false, and the assignment's value, false, stops the listing. A
  // read error leaves empty as it was.
  for_each_name(dir.fd, [&](const char*) { return empty = false; });
  return empty;
}

// last_error_text reads the errors of the failed call without changing them, so this must run
// before anything else fails. E.g. opening "a/b" gives "unable to open directory \"a/b\" because
// of " plus the reason.
listing_error_t listing_error(bool opening, const std::string& dir_path) {
  listing_error_t out;
  out.reason = os::last_error_text();
  out.error = (opening ? "unable to open directory \"" : "unable to read directory \"") + dir_path + "\" because of " +
              out.reason;
  return out;
}

// No separator is doubled: join("a/", "b") and join("a", "b") both give "a/b", and an empty
// directory text yields the bare name.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool fits_path_model(const std::string& name) noexcept {
  return !name.empty() && name.find('\\') == std::string::npos && name.front() != ' ' && name.back() != ' ';
}

// Each level keeps a child's descriptor open only while walking that child, so open descriptors
// grow with depth, not with width.
void walk_below(int fd, const std::string& path, bool path_names_only,
                const std::function<void(const walk_item_t&)>& visit) {
  std::vector<entry_t> entries;
  // listing_error is built inside the raise arguments, so it reads the errors read_entries left.
  // Entries read before the failure are dropped.
  if (!read_entries(fd, entries))
    exceptions_namespace::remove_io_error_exception::raise("unable to read directory \"%s\" because of %s", path.c_str(),
                                                           listing_error(false, path).error.c_str());
  sort_entries(entries);
  for (const entry_t& e : entries) {
    // A skipped directory is never opened, so nothing below it is visited.
    if (path_names_only && !fits_path_model(e.name)) continue;
    const std::string child = join(path, e.name);
    if (e.is_dir()) {
      // Reopening without following links means that a directory replaced by a link since the
      // listing fails to open instead of leading outside the tree.
      const os::fd_guard sub{open_directory(fd, e.name.c_str(), false)};
      if (sub.fd < 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        if (errno != ENOTDIR && errno != ELOOP)
          exceptions_namespace::remove_io_error_exception::raise("unable to read directory \"%s\" because of %s",
                                                                 child.c_str(), listing_error(true, child).error.c_str());
        // Replaced by a file or a link since it was listed: met as what it is now.
        struct ::stat st;
        // An entry that cannot be described now is skipped like a vanished one.
        if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A copy keeps the listed record and takes only the new type bits.
        entry_t now = e;
        now.st.mode = st.st_mode & 0xF000;
        visit({fd, e.name, child, now});
        continue;
      }
      // Recursing before the visit below means a visitor meets every directory only after all of
      // its content.
      walk_below(sub.fd, child, path_names_only, visit);
    }
    // The parent descriptor and bare name let the visitor act on the entry relative to its
    // directory.
    visit({fd, e.name, child, e});
  }
}

}  // namespace runtime::fs::impl
