// Zip archives written entry by entry over minizip (raw deflate, UTF-8 names, ZIP64 records,
// a global comment), and the packing of a whole directory tree in one call.
//
// The members of zip::file never throw: they return minizip result codes (0 success, -1 system
// error, -102 invalid parameter, -103 invalid zip file, -104 internal error, zlib codes
// otherwise) and log. A failure while adding an entry closes the archive and deletes its file,
// so a half-written archive never stays on disk.
#pragma once

#include <cstdint>
#include <string>

namespace runtime {

namespace zip {

class file {
 public:
  // How the archive is opened: a new archive (replacing a file), a new archive written after
  // the end of an existing file, or an existing archive to which entries are added.
  enum append_t { create = 0, create_after = 1, add_in_zip = 2 };

  file(const char* file_name, append_t append);
  ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  bool is_opened() const noexcept { return handle_ != nullptr; }

  // A file from disk; `name` is the name in the archive (null: the source name).
  int add_file(const char* source, const char* name, const char* comment, int level, int method);
  int add_data(const void* data, uint32_t length, const char* name, const char* comment, int level, int method);
  // A directory record: the name with a trailing '/', MS-DOS directory attributes.
  int add_empty_dir(const char* name, const char* comment, int level, int method);
  // Writes the central directory and the global comment.
  int close(const char* comment);

  static std::string error(int code);
  static std::string zliberror(int code);

 private:
  // An entry's data and its end; a failure goes through fail.
  int write_data(const char* name, const void* data, unsigned length);
  int close_entry(const char* name);
  // Closes the archive without a comment, deletes its file and returns the code.
  int fail(int code);

  std::string name_;
  void* handle_ = nullptr;
};

}  // namespace zip

// Packs the tree under `source` into a new archive closed with `comment` (may be null):
// regular files at level 9 with deflate, empty directories as directory records, symbolic
// links and other kinds left out. Any file or directory that cannot be read fails the whole
// archive: zip_exception is raised and no archive is left at `archive`. The archive is
// written under a temporary name beside it and renamed into place when complete.
void zip_all(const char* source, const char* archive, const char* comment);

}  // namespace runtime
