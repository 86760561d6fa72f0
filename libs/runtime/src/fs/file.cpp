/*
 * Wraps a path with a lazily loaded stat record, kept in a heap-held impl_t. The name, extension,
 * directory and full-path strings are copied from the path record once, at construction. load()
 * stats the file once, and later queries reuse that record until invalidate() runs or set_stat
 * replaces it. The md5 and owner texts are computed on first request and cleared along with the
 * stat. create, move and remove invalidate the cache, report failure as false through
 * fs::os::fail, while for_all and get_version_and_description throw.
 */
#include "runtime/fs/file.h"
#include "runtime/hash/digest.h"
#include "runtime/security/win_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "fs/copy.h"
#include "fs/sys.h"
#include "fs/temp.h"
#include "path/path_impl.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/memreader.h"
#include "runtime/fs/seams.h"

namespace runtime {
namespace {

// Block size used when for_all reads a file: 32 KiB.
constexpr std::size_t k_block = 32768;
// These are the POSIX file-type mask, directory and regular-file values.
constexpr std::uint32_t k_type_mask = 0xF000;
constexpr std::uint32_t k_type_dir = 0x4000;
constexpr std::uint32_t k_type_file = 0x8000;
// No executable here carries a version resource: the system's answer for such a file.
constexpr std::uint32_t k_error_resource_type_not_found = 1813;

// Tests access by opening the file and closing it at once. O_NONBLOCK keeps the open of a FIFO
// from waiting for a writer.
bool probe_open(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fs::os::fail();
  ::close(fd);
  return true;
}

}  // namespace

// `invalid` stays true until a stat succeeds or set_stat supplies one. An empty md5 or owner means
// the value has not been computed yet.
struct file_t::impl_t {
  fs::path path;
  std::string name;
  std::string ext;
  std::string dir;
  std::string full;
  std::string status;
  fs::stat_t st;
  std::string md5;
  std::string owner;
  bool invalid = true;

  // The strings are copied once so the getters can return references without recomputing them.
  explicit impl_t(fs::path&& p) : path(std::move(p)) {
    const auto& rec = path::impl::access::record(path);
    name = rec.name;
    ext = rec.ext;
    dir = rec.dir;
    full = rec.full;
  }
  impl_t(const impl_t&) = default;
};

file_t::file_t(const fs::path& path) : impl_(new impl_t(fs::path(path))) {}
file_t::file_t(fs::path&& path) : impl_(new impl_t(std::move(path))) {}
file_t::file_t() : impl_(new impl_t(fs::path())) {}
file_t::file_t(const file_t& other) : file_t() { copy_here(other); }
// The other object is left with an empty path, as after a move assignment.
file_t::file_t(file_t&& other) : impl_(std::exchange(other.impl_, new impl_t(fs::path()))) {}
file_t::~file_t() { delete impl_; }

file_t& file_t::operator=(const file_t& other) {
  if (this != &other) copy_here(other);
  return *this;
}

file_t& file_t::operator=(file_t&& other) {
  if (this != &other) move_here(std::move(other));
  return *this;
}

// The new impl is built before the old one is deleted, so a throwing copy leaves this object
// unchanged.
void file_t::copy_here(const file_t& other) {
  auto* made = new impl_t(*other.impl_);
  delete std::exchange(impl_, made);
}

// `other` is given a fresh empty impl. The allocation happens before either object changes.
void file_t::move_here(file_t&& other) {
  auto* fresh = new impl_t(fs::path());
  delete std::exchange(impl_, std::exchange(other.impl_, fresh));
}

void file_t::swap(file_t& other) noexcept { std::swap(impl_, other.impl_); }

const std::string& file_t::get_name() const noexcept { return impl_->name; }
const std::string& file_t::get_ext() const noexcept { return impl_->ext; }
const std::string& file_t::get_path() const noexcept { return impl_->dir; }
const std::string& file_t::full_path() const noexcept { return impl_->full; }
const fs::path& file_t::full_path_as_path() const noexcept { return impl_->path; }
str::unified file_t::get_name_uni() const { return impl_->path.get_name(); }
str::unified file_t::get_path_uni() const { return impl_->path.get_path(); }
str::unified file_t::full_path_uni() const { return impl_->path.full_path(); }
const std::string& file_t::get_status() const noexcept { return impl_->status; }
void file_t::set_status(const std::string& status) { impl_->status = status; }

// On failure, `invalid` stays true, so the next call stats again. A zero nlink marks the link
// count as unknown for nlink().
bool file_t::load() const {
  if (!impl_->invalid) return true;
  impl_->md5.clear();
  impl_->owner.clear();
  impl_->st.nlink = 0;
  if (!fs::stat(impl_->full.c_str(), impl_->st)) return false;
  impl_->invalid = false;
  return true;
}

void file_t::invalidate() const noexcept {
  impl_->invalid = true;
  impl_->md5.clear();
  impl_->owner.clear();
  impl_->st.nlink = 0;
}

// Takes the given record as it is, with no system call; the directory listing uses this.
file_t* file_t::set_stat(const fs::stat_t& st) {
  impl_->md5.clear();
  impl_->owner.clear();
  impl_->st = st;
  impl_->invalid = false;
  return this;
}

bool file_t::get_stat(fs::stat_t& out) const {
  if (!load()) return false;
  out = impl_->st;
  return true;
}

bool file_t::exists() const { return load(); }
bool file_t::is_dir() const { return load() && (impl_->st.mode & k_type_mask) == k_type_dir; }
bool file_t::is_file() const { return load() && (impl_->st.mode & k_type_mask) == k_type_file; }

// Judged by extension alone, ignoring case: "run.EXE" counts, while "tool" with execute bits does
// not. The file must exist.
bool file_t::is_executable() const {
  if (!load()) return false;
  const lstr_t ext(impl_->ext);
  return ext.ic_eq(lstr_t("exe")) || ext.ic_eq(lstr_t("cmd")) || ext.ic_eq(lstr_t("bat"));
}

bool file_t::is_readable() const {
  if (!load()) return false;
  return probe_open(impl_->full, is_dir() ? O_RDONLY | O_DIRECTORY : O_RDONLY);
}

bool file_t::is_writeable() const {
  if (!load()) return false;
  if (!is_dir()) return probe_open(impl_->full, O_WRONLY);
  // A directory is writeable when a new file can be made in it.
  const fs::impl::temp_file_t probe(impl_->full + "/.kst-probe", 0600);
  return probe.fd() >= 0;
}

// A failed stat gives all ones (18446744073709551615), which sets it apart from an empty file.
std::uint64_t file_t::size() const { return load() ? static_cast<std::uint64_t>(impl_->st.size) : ~std::uint64_t(0); }
long file_t::atime() const { return load() ? static_cast<long>(impl_->st.atime) : 0; }
long file_t::mtime() const { return load() ? static_cast<long>(impl_->st.mtime) : 0; }
long file_t::ctime() const { return load() ? static_cast<long>(impl_->st.ctime) : 0; }
unsigned short file_t::mode() const { return load() ? static_cast<unsigned short>(impl_->st.mode) : 0; }
std::uint64_t file_t::device() const { return load() ? impl_->st.device : ~std::uint64_t(0); }

// Computed on first call and cached until the stat cache is invalidated or replaced. Existence is
// not checked first.
const std::string& file_t::md5() const {
  if (impl_->md5.empty()) {
    hash::md5_t digest;
    digest.update_from_file(full_path().c_str()).finalize();
    impl_->md5 = digest.hex_digest();
  }
  return impl_->md5;
}

const std::string& file_t::owner() const {
  if (impl_->owner.empty()) {
    // A path that cannot be opened for reading (a directory, a file without read permission)
    // is opened once more only to be asked about.
    int fd = ::open(impl_->full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) fd = ::open(impl_->full.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      // The descriptor is handed to get_owner as a handle-sized pointer.
      impl_->owner = ::win::security::get_owner(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), 0);
      ::close(fd);
    }
    // "Unknown" is cached too, so there is no retry until the cache is invalidated.
    if (impl_->owner.empty()) impl_->owner = "Unknown";
  }
  return impl_->owner;
}

// A nonzero count, from load, set_stat or an earlier call, is reused. A failed stat gives 0 and
// caches nothing.
std::uint64_t file_t::nlink() const {
  if (impl_->st.nlink) return impl_->st.nlink;
  fs::stat_t st;
  if (!fs::stat(impl_->full.c_str(), st)) return 0;
  impl_->st.nlink = st.nlink;
  return st.nlink;
}

void file_t::read(std::string& out, unsigned offset, unsigned count) const {
  read_file(str_memreader_t(out), impl_->full.c_str(), offset, count);
}

void file_t::for_all(const std::function<void(const char*, unsigned)>& fn) const {
  // Reads the whole file in blocks and calls fn once per block. Interrupted reads are retried, and
  // open or read failures throw.
  const fs::os::fd_guard file{::open(impl_->full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    fs::os::fail();
    exceptions_namespace::open_io_error_exception::raise("unable to open file \"%s\" because of %s",
                                                         impl_->full.c_str(), fs::os::win_error_text().c_str());
  }
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<char[]> buffer(new char[k_block]);
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer.get(), k_block);
    if (got < 0) {
      if (errno == EINTR) continue;
      fs::os::fail();
      exceptions_namespace::read_io_error_exception::raise("unable to read block of file \"%s\" because of %s",
                                                           impl_->full.c_str(), fs::os::win_error_text().c_str());
    }
    if (got == 0) break;
    fn(buffer.get(), static_cast<unsigned>(got));
  }
}

bool file_t::create(const std::string& text) const {
  if (file::create_path_to_file(lstr_t(impl_->full), 0755) != 0) return false;
  bool ok = false;
  {
    // An existing file keeps its permission bits; a new one gets those of a plain creation.
    fs::stat_t old;
    // Only an existing regular file passes its permissions on: one with 0640 stays 0640.
    const bool replacing = fs::stat(impl_->full.c_str(), old) && (old.mode & k_type_mask) == k_type_file;
    fs::impl::temp_file_t temp(impl_->full, 0666);
    // Stops at the first failed step. The file is replaced only if opening, setting the mode,
    // writing and closing all succeed.
    if (temp.fd() >= 0 && (!replacing || ::fchmod(temp.fd(), old.mode & 07777) == 0 || fs::os::fail()) &&
        fs::impl::write_all(temp.fd(), text.data(), text.size()) && temp.close())
      ok = temp.commit(impl_->full, true);
  }
  // Invalidated whether or not the write succeeded.
  invalidate();
  return ok;
}

bool file_t::create_hardlink(const std::string& link_path) const {
  // errno is cleared first, so a link call that fails without setting errno leaves no stale error.
  errno = 0;
  const std::string target = fs::os::os_path(link_path.c_str());
  if (fs::seams::link()(impl_->full.c_str(), target.c_str()) == 0) return true;
  return fs::os::fail();
}

// Moves by renaming. When the target is on another file system, a regular file is copied and its
// source removed instead. Parents of the target are created first.
bool file_t::move(const char* new_path) const {
  invalidate();
  const std::string target = fs::os::os_path(new_path);
  if (file::create_path_to_file(lstr_t(target), 0755) != 0) return false;
  if (::rename(impl_->full.c_str(), target.c_str()) == 0) return true;
  // Only a move to another file system turns into a copy; any other failure stands as it is.
  if (errno != EXDEV) return fs::os::fail();
  const int cross_device = errno;
  // The EXDEV code is passed on, so a directory move across file systems reports that, not a stat
  // error.
  if (!load() || is_dir()) return fs::os::fail(cross_device);
  try {
    fs::impl::copy_content(impl_->full, target, false, false, true);
  } catch (const std::exception&) {
    return false;  // the error words still describe the failed step
  }
  // If removing the source fails, the copy stays at the target.
  return remove();
}

bool file_t::remove() const {
  invalidate();
  fs::stat_t st;
  // lstat means a link is removed itself, not its target. A missing path, or one through a
  // non-directory, counts as already removed.
  if (!fs::lstat(impl_->full.c_str(), st)) return errno == ENOENT || errno == ENOTDIR;
  const bool dir = (st.mode & k_type_mask) == k_type_dir;
  const bool removed = (dir ? ::rmdir(impl_->full.c_str()) : ::unlink(impl_->full.c_str())) == 0;
  if (!removed) fs::os::fail();
  return removed;
}

bool file_t::chmod(int mode) const {
  return ::chmod(impl_->full.c_str(), static_cast<mode_t>(mode)) == 0 || fs::os::fail();
}

// Always throws. When the file exists, the reported error is the missing-version-resource code;
// otherwise it is whatever error exists() left behind.
bool file_t::get_version_and_description(std::string&, std::string&) const {
  if (exists()) {
    errno = 0;
    win32::set_last_error(k_error_resource_type_not_found);
  }
  exceptions_namespace::read_io_error_exception::raise("unable to read version info size of file \"%s\" because of %s",
                                                       impl_->full.c_str(), fs::os::win_error_text().c_str());
}

}  // namespace runtime
