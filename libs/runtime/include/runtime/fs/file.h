// One path of the file system with a status record read on first need and kept until it is
// invalidated.
//
// Queries and plain operations report failure by their result (false, 0 or all ones) and
// leave errno and the Win32-style last error describing it, for a runtime::error_saver_t
// taken right after the call. Building an object reads nothing from disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/fs/stat.h"
#include "runtime/path/path.h"

namespace runtime {

class file_t {
 public:
  explicit file_t(const fs::path& path);
  explicit file_t(fs::path&& path);
  explicit file_t(lstr_t path) : file_t(fs::path(path)) {}
  // The name joined under the directory.
  file_t(lstr_t name, lstr_t directory) : file_t(fs::path(directory, name)) {}
  file_t(const file_t& other);
  file_t(file_t&& other);
  file_t& operator=(const file_t& other);
  file_t& operator=(file_t&& other);
  ~file_t();
  void swap(file_t& other) noexcept;

  const std::string& get_name() const noexcept;
  const std::string& get_ext() const noexcept;
  const std::string& get_path() const noexcept;
  const std::string& full_path() const noexcept;
  const std::string& read_link() const noexcept { return full_path(); }
  const fs::path& full_path_as_path() const noexcept;
  str::unified get_name_uni() const;
  str::unified get_path_uni() const;
  str::unified full_path_uni() const;
  const std::string& get_status() const noexcept;
  void set_status(const std::string& status);

  bool exists() const;
  bool is_dir() const;
  bool is_file() const;
  // By the extension: "exe", "cmd" or "bat" in any letter case.
  bool is_executable() const;
  bool is_readable() const;
  bool is_writeable() const;
  std::uint64_t size() const;  // all ones when the status cannot be read
  long atime() const;
  long mtime() const;
  long ctime() const;
  unsigned short mode() const;
  std::uint64_t device() const;  // all ones when the status cannot be read
  // Hard links; answered from the status record when it holds a count, else asked of the
  // file system without loading the record; 0 when that fails.
  std::uint64_t nlink() const;
  // Lower-case hexadecimal MD5 of the content, computed on first call and kept until the
  // status record is reloaded; a read error propagates and nothing is kept.
  const std::string& md5() const;
  // The owning account and group ("user:group"), asked of the file system on first call and
  // kept until the status record is reloaded; "Unknown" when the path cannot be opened.
  const std::string& owner() const;
  std::uint64_t inode() const noexcept { return ~std::uint64_t(0); }
  bool is_block() const noexcept { return false; }
  bool is_char() const noexcept { return false; }
  bool is_pipe() const noexcept { return false; }
  bool is_sock() const noexcept { return false; }
  bool is_link(const fs::stat_t*) const noexcept { return false; }
  file_t resolve_link() const { return file_t(lstr_t(full_path())); }

  // Appends `count` bytes of the content from `offset` (all ones: to the end) through
  // runtime::read_file, whose range rules and errors apply.
  void read(std::string& out, unsigned offset, unsigned count) const;
  std::string read(unsigned offset, unsigned count) const {
    std::string out;
    read(out, offset, count);
    return out;
  }
  // Calls `fn` with each block of the content in file order; throws open_io_error_exception
  // or read_io_error_exception.
  void for_all(const std::function<void(const char*, unsigned)>& fn) const;
  // Writes the text as the whole file, making missing directories first. The new content
  // replaces the file through a rename, so other hard links of the old file keep theirs.
  bool create(const std::string& text) const;
  // Makes `link_path` a new hard link to this file.
  bool create_hardlink(const std::string& link_path) const;
  // Moves the file, replacing the target; across file systems a file is copied and the
  // source removed. The object keeps naming the old path.
  bool move(const char* new_path) const;
  // Removes the file, or the directory when it is empty; a symbolic link itself is removed,
  // never what it points to. A missing path counts as removed.
  bool remove() const;
  bool chmod(int mode) const;
  void invalidate() const noexcept;
  // Installs a status record read elsewhere (a directory listing).
  file_t* set_stat(const fs::stat_t& st);
  // Copies the status record (loaded on need) into `out`; false when it cannot be read. A
  // listed entry gives the listing's record, which describes a link as a link.
  bool get_stat(fs::stat_t& out) const;
  // Executable version resources do not exist here: throws read_io_error_exception.
  bool get_version_and_description(std::string& version, std::string& description) const;

 private:
  struct impl_t;

  file_t();
  void copy_here(const file_t& other);
  void move_here(file_t&& other);
  // Loads the status record when it is not loaded; false when it cannot be read.
  bool load() const;

  impl_t* impl_;
};

}  // namespace runtime
