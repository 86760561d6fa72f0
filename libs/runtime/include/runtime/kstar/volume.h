// A volume of the read-only archive file system: one archive container indexed by name.
//
// Names are normalised for the index and for lookups: backslashes become "/", one leading "/"
// goes, and a lookup also drops one trailing "/". Every directory that a record names, or that
// holds a file, gets a directory entry; so does the root (the empty name). Of two records of
// one name the later wins.
//
// A file's bytes are decompressed whole on its first use and shared by every handle that
// obtained them until a drop pass releases them after their time to live. At most once a
// minute a use notices that the archive file was replaced on disk; the volume then reads the
// new file, and keeps serving the old entries when the new one cannot be read. Handles outlive
// their volumes: they keep what they last obtained.
//
// Any thread may use volumes and handles. The volume's lock is not recursive: the callable of
// list_files must not call into the same volume. Log lines go to the subsystem "KARFS".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/logging/subsystem.h"
#include "runtime/text/lstr.h"
#include "runtime/time/timegap.h"
#include "runtime/utils/shared_char_array.h"

namespace runtime::kstar::fs {

// The bytes of a file: `size` bytes; an empty file is size 0 with one zero byte, so that it
// differs from nothing (size 0, no bytes) as given for directories, failures and entries that
// are gone.
struct content_t {
  std::uint64_t size = 0;
  shared_char_array bytes;
};

// A handle on one entry of a volume.
class data {
 public:
  virtual ~data();
  // The file's bytes, loaded on first use and again after the archive changed.
  virtual content_t get_data() = 0;
  virtual std::uint64_t get_packed_size() const = 0;
  // The archive's name while its volume lives (valid until the volume reloads or goes),
  // else "destroyed volume".
  virtual const std::string& get_volume_name() const = 0;
  // Modification time of the archive, seconds since 1970.
  virtual std::uint32_t get_mtime() const = 0;
  virtual bool is_dir() const = 0;
  // Replaces the bytes in memory, for this handle and for the handles made later, when
  // `expected` is what this handle holds; the archive is not touched.
  virtual void replace_data(const lstr_t& bytes, const content_t& expected) = 0;
};

// Empty when nothing was found.
using sh_data = std::shared_ptr<data>;

class chain;

class volume : public std::enable_shared_from_this<volume> {
 public:
  class impl;
  using sh_impl = std::shared_ptr<impl>;
  // Called with an entry's name, size and packed size; false ends the walk.
  using list_files_func = std::function<bool(const std::string& name, std::uint64_t size, std::uint64_t packed_size)>;

  // Opens and scans the archive (".kar" is appended to a path without extension); `verify`
  // checks every digest while scanning. A failure is kept in `error`; read errors during the
  // scan throw runtime::kstar::error_t.
  volume(const char* path, bool verify);
  // Another wrapper of an existing volume.
  explicit volume(const sh_impl& implementation);
  explicit volume(sh_impl&& implementation);
  ~volume();
  volume(const volume&) = delete;
  volume& operator=(const volume&) = delete;

  // The archive's path, valid until the volume reloads or goes; empty without implementation.
  const std::string& get_name() const;
  // Entries, directories and the root included.
  unsigned total_files() const;
  sh_data find_file(std::string name) const;
  bool is_file_here(std::string name) const;
  // Walks the entries in the index's own order until the callable returns false.
  void list_files(const list_files_func& func) const;
  // Releases the bytes that nobody holds and nobody used within `ttl`, or reloads a changed
  // archive instead; a summary line goes to `subsystem` at DEBUG2.
  void drop_loaded_files(logging::subsystem_t subsystem, const timegap_t& ttl) const;

  // Empty when the volume opened and scanned cleanly, else why not.
  std::string error;

 private:
  friend class chain;
  sh_impl impl_;
};

using sh_volume = std::shared_ptr<volume>;

}  // namespace runtime::kstar::fs
