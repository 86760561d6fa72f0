/*
 * File-system helpers over POSIX calls: recursive creation of the directories above a path, thin
 * descriptor wrappers, open by flags or by a stdio mode, copy, remove, rename, search for a free
 * name and preallocation. The thin wrappers report failure by returning -1 or all ones after
 * os::fail records the error; the bool ones return what os::fail gives back. Higher-level helpers
 * raise typed exceptions whose text comes from os::last_error_text. create_path_to_file treats the
 * last part of a path as a file name and creates only the directories above it, so create_path
 * appends a dummy name to make the directory itself a parent.
 */
#include "runtime/fs/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "fs/copy.h"
#include "fs/sys.h"
#include "fs/temp.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/logging/log.h"
#include "runtime/text/dumps.h"

namespace runtime {
namespace {

using namespace exceptions_namespace;
namespace os = fs::os;

void log_created(const std::string& dir) {
  // is_logged gives a nonzero code only when DEBUG3 messages of the file-system subsystem are on.
  if (const unsigned code = logging::is_logged(logging::SS_FILESYS, logging::msgclass::DEBUG3))
    logging::log(0, code, "Directory \"%s\" has been created successfully", dir.c_str());
}

// One level of the recursive creator: makes the directory above `path`, its parents first.
void create_parent(const std::string& path) {
  // Either separator counts, so Windows-style paths split too.
  std::size_t sep = path.find_last_of("/\\");
  if (sep == 0 || sep == std::string::npos) {
    // Only the root stands above the name: it exists.
    if (sep == 0) return;
    dir_create_exception::raise("unable to create path because of parse failed");
  }
  const std::string dir = path.substr(0, sep);
  // 0777 is reduced by the process umask.
  if (::mkdir(dir.c_str(), 0777) == 0) {
    log_created(dir);
    return;
  }
  int err = errno;
  // A missing parent: create it (recursively) and retry once. For "a/b/c/f" with only "a" present,
  // the chain creates "a/b", then "a/b/c".
  if (err == ENOENT) {
    create_parent(dir);
    if (::mkdir(dir.c_str(), 0777) == 0) {
      log_created(dir);
      return;
    }
    err = errno;
  }
  // EEXIST covers any existing entry, including one made by someone else meanwhile.
  if (err == EEXIST) return;
  os::fail(err);
  dir_create_exception::raise("unable to create directory <%s> because of %s", dir.c_str(), os::win_error_text().c_str());
}

// True when both paths name one directory entry (the same name in the same directory), which
// differently written paths can do through symbolic links.
bool same_entry(const std::string& a, const std::string& b) {
  struct ::stat sa, sb;
  // A different inode rules out one entry at once.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino)
    return false;
  const file_t fa{lstr_t(a)}, fb{lstr_t(b)};
  // Hard links share an inode, so "a/x" and "b/y" linked together still differ by name.
  if (fa.get_name() != fb.get_name()) return false;
  // An empty directory part means the current directory.
  const std::string da = fa.get_path().empty() ? "." : fa.get_path();
  const std::string db = fb.get_path().empty() ? "." : fb.get_path();
  return ::stat(da.c_str(), &sa) == 0 && ::stat(db.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

void create_path_to_file(lstr_t path) {
  // An empty path cannot be split and is raised as a parse failure.
  if (path.length == 0) dir_create_exception::raise("unable to create path because of parse failed");
  std::string work(path.data, path.length);
  for (char& c : work)
    if (c == '\\') c = '/';
  create_parent(work);
}

namespace file {

const std::string dummy_file_name = ".kst-dummy-file-name";

int read(int fd, void* buffer, int count) noexcept {
  // A negative count is read as zero bytes.
  const ssize_t n = ::read(fd, buffer, count < 0 ? 0 : static_cast<std::size_t>(count));
  if (n < 0) os::fail();
  return static_cast<int>(n);
}

int write(int fd, const void* buffer, int count) noexcept {
  const ssize_t n = ::write(fd, buffer, count < 0 ? 0 : static_cast<std::size_t>(count));
  if (n < 0) os::fail();
  return static_cast<int>(n);
}

std::uint64_t seek(int fd, std::uint64_t offset, int origin) noexcept {
  // Origins 0, 1 and 2 index this table; others fail with EINVAL.
  static constexpr int k_whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < 0 || origin > 2) {
    os::fail(EINVAL);
    return ~std::uint64_t(0);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), k_whence[origin]);
  if (at < 0) {
    os::fail();
    return ~std::uint64_t(0);
  }
  return static_cast<std::uint64_t>(at);
}

int close(int fd) noexcept {
  if (::close(fd) == 0) return 0;
  os::fail();
  return -1;
}

std::uint64_t get_size(int fd) noexcept {
  struct ::stat st;
  if (::fstat(fd, &st) == 0) return static_cast<std::uint64_t>(st.st_size);
  os::fail();
  return ~std::uint64_t(0);
}

int change_size(int fd, std::uint64_t size) noexcept {
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return 0;
  os::fail();
  return -1;
}

std::intptr_t os_handle(int fd) noexcept { return fd; }

// Does nothing and reports success.
int noatime(int) noexcept { return 0; }

bool exists(const char* path) noexcept {
  try {
    // True when the path exists, else what os::fail returns after recording the access error.
    return ::access(os::os_path(path).c_str(), F_OK) == 0 || os::fail();
  } catch (...) {
    // Any exception while building the path is reported as ENOMEM.
    return os::fail(ENOMEM);
  }
}

bool open(int& fd, const char* path, int flags, int mode) {
  fd = -1;
  // The access bits must equal exactly one of the three modes.
  const int access = flags & (OF_READWRITE | OF_READONLY | OF_WRITEONLY);
  if (access != OF_READWRITE && access != OF_READONLY && access != OF_WRITEONLY)
    open_io_error_exception::raise("invalid open flags 0x%04x", flags & 0xFF);
  // OF_EXCLUSIVE only makes sense with OF_CREATE.
  if ((flags & OF_EXCLUSIVE) && !(flags & OF_CREATE)) open_io_error_exception::raise("invalid open flags 0x%04x", flags & 0xFF);

  // O_CLOEXEC keeps the descriptor from child programs; O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  int os_flags = O_CLOEXEC | O_NOCTTY;
  os_flags |= access == OF_READWRITE ? O_RDWR : access == OF_READONLY ? O_RDONLY : O_WRONLY;
  const bool truncate = (flags & OF_TRUNCATE) && access != OF_READONLY;
  // An exclusive open makes a new, empty file, so O_TRUNC is not added.
  if (flags & OF_EXCLUSIVE)
    os_flags |= O_CREAT | O_EXCL;
  else {
    if (flags & OF_CREATE) os_flags |= O_CREAT;
    if (truncate) os_flags |= O_TRUNC;
  }
  const int opened = ::open(os::os_path(path).c_str(), os_flags, static_cast<mode_t>(mode));
  if (opened < 0) return os::fail();
  // Truncation is asked of the descriptor whatever the access: a read-only one refuses it.
  if ((flags & OF_TRUNCATE) && ::ftruncate(opened, 0) != 0) {
    // Saved because close may change errno.
    const int err = errno;
    ::close(opened);
    return os::fail(err);
  }
  fd = opened;
  return true;
}

// The mode needs exactly one of r, w or a, an optional '+', and at most one of b or t (repeats
// count once). "rb+" opens O_RDWR and passes "r+" to fdopen; "rw" or "bt" raise.
bool open(FILE*& stream, const char* path, const char* mode) {
  stream = nullptr;
  char access = 0;
  int accesses = 0;
  bool plus = false;
  char kind = 0;
  int kinds = 0;
  for (const char* m = mode; m && *m; ++m) {
    switch (*m) {
      case 'r':
      case 'w':
      case 'a':
        access = *m;
        ++accesses;
        break;
      case '+':
        plus = true;
        break;
      case 'b':
      case 't':
        if (kind != *m) ++kinds;
        kind = *m;
        break;
      default:  // "s" (others may share the file) and anything else change nothing here
        break;
    }
  }
  if (accesses != 1 || kinds > 1) open_io_error_exception::raise("invalid open mode \"%s\"", mode ? mode : "");

  // '+' gives read-write whatever the access letter; 'a' appends and 'w' truncates.
  int os_flags = O_CLOEXEC | O_NOCTTY | (plus ? O_RDWR : access == 'r' ? O_RDONLY : O_WRONLY);
  if (access == 'w') os_flags |= O_CREAT | O_TRUNC;
  if (access == 'a') os_flags |= O_CREAT | O_APPEND;
  const int fd = ::open(os::os_path(path).c_str(), os_flags, 0666);
  if (fd < 0) return os::fail();
  // fdopen gets only the access letter and '+'.
  char stdio_mode[4] = {access, 0, 0, 0};
  if (plus) stdio_mode[1] = '+';
  stream = ::fdopen(fd, stdio_mode);
  if (!stream) {
    const int err = errno;
    ::close(fd);
    return os::fail(err);
  }
  // Success clears the recorded last error.
  win32::set_last_error(0);
  return true;
}

void copy(const std::string& from, const std::string& to, bool overwrite, bool try_link, bool create_folder,
          bool from_compressed, bool to_compressed) {
  const file_t source{lstr_t(from)};
  const file_t target{lstr_t(to)};
  // An existing target is refused unless overwrite is set.
  if (target.exists()) {
    if (!overwrite)
      creat_io_error_exception::raise("unable to copy file \"%s\" -> \"%s\" because of %s", from.c_str(), to.c_str(),
                                      "target already exists");
    // Removing a target that is the source's own directory entry would lose the source.
    if (same_entry(source.full_path(), target.full_path())) return;
    // Removed first, so the copy or link below makes a new file.
    target.remove();
  }
  // A target without a directory part lies in the current directory, which exists.
  if (!target.get_path().empty() && !file_t(lstr_t(target.get_path())).exists()) {
    if (!create_folder)
      creat_io_error_exception::raise("unable to copy file \"%s\" -> \"%s\" because of %s", from.c_str(), to.c_str(),
                                      "target folder not exists");
    if (create_path_to_file(target, 0755) != 0) {
      creat_io_error_exception::raise("unable to copy file \"%s\" -> \"%s\" because of %s%s", from.c_str(),
                                      to.c_str(), "unable to create target folder because of ",
                                      os::last_error_text().c_str());
    }
  }
  // A hard link shares the bytes, so it fits only when both sides use the same compression; a
  // failed link falls back to copying the content.
  if (try_link && from_compressed == to_compressed && source.create_hardlink(target.full_path())) return;
  fs::impl::copy_content(source.full_path(), target.full_path(), from_compressed, to_compressed, overwrite);
}

// Returns 0 on success and -1 after os::fail; a path without separators has no directories to
// create.
int create_path_to_file(lstr_t path, int mode) {
  if (path.length == 0) {
    if (const unsigned code = logging::is_logged(logging::SS_FILESYS, logging::msgclass::WARNING))
      logging::log(0, code, "Unable to create path to file when path is empty");
    os::fail(ENOENT);
    return -1;
  }
  std::string work(path.data, path.length);
  if (work.find_first_of("/\\") == std::string::npos) return 0;
  for (char& c : work)
    if (c == '\\') c = '/';

  std::string prefix;
  std::size_t pos = 0;
  bool unc = false;
  // "C:/a/f" keeps "C:" and then "/" as the prefix.
  if (work.size() >= 2 && work[1] == ':') {
    // A drive prefix "X:"; a colon later in the path is part of a name here.
    prefix = work.substr(0, 2);
    pos = 2;
  } else if (work.compare(0, 2, "//") == 0) {
    const std::size_t slash = work.size() > 2 ? work.find('/', 2) : std::string::npos;
    // A bare "//srv" has nothing below the server.
    if (slash == std::string::npos) return 0;
    prefix = work.substr(0, slash + 1);
    pos = slash + 1;
    unc = true;
  }
  if (!unc && pos < work.size() && work[pos] == '/') {
    prefix.push_back('/');
    ++pos;
  }

  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(work).substr(pos);
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Empty parts from doubled slashes are dropped.
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.empty()) return 0;
  parts.pop_back();  // the file name

  // Mostly the whole path is there already: one look instead of one per directory.
  std::string parent = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) parent.push_back('/');
    parent.append(parts[i]);
  }
  if (!parts.empty() && ::access(parent.c_str(), F_OK) == 0) return 0;

  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) prefix.push_back('/');
    prefix.append(parts[i]);
    // Existing levels are skipped; only missing ones are made, shallowest first.
    if (::access(prefix.c_str(), F_OK) == 0) continue;
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) {
      log_created(prefix);
    } else if (errno != EEXIST) {
      os::fail();
      return -1;
    }
  }
  return 0;
}

int create_path_to_file(const file_t& file, int mode) { return create_path_to_file(lstr_t(file.full_path()), mode); }

int create_path(const std::string& dir, int mode) {
  // The dummy name turns `dir` into the parent of a file, so `dir` itself is created.
  const fs::path made{lstr_t(dir), lstr_t(dummy_file_name)};
  return create_path_to_file(lstr_t(made.full_path().str()), mode);
}

int create_path(const file_t& dir, int mode) { return create_path(dir.full_path(), mode); }

int create_path(const char* dir, int mode) { return create_path(std::string(dir ? dir : ""), mode); }

void remove(const file_t& file, bool log_only) {
  try {
    fs::stat_t st;
    // Decided without following a link: a link to a directory is removed as a link.
    if (fs::lstat(file.full_path().c_str(), st) && (st.mode & S_IFMT) == S_IFDIR) {
      directory_t::remove_tree(lstr_t(file.full_path()), false, true, 0);
    } else if (!file.remove()) {
      remove_io_error_exception::raise("unable to remove file \"%s\" because of %s", file.full_path().c_str(),
                                       os::last_error_text().c_str());
    }
    // Runs only after a successful removal.
    file.invalidate();
  } catch (const std::exception& e) {
    if (!log_only) throw;
    // The name goes into a format string, so format_safe prepares it first.
    const std::string format = "Unable to remove file \"" + os::format_safe(file.full_path()) + "\" because of %s";
    exceptions::impl::log(0, logging::SS_FILESYS, format.c_str(), &e);
  } catch (...) {
    if (!log_only) throw;
    const std::string format = "Unable to remove file \"" + os::format_safe(file.full_path()) + "\" because of %s";
    exceptions::impl::log(0, logging::SS_FILESYS, format.c_str(), nullptr);
  }
}

void remove(const std::string& path, bool log_only) { remove(file_t(lstr_t(path)), log_only); }

void remove_unfinished_writes(const std::string& target) {
  const file_t file{lstr_t(target)};
  // Temporary files are named after the target, then temp_infix, then temp_random_length random
  // characters.
  const std::string prefix = file.get_name() + fs::impl::temp_infix;
  const directory_t listing{lstr_t(file.get_path())};
  for (const file_t* entry : listing.files) {
    const std::string& name = entry->get_name();
    // Only names of exactly that length and prefix match.
    if (name.size() != prefix.size() + fs::impl::temp_random_length || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    fs::stat_t st;
    // Only regular files are removed, and their failures are only logged.
    if (fs::lstat(entry->full_path().c_str(), st) && (st.mode & S_IFMT) == S_IFREG) remove(*entry, true);
  }
}

void rename(const std::string& from, const std::string& to) {
  const file_t source{lstr_t(from)};
  if (source.move(to.c_str())) return;
  read_io_error_exception::raise("unable to rename \"%s\" to \"%s\" because of %s", from.c_str(), to.c_str(),
                                 os::last_error_text().c_str());
}

namespace {
// Free means that nothing is there, not even a dangling symbolic link.
bool is_free(const std::string& path) {
  fs::stat_t st;
  return !fs::lstat(fs::os::os_path(path.c_str()).c_str(), st);
}
}  // namespace

std::string random_path(const std::string& path, int tries) {
  if (is_free(path)) return path;
  for (int i = 0; i < tries; ++i) {
    std::string candidate = path + ".";
    // Each try builds a new candidate from path + "." with random_string.
    random_string(candidate, 8, 8);
    if (is_free(candidate)) return candidate;
  }
  read_io_error_exception::raise("unable to create random path \"%s\"", path.c_str());
}

std::string random_path(const file_t& path, int tries) { return random_path(path.full_path(), tries); }

std::string unique_path(const std::string& path, int limit) {
  // Without the path itself free, "f.0", "f.1" and so on are tried, up to limit - 1.
  if (is_free(path)) return path;
  for (int n = 0; n < limit; ++n) {
    std::string candidate = path + "." + std::to_string(n);
    if (is_free(candidate)) return candidate;
  }
  read_io_error_exception::raise("unable to create unique path \"%s\"", path.c_str());
}

bool prealloc(int fd, std::uint32_t length) noexcept {
  // ftruncate sets the size first, shrinking a longer file too.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return os::fail();
  if (length == 0) return true;
  // fallocate then reserves the blocks for the whole length.
  if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) != 0) return os::fail();
  return true;
}

// Nothing needs setting up; always reports success.
bool prealloc_init() { return true; }

bool is_delete_later(lstr_t name) noexcept {
  static constexpr std::string_view k_marker = ".delete-later-";
  if (name.length == 0) return false;
  // True when the marker appears anywhere in the name.
  return std::string_view(name.data, name.length).find(k_marker) != std::string_view::npos;
}

}  // namespace file
}  // namespace runtime
