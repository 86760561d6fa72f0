// Reading zip archives entry by entry over minizip, and unpacking a whole archive into a
// directory.
//
// The members of unzip::file never throw: they return minizip result codes (0 success, -100
// end of the entry list, -1 system error, -102 invalid parameter, -103 invalid zip file, -104
// internal error, -105 CRC error, -106 an entry of 4 GiB or more read into memory).
#pragma once

#include <string>
#include <vector>

struct unz_file_info64_s;

namespace runtime {

void unzip_all(const char* archive, const char* directory);

namespace unzip {

class file {
 public:
  file() noexcept = default;
  explicit file(const char* archive);
  ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  bool open(const char* archive);
  void close();
  bool is_opened() const noexcept { return handle_ != nullptr || bare_; }

  void goto_first();
  int goto_first_rc();  // -100 when the archive has no entries
  bool goto_next();
  int goto_next_rc();  // -100 after the last entry

  // The current entry's record (may be null), name, extra field and comment.
  int get_cur_file_info_rc(unz_file_info64_s* info, std::string& name, std::vector<char>& extra,
                           std::string& comment);
  // The current entry's content; a damaged or short entry is an error.
  int get_cur_file_rc(std::vector<char>& out, const char* password);
  // Writes the current entry to `target` (a directory entry creates a directory).
  int extract_rc(const char* target, const char* password);
  // The archive's comment; length -1 asks the archive for it.
  int get_global_comment(std::string& out, long length);

  static std::string error(int code);

 private:
  friend void runtime::unzip_all(const char* archive, const char* directory);
  // Writes the current entry, whose record is given, to `target`.
  int extract_current(const unz_file_info64_s& info, const std::string& name, const char* target,
                      const char* password);

  void* handle_ = nullptr;
  std::string name_;
  // An archive that is nothing but its end record (written without entries): minizip does not
  // open it, so its comment is kept here and it has no entries.
  bool bare_ = false;
  std::string bare_comment_;
};

}  // namespace unzip

// Unpacks every entry into `directory`. Entry names that are empty, absolute, drive-prefixed
// or hold "..", a backslash or a NUL are refused with unzip_exception before anything is
// written for them; files extracted before a failure stay.
void unzip_all(const char* archive, const char* directory);
// The archive's global comment, empty when it has none.
std::string unzip_comment(const char* archive);

}  // namespace runtime
