/*
 * Writes zip archives through minizip. zip::file holds a minizip handle; each add_* call opens an
 * entry with open_entry, writes it through write_block and closes it. Any failure after the
 * archive is open goes through fail, which closes the handle and removes the file, so later add_*
 * and close calls return ZIP_PARAMERROR. packer walks a tree with lstat and turns every nonzero
 * code into zip_exception. zip_all builds the archive under a temporary name, renames it into
 * place, and on failure removes both names.
 */
#include "runtime/codecs/zip.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "codecs/support.h"
#include "fs/sys.h"
#include "runtime/codecs/zstream.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/path/path.h"
#include "unicode/unicode.h"

namespace runtime {

namespace {

template <class... Args>
void zlog(logging::msgclass_t cls, const char* format, Args... args) {
  if (const unsigned code = logging::is_logged(logging::SS_ZIP, cls)) logging::log(0, code, format, args...);
}

// The time is converted as UTC. When it is 0 or gmtime_r fails, the date fields stay zero. tm_mon
// stays 0-based as gmtime_r gives it, while the year becomes a full year.
zip_fileinfo entry_info(time_t when, bool directory) {
  zip_fileinfo info{};
  tm t{};
  if (when != 0 && gmtime_r(&when, &t) != nullptr) {
    info.tmz_date.tm_sec = static_cast<uInt>(t.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(t.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(t.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(t.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(t.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(t.tm_year + 1900);
  }
  // Bit 16 is the one unzip's is_directory_entry tests, so such a record unpacks as a directory.
  if (directory) info.internal_fa = info.external_fa = 16;
  return info;
}

int open_entry(void* handle, const char* name, const zip_fileinfo& info, const char* comment, int level, int method) {
  // Negative windowBits asks for raw deflate data without a zlib header. Flag bit 11 marks the
  // entry name as UTF-8, and the final 1 asks for zip64 records.
  return zipOpenNewFileInZip4_64(handle, name, &info, nullptr, 0, nullptr, 0, comment, method, level, 0, -MAX_WBITS,
                                 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 1u << 11, 1);
}

// Writes one block, counted as deflated input.
int write_block(void* handle, const void* data, unsigned length) {
  // The call's CPU time goes to the deflate time counter.
  codecs::stat_scope scope(&zstream::stat::deflate::time);
  const int rc = zipWriteInFileInZip(handle, data, length);
  // Bytes are counted only after a successful write, and only while statistics are on.
  if (rc == ZIP_OK && scope.active()) zstream::stat::deflate::size += length;
  return rc;
}

}  // namespace

namespace zip {

// A null name is taken as empty. `append` goes to zipOpen64 as its append mode.
file::file(const char* file_name, append_t append) : name_(file_name != nullptr ? file_name : "") {
  zlog(logging::msgclass::TRACE, "%s zip file \"%s\"", append == add_in_zip ? "Open" : "Create", name_.c_str());
  // Failure is only logged: callers must check is_opened.
  handle_ = zipOpen64(name_.c_str(), append);
  if (handle_ == nullptr)
    zlog(logging::msgclass::ERROR, "Unable to open zip file \"%s\" because of %s", name_.c_str(),
         codecs::last_error().c_str());
}

file::~file() {
  // An archive still open at destruction is closed without a global comment.
  if (handle_ != nullptr) zipClose(handle_, nullptr);
}

// The error words are kept across zipClose and the removal, so a caller's last_error still reports
// the failure that led here.
int file::fail(int code) {
  zlog(logging::msgclass::TRACE1, "Close zip file \"%s\"%s%s%s", name_.c_str(), "", "", "");
  error_saver_t keep;
  zipClose(handle_, nullptr);
  handle_ = nullptr;
  // The partly written archive is deleted.
  file_t(lstr_t(name_)).remove();
  return code;
}

int file::write_data(const char* name, const void* data, unsigned length) {
  const int rc = write_block(handle_, data, length);
  if (rc == ZIP_OK) return rc;
  zlog(logging::msgclass::ERROR, "Unable to write file \"%s\" data because of %s", name, error(rc).c_str());
  return fail(rc);
}

int file::close_entry(const char* name) {
  const int rc = zipCloseFileInZip(handle_);
  if (rc == ZIP_OK) return rc;
  zlog(logging::msgclass::ERROR, "Unable to close file \"%s\" because of %s", name, error(rc).c_str());
  return fail(rc);
}

int file::add_file(const char* source, const char* name, const char* comment, int level, int method) {
  if (handle_ == nullptr || source == nullptr) return ZIP_PARAMERROR;
  // Only the path used to open and stat the file is converted to the local encoding. The entry
  // name defaults to `source` as given.
  std::string local = source;
  if (unicode::have_multibyte_char(unicode::strptr(local))) local = unicode::utf8_2_local(local);

  int opened = -1;
  const bool ok = runtime::file::open(opened, local.c_str(), runtime::file::OF_READONLY, 0);
  // The guard closes the descriptor on every return below, the failed-open one included.
  const fs::os::fd_guard fd(opened);
  if (!ok) {
    zlog(logging::msgclass::ERROR, "Unable to open file \"%s\" because of %s", source, codecs::last_error().c_str());
    return ZIP_ERRNO;
  }
  // Quote marks and the comment appear in the log only when there is a comment.
  const char* c1 = comment != nullptr ? "'" : "";
  const char* c2 = comment != nullptr ? comment : "";
  const char* c3 = comment != nullptr ? "', " : "";
  if (name != nullptr) {
    zlog(logging::msgclass::TRACE1, "Adding file \"%s\" from \"%s\" (%s%s%smethod=%d, level=%d)", name, source, c1,
         c2, c3, method, level);
  } else {
    zlog(logging::msgclass::TRACE1, "Adding file \"%s\" (%s%s%smethod=%d, level=%d)", source, c1, c2, c3, method,
         level);
    name = source;
  }

  fs::stat_t st;
  // The entry takes the file's modification time. If stat fails, the date is left zero.
  const zip_fileinfo info = entry_info(fs::stat(local.c_str(), st) ? static_cast<time_t>(st.mtime) : 0, false);
  int rc = open_entry(handle_, name, info, comment, level, method);
  if (rc != ZIP_OK) {
    zlog(logging::msgclass::ERROR, "Unable to write file \"%s\" header because of %s", name, error(rc).c_str());
    return fail(rc);
  }

  constexpr size_t block_size = 1048576;
  const std::unique_ptr<char[]> block(new char[block_size]);
  for (;;) {
    const int got = runtime::file::read(fd.fd, block.get(), static_cast<int>(block_size));
    // An interrupted read is retried rather than treated as an error.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      zlog(logging::msgclass::ERROR, "Unable to read file \"%s\" data because of %s", source,
           codecs::last_error().c_str());
      return fail(ZIP_ERRNO);
    }
    if (got == 0) break;
    rc = write_data(name, block.get(), static_cast<unsigned>(got));
    // write_data has already closed and removed the archive.
    if (rc != ZIP_OK) return rc;
  }
  return close_entry(name);
}

int file::add_data(const void* data, uint32_t length, const char* name, const char* comment, int level, int method) {
  // Null data is allowed only with length 0, which makes an empty entry.
  if (handle_ == nullptr || name == nullptr || (data == nullptr && length != 0)) return ZIP_PARAMERROR;
  zlog(logging::msgclass::TRACE1, "Adding file \"%s\" from memory (%s%s%smethod=%d, level=%d)", name,
       comment != nullptr ? "'" : "", comment != nullptr ? comment : "", comment != nullptr ? "', " : "", method, level);
  // Entries from memory are dated with the current time.
  int rc = open_entry(handle_, name, entry_info(::time(nullptr), false), comment, level, method);
  if (rc != ZIP_OK) {
    zlog(logging::msgclass::ERROR, "Unable to write file \"%s\" header because of %s", name, error(rc).c_str());
    return fail(rc);
  }
  rc = write_data(name, data, length);
  return rc != ZIP_OK ? rc : close_entry(name);
}

int file::add_empty_dir(const char* name, const char* comment, int level, int method) {
  if (handle_ == nullptr) return ZIP_PARAMERROR;
  // The name always ends in "/". An empty or null name becomes "/", the record unzip_all treats as
  // its target directory itself. packer writes exactly that for an empty source directory.
  std::string record = name != nullptr ? name : "";
  if (record.empty() || record.back() != '/') record += '/';
  zlog(logging::msgclass::TRACE1, "Adding empty directory record \"%s\"%s%s%s", record.c_str(),
       comment != nullptr ? " ('" : "", comment != nullptr ? comment : "", comment != nullptr ? "')" : "");
  int rc = open_entry(handle_, record.c_str(), entry_info(::time(nullptr), true), comment, level, method);
  if (rc != ZIP_OK) {
    zlog(logging::msgclass::ERROR, "Unable to write directory record \"%s\" header because of %s", name_.c_str(),
         error(rc).c_str());
    return fail(rc);
  }
  rc = zipCloseFileInZip(handle_);
  if (rc != ZIP_OK) {
    zlog(logging::msgclass::ERROR, "Unable to close directory record \"%s\" because of %s", name_.c_str(),
         error(rc).c_str());
    return fail(rc);
  }
  return ZIP_OK;
}

int file::close(const char* comment) {
  if (handle_ == nullptr) return ZIP_PARAMERROR;
  // The handle is cleared before closing, so neither the destructor nor a second close calls
  // zipClose again, even when this one fails.
  void* handle = handle_;
  handle_ = nullptr;
  zlog(logging::msgclass::TRACE1, "Close zip file \"%s\"%s%s%s", name_.c_str(), comment != nullptr ? " ('" : "",
       comment != nullptr ? comment : "", comment != nullptr ? "')" : "");
  // `comment` becomes the archive's global comment; null writes none.
  return zipClose(handle, comment);
}

std::string file::error(int code) {
  switch (code) {
    case ZIP_PARAMERROR: return "invalid parameter";
    case ZIP_BADZIPFILE: return "invalid zip file";
    case ZIP_INTERNALERROR: return "internal zip error";
    default: return zliberror(code);
  }
}

std::string file::zliberror(int code) {
  switch (code) {
    case Z_OK: return "OK";
    case Z_STREAM_END: return "stream end";
    case Z_NEED_DICT: return "stream needs dictionary";
    // The text is taken from the thread's current system error.
    case Z_ERRNO: return codecs::last_error();
    case Z_STREAM_ERROR: return "stream state is inconsistent";
    case Z_DATA_ERROR: return "data stream error";
    case Z_MEM_ERROR: return "no enough memory";
    case Z_BUF_ERROR: return "no progress is possible";
    case Z_VERSION_ERROR: return "invalid library version";
    default: return "unknown error " + std::to_string(code);
  }
}

}  // namespace zip

namespace {

// The file-type bits of the mode: 0x8000 is a regular file and 0x4000 a directory.
bool is_regular(const fs::stat_t& st) { return (st.mode & 0xF000) == 0x8000; }
bool is_directory(const fs::stat_t& st) { return (st.mode & 0xF000) == 0x4000; }

// Packs a tree into an open archive; every failure raises zip_exception.
class packer {
 public:
  // `archive_name` is used only in exception messages.
  packer(zip::file& archive, std::string archive_name) : zip_(archive), name_(std::move(archive_name)) {}

  // `path` on disk, `entry` its name in the archive ("" for the root of the tree). Symbolic
  // links are never followed.
  void walk(const std::string& path, const std::string& entry) {
    fs::stat_t st;
    // A path that cannot be lstat'ed is skipped without an error.
    if (!fs::lstat(path.c_str(), st)) return;
    if (is_regular(st)) {
      // Files are deflated at level 9.
      check(zip_.add_file(path.c_str(), entry.c_str(), nullptr, 9, Z_DEFLATED));
    } else if (is_directory(st)) {
      // Sorted by name; links are listed as links, never followed.
      const directory_t listing{lstr_t(path)};
      if (!listing.error.empty())
        exceptions_namespace::zip_exception::raise("unable to create ZIP file \"%s\" because of %s (system error is \"%s\")",
                                                   name_.c_str(), ("unable to list directory \"" + path + "\"").c_str(),
                                                   listing.reason.c_str());
      // Only an empty directory gets a record of its own; the others come back on unpacking from
      // their entries' paths.
      if (listing.files.empty()) {
        check(zip_.add_empty_dir(entry.c_str(), nullptr, 9, Z_DEFLATED));
        return;
      }
      // The loop stops once a failure has closed the archive.
      for (const file_t* f : listing.files) {
        if (!zip_.is_opened()) break;
        const std::string& n = f->get_name();
        // Children of "/src" become "/src/name", and the separator is not doubled when `path`
        // already ends in "/".
        const std::string child = path + (path.back() == '/' ? "" : "/") + n;
        // Children that are neither files nor directories, such as links and devices, are left
        // out. Names nest with "/": file b.txt in directory a under the root becomes entry
        // "a/b.txt".
        if (fs::lstat(child.c_str(), st) && (is_regular(st) || is_directory(st)))
          walk(child, entry.empty() ? n : entry + "/" + n);
      }
    }
  }

 private:
  // The system error text is read before raising, while it still belongs to the failure.
  void check(int rc) {
    if (rc == 0) return;
    const std::string reason = codecs::last_error();
    exceptions_namespace::zip_exception::raise("unable to create ZIP file \"%s\" because of %s (system error is \"%s\")",
                                               name_.c_str(), zip::file::error(rc).c_str(), reason.c_str());
  }

  zip::file& zip_;
  const std::string name_;
};

// Trailing slashes are dropped before the last component is taken: "/tmp/a.txt/" gives "a.txt".
std::string base_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

void zip_all(const char* source, const char* archive, const char* comment) {
  const std::string target = runtime::file::get_absolute_path(archive);
  zlog(logging::msgclass::DEBUG2, "Packing archive \"%s\" from \"%s\"%s%s%s", target.c_str(), source,
       comment != nullptr ? " ('" : "", comment != nullptr ? comment : "", comment != nullptr ? "')" : "");

  // The archive is built under a name of its own and renamed into place once complete, so no
  // reader ever sees a partial archive with its marker comment.
  std::string temp = target + ".XXXXXX";
  {
    // mkostemp replaces the Xs and creates the file with mode 0600. It is closed at once because
    // minizip opens it again by name.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      const std::string reason = codecs::last_error();
      exceptions_namespace::zip_exception::raise("unable to create ZIP file \"%s\" (system error is \"%s\")", archive,
                                                 reason.c_str());
    }
    ::close(fd);
  }
  try {
    // Create mode writes over the empty placeholder.
    zip::file zip(temp.c_str(), zip::file::create);
    if (!zip.is_opened()) {
      const std::string reason = codecs::last_error();
      exceptions_namespace::zip_exception::raise("unable to create ZIP file \"%s\" (system error is \"%s\")", archive,
                                                 reason.c_str());
    }
    // Messages name the archive as the caller gave it, not the temporary file.
    packer walker(zip, archive);
    const std::string src = source != nullptr ? source : "";
    fs::stat_t st;
    // A single regular file becomes one entry under its base name, and a directory's contents sit
    // at the archive root. A missing source or a link adds nothing, leaving an archive with no
    // entries, which unzip reads as a bare archive.
    const bool single_file = fs::lstat(src.c_str(), st) && is_regular(st);
    walker.walk(src, single_file ? base_name(src) : "");
    // close clears the handle, so the destructor at the end of the block does not close the
    // archive again.
    const int rc = zip.close(comment);
    if (rc != 0) {
      const std::string reason = codecs::last_error();
      exceptions_namespace::zip_exception::raise("unable to create ZIP file \"%s\" because of %s (system error is \"%s\")",
                                                 archive, zip::file::error(rc).c_str(), reason.c_str());
    }
    // chmod widens mkostemp's 0600. The temporary name shares the target's directory, so the
    // rename replaces any old archive in one step.
    if (::chmod(temp.c_str(), 0644) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      const std::string reason = codecs::last_error();
      exceptions_namespace::zip_exception::raise("unable to create ZIP file \"%s\" (system error is \"%s\")", archive,
                                                 reason.c_str());
    }
  } catch (...) {
    // A failed run leaves no archive behind, neither the partial one nor an older one.
    error_saver_t keep;
    ::unlink(temp.c_str());
    ::unlink(target.c_str());
    // By now the zip object has been destroyed during unwinding, so its handle is closed before
    // the unlinks above; the exception then goes on to the caller.
    throw;
  }
}

}  // namespace runtime
