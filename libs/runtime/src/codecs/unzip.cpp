#include "runtime/codecs/unzip.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "codecs/support.h"
#include "codecs/unzip_io.h"
#include "fs/sys.h"
#include "fs/temp.h"
#include "runtime/codecs/zip.h"
#include "runtime/codecs/zstream.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file_ops.h"
#include "runtime/path/path.h"
#include "win32/last_error.h"

namespace runtime {

namespace {

constexpr int k_too_large = -106;

template <class... Args>
void ulog(logging::msgclass_t cls, const char* format, Args... args) {
  if (const unsigned code = logging::is_logged(logging::SS_UNZIP, cls)) logging::log(0, code, format, args...);
}

bool is_directory_entry(const unz_file_info64& info, const std::string& name) {
  return (info.external_fa & 16) != 0 || (!name.empty() && name.back() == '/');
}

// An entry name that stays below the directory it is unpacked into: not empty, not absolute,
// no drive, no backslash, no NUL, no ".." component.
bool confined(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string kilobytes(uint64_t n) {
  static const char units[] = "BKMGTP";
  int u = 0;
  while (n >= 1024 && u < 5) {
    n /= 1024;
    ++u;
  }
  std::string out = std::to_string(n) + units[u];
  if (u != 0) out += 'B';
  return out;
}

// An archive that is only its 22-byte end record and comment, as a zip written without entries
// is: no entries, no central directory, the record at offset 0. Fills `comment` when it is one.
bool read_bare_archive(const std::string& path, std::string& comment) {
  constexpr size_t k_end_record = 22;
  error_saver_t keep;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  const fs::os::fd_guard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(k_end_record) ||
      st.st_size > static_cast<off_t>(k_end_record + 0xFFFF))
    return false;
  std::string record(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) return false;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(record[i]); };
  if (record.compare(0, 4, "PK\x05\x06") != 0) return false;
  // Disk numbers, entry counts, directory size and offset: all zero.
  for (size_t i = 4; i < 20; ++i)
    if (byte(i) != 0) return false;
  if (static_cast<size_t>(byte(20) | byte(21) << 8) != record.size() - k_end_record) return false;
  comment = record.substr(k_end_record);
  return true;
}

void open_archive(unzip::file& zip, const std::string& path) {
  if (zip.open(path.c_str())) return;
  // A file that opens but is no archive leaves no system error behind: say what it is.
  error_saver_t saver;
  const std::string reason = saver.std_error != 0 || saver.win_error != 0 ? get_last_error(saver)
                                                                          : unzip::file::error(UNZ_BADZIPFILE);
  exceptions_namespace::unzip_exception::raise("unable to open ZIP file \"%s\" (system error is \"%s\")", path.c_str(),
                                               reason.c_str());
}

}  // namespace

namespace unzip {

file::file(const char* archive) { open(archive); }

file::~file() { close(); }

bool file::open(const char* archive) {
  close();
  name_ = archive != nullptr ? archive : "";
  // Cleared, so that the errors seen after a failure are this open's own.
  errno = 0;
  ::win32::set_last_error(0);
  zlib_filefunc64_def functions = codecs::windowed_file_functions();
  handle_ = unzOpen2_64(name_.c_str(), &functions);
  if (handle_ == nullptr) bare_ = read_bare_archive(name_, bare_comment_);
  return is_opened();
}

void file::close() {
  if (handle_ != nullptr) unzClose(handle_);
  handle_ = nullptr;
  bare_ = false;
  bare_comment_.clear();
}

void file::goto_first() { goto_first_rc(); }

int file::goto_first_rc() {
  if (bare_) return UNZ_END_OF_LIST_OF_FILE;
  if (handle_ == nullptr) return UNZ_PARAMERROR;
  // minizip would read the end record as the first entry's header.
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(handle_, &global) == UNZ_OK && global.number_entry == 0) return UNZ_END_OF_LIST_OF_FILE;
  return unzGoToFirstFile(handle_);
}

bool file::goto_next() { return goto_next_rc() == UNZ_OK; }

int file::goto_next_rc() {
  if (bare_) return UNZ_END_OF_LIST_OF_FILE;
  return handle_ != nullptr ? unzGoToNextFile(handle_) : UNZ_PARAMERROR;
}

int file::get_cur_file_info_rc(unz_file_info64_s* info, std::string& name, std::vector<char>& extra,
                               std::string& comment) {
  if (bare_) return UNZ_END_OF_LIST_OF_FILE;
  if (handle_ == nullptr) return UNZ_PARAMERROR;
  // One read of the record takes the texts too when they fit these buffers, as they nearly
  // always do; a second read with buffers of their sizes takes longer ones.
  char name_buffer[1024], extra_buffer[1024], comment_buffer[1024];
  unz_file_info64 record{};
  int rc = unzGetCurrentFileInfo64(handle_, &record, name_buffer, sizeof name_buffer, extra_buffer,
                                   sizeof extra_buffer, comment_buffer, sizeof comment_buffer);
  if (rc != UNZ_OK) {
    if (info != nullptr) *info = unz_file_info64{};
    return rc;
  }
  if (info != nullptr) *info = record;
  if (record.size_filename <= sizeof name_buffer && record.size_file_extra <= sizeof extra_buffer &&
      record.size_file_comment <= sizeof comment_buffer) {
    name.assign(name_buffer, record.size_filename);
    extra.assign(extra_buffer, extra_buffer + record.size_file_extra);
    comment.assign(comment_buffer, record.size_file_comment);
    return UNZ_OK;
  }
  name.assign(record.size_filename, '\0');
  extra.assign(record.size_file_extra, '\0');
  comment.assign(record.size_file_comment, '\0');
  return unzGetCurrentFileInfo64(handle_, &record, name.data(), name.size(), extra.data(), extra.size(),
                                 comment.data(), comment.size());
}

int file::get_cur_file_rc(std::vector<char>& out, const char* password) {
  if (bare_) return UNZ_END_OF_LIST_OF_FILE;
  if (handle_ == nullptr) return UNZ_PARAMERROR;
  codecs::stat_scope scope(&zstream::stat::inflate::time);
  unz_file_info64 info{};
  int rc = unzGetCurrentFileInfo64(handle_, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return rc;
  if (info.uncompressed_size >= 0xFFFFFFFFull) return k_too_large;
  rc = unzOpenCurrentFilePassword(handle_, password);
  if (rc != UNZ_OK) return rc;
  // The recorded size is the archive's word: the output grows with what the entry really
  // gives, and only up to that size.
  const size_t wanted = static_cast<size_t>(info.uncompressed_size);
  out.clear();
  out.reserve(std::min<size_t>(wanted, size_t{1} << 24));
  int got = 0;
  while (out.size() < wanted) {
    const size_t base = out.size();
    const size_t step = std::min<size_t>(wanted - base, std::max<size_t>(out.capacity() - base, 1 << 20));
    out.resize(base + step);
    got = unzReadCurrentFile(handle_, out.data() + base, static_cast<unsigned>(step));
    out.resize(base + static_cast<size_t>(got > 0 ? got : 0));
    if (got <= 0) break;
  }
  const int closed = unzCloseCurrentFile(handle_);
  if (got < 0) return got;
  if (out.size() != wanted) return UNZ_BADZIPFILE;
  if (closed != UNZ_OK) return closed;
  if (scope.active()) zstream::stat::inflate::size += info.compressed_size;
  return UNZ_OK;
}

int file::extract_rc(const char* target, const char* password) {
  if (bare_) return UNZ_END_OF_LIST_OF_FILE;
  if (handle_ == nullptr || target == nullptr) return UNZ_PARAMERROR;
  unz_file_info64 info{};
  std::string name;
  std::vector<char> extra;
  std::string comment;
  const int rc = get_cur_file_info_rc(&info, name, extra, comment);
  if (rc != UNZ_OK) return rc;
  return extract_current(info, name, target, password);
}

int file::extract_current(const unz_file_info64_s& info, const std::string& name, const char* target,
                          const char* password) {
  codecs::stat_scope scope(&zstream::stat::inflate::time);
  if (is_directory_entry(info, name)) {
    try {
      directory_t::create(target, false, false);
    } catch (const exceptions_namespace::dir_create_exception::shell&) {
      return UNZ_ERRNO;
    }
    // An existing name counts as made: it must be a directory (a file of an earlier entry is not).
    struct stat sb {};
    return ::stat(target, &sb) == 0 && S_ISDIR(sb.st_mode) ? UNZ_OK : UNZ_ERRNO;
  }

  int rc = unzOpenCurrentFilePassword(handle_, password);
  if (rc != UNZ_OK) return rc;
  uint64_t written = 0;
  {
    // A new file: whatever stood at the target (a link among them) is replaced, not written
    // through. Only a name that is taken is removed first.
    const int flags = runtime::file::OF_CREATE | runtime::file::OF_EXCLUSIVE | runtime::file::OF_WRITEONLY;
    int opened = -1;
    bool created = runtime::file::open(opened, target, flags, 0664);
    if (!created && errno == EEXIST && ::unlink(target) == 0) created = runtime::file::open(opened, target, flags, 0664);
    // Closed at the end of the block, the error words kept.
    const fs::os::fd_guard fd(opened);
    if (!created) {
      error_saver_t keep;
      unzCloseCurrentFile(handle_);
      return UNZ_ERRNO;
    }

    constexpr unsigned block_size = 65535;
    const std::unique_ptr<char[]> block(new char[block_size]);
    int got;
    while ((got = unzReadCurrentFile(handle_, block.get(), block_size)) > 0) {
      if (!fs::impl::write_all(fd.fd, block.get(), static_cast<size_t>(got))) {
        got = UNZ_ERRNO;
        break;
      }
      written += static_cast<uint64_t>(got);
    }
    rc = got;
  }
  const int closed = unzCloseCurrentFile(handle_);
  // A stream that ends before the entry's recorded size, or whose CRC does not match, is an
  // error rather than a short or damaged file.
  if (rc == UNZ_OK && written != info.uncompressed_size) rc = UNZ_BADZIPFILE;
  if (rc == UNZ_OK) rc = closed;
  if (rc == UNZ_OK && scope.active()) zstream::stat::inflate::size += info.compressed_size;
  return rc;
}

int file::get_global_comment(std::string& out, long length) {
  if (bare_) {
    out.assign(bare_comment_, 0, length < 0 ? std::string::npos : static_cast<size_t>(length));
    return UNZ_OK;
  }
  if (handle_ == nullptr) return UNZ_PARAMERROR;
  if (length == -1) {
    unz_global_info64 global{};
    const int rc = unzGetGlobalInfo64(handle_, &global);
    if (rc != UNZ_OK) return rc;
    length = static_cast<long>(global.size_comment);
  }
  out.assign(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length <= 0) return UNZ_OK;
  const int rc = unzGetGlobalComment(handle_, out.data(), static_cast<uLong>(out.size()));
  if (rc > 0) {
    out.resize(static_cast<size_t>(rc));
    return UNZ_OK;
  }
  if (rc < 0)
    ulog(logging::msgclass::WARNING, "Unable to get global comment of \"%s\" because of %s", name_.c_str(),
         error(rc).c_str());
  out.clear();
  return rc;
}

std::string file::error(int code) {
  switch (code) {
    case UNZ_END_OF_LIST_OF_FILE: return "end of file list";
    case UNZ_PARAMERROR: return "invalid parameter";
    case UNZ_BADZIPFILE: return "invalid zip file";
    case UNZ_INTERNALERROR: return "internal zip error";
    case UNZ_CRCERROR: return "CRC error";
    case k_too_large: return "large file in zip file";
    default: return zip::file::zliberror(code);
  }
}

}  // namespace unzip

void unzip_all(const char* archive, const char* directory) {
  const std::string path = runtime::file::get_absolute_path(archive);
  unzip::file zip;
  open_archive(zip, path);
  ulog(logging::msgclass::DEBUG2, "Unpacking archive \"%s\"", path.c_str());
  int rc = zip.goto_first_rc();
  if (rc != UNZ_OK)
    exceptions_namespace::unzip_exception::raise("unable to get %s file header from archive because of %s", "first",
                                                 unzip::file::error(rc).c_str());

  const std::string root = runtime::file::get_absolute_path(directory);
  const std::string root_slash = root.back() == '/' ? root : root + "/";
  std::unordered_set<std::string> made;  // directories known to exist
  for (;;) {
    unz_file_info64 info{};
    std::string name;
    std::vector<char> extra;
    std::string comment;
    rc = zip.get_cur_file_info_rc(&info, name, extra, comment);
    if (rc != UNZ_OK)
      exceptions_namespace::unzip_exception::raise("unable to get file information from archive because of %s",
                                                   unzip::file::error(rc).c_str());
    const uint64_t ratio = info.uncompressed_size == 0 ? 100 : info.compressed_size * 100 / info.uncompressed_size;
    ulog(logging::msgclass::DEBUG3, "Extracting file \"%s\" (%s, ratio %s%%%s%s)", name.c_str(),
         kilobytes(info.uncompressed_size).c_str(), std::to_string(ratio).c_str(), comment.empty() ? "" : " ",
         comment.c_str());

    // The record "/" of the tree's own root directory stands for the target itself.
    const bool root_record = name == "/" && is_directory_entry(info, name);
    if (!root_record) {
      std::string target = runtime::file::get_absolute_path(root_slash + name);
      if (!confined(name) || target.compare(0, root_slash.size(), root_slash) != 0)
        exceptions_namespace::unzip_exception::raise(
            "unable to extract file \"%s\" from archive because of its name leads outside \"%s\"", name.c_str(),
            root.c_str());
      // Each directory on the way is made once, not probed again for every entry in it.
      const std::string parent = target.substr(0, target.find_last_of('/', target.size() - 2));
      if (made.count(parent) == 0) {
        if (runtime::file::create_path_to_file(lstr_t(target), 0755) != 0) {
          const std::string reason = codecs::last_error();
          exceptions_namespace::unzip_exception::raise("unable to create path to file \"%s\" because of %s",
                                                       target.c_str(), reason.c_str());
        }
        made.insert(parent);
      }
      if (target.size() > 1 && target.back() == '/') target.pop_back();
      rc = zip.extract_current(info, name, target.c_str(), nullptr);
      if (rc != UNZ_OK)
        exceptions_namespace::unzip_exception::raise("unable to extract file from archive to \"%s\" because of %s",
                                                     target.c_str(), unzip::file::error(rc).c_str());
    }

    rc = zip.goto_next_rc();
    if (rc == UNZ_END_OF_LIST_OF_FILE) break;
    if (rc != UNZ_OK)
      exceptions_namespace::unzip_exception::raise("unable to get %s file header from archive because of %s", "next",
                                                   unzip::file::error(rc).c_str());
  }
  zip.close();
}

std::string unzip_comment(const char* archive) {
  const std::string path = runtime::file::get_absolute_path(archive);
  unzip::file zip;
  open_archive(zip, path);
  std::string comment;
  zip.get_global_comment(comment, -1);
  zip.close();
  return comment;
}

}  // namespace runtime
