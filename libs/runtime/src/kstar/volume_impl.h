// The inside of a volume of the archive file system, shared with the volume chain: the entries,
// the handle and the volume's implementation.
//
// Locks: the volume mutex guards the reader, the entry set, the file status, the next change
// check and the generation; an entry's spin lock guards its bytes, size and last use; a
// handle's spin lock guards the handle. Order: chain mutex, volume mutex, handle spin lock,
// entry spin lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "runtime/fs/stat.h"
#include "runtime/kstar/archive.h"
#include "runtime/kstar/volume.h"
#include "runtime/sync/mutex.h"
#include "runtime/sync/spinlock.h"

namespace runtime::kstar::fs {

namespace impl {

// One file or directory of a volume.
struct file_data : std::enable_shared_from_this<file_data> {
  syncers::spinlock lock;
  std::shared_ptr<const std::string> name;  // normalised; the key of every index
  std::uint64_t pos = 0;                    // of the content in the archive
  std::uint32_t length = 0;                 // of the content in the archive
  std::uint32_t size = 0;                   // of the bytes held; follows replace_data
  std::uint32_t packed_size = 0;
  shared_char_array data;
  std::int64_t last_used = 0;  // ticks: last load, cache hit or handle release
  std::uint32_t mtime = 0;     // of the archive
  bool is_dir = false;
};

using sh_file_data = std::shared_ptr<file_data>;

// Entries keyed by the bytes of their names.
struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept;
  std::size_t operator()(const sh_file_data& entry) const noexcept { return (*this)(*entry->name); }
};
struct name_equal {
  using is_transparent = void;
  static std::string_view key(std::string_view name) noexcept { return name; }
  static std::string_view key(const sh_file_data& entry) noexcept { return *entry->name; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return key(a) == key(b);
  }
};
using files_t = std::unordered_set<sh_file_data, name_hash, name_equal>;

// In place: backslashes become "/", one leading "/" goes; with `strip_trailing` also one
// trailing "/" of a name longer than one character.
void normalize_name(std::string& name, bool strip_trailing);

// "" for one, "s" for any other count.
const char* plural(std::uint64_t count) noexcept;

}  // namespace impl

class volume::impl : public std::enable_shared_from_this<volume::impl> {
 public:
  using entry_t = fs::impl::file_data;
  using sh_entry = fs::impl::sh_file_data;

  impl(const char* path, bool verify);
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  // The first open and scan; the failure text, empty on success.
  std::string start();

  // A new handle on one of this volume's entries (or on an entry of an earlier generation).
  sh_data make_handle(const sh_entry& entry);
  // The entry of a normalised name; empty when there is none. Volume lock held.
  sh_entry find(std::string_view name) const;
  // Whether a minute passed since the last check and the archive file changed since it was
  // read. Volume lock held.
  bool needs_refresh();
  // needs_refresh under the volume lock.
  bool check_refresh();
  // The bytes of an entry, loaded when needed; with `force` the volume reloads first. The
  // entry may be replaced by the current one of its name.
  content_t load_data(bool force, sh_entry& entry);
  // Releases bytes nobody used within `ttl`, or reloads a changed archive instead.
  void drop_pass(logging::subsystem_t subsystem, const timegap_t& ttl);

  const std::string& name() const { return reader->name(); }

  mutable syncers::mutex lock;
  std::unique_ptr<ar_t> reader;
  fs::impl::files_t files;
  ::runtime::fs::stat_t stat;
  std::int64_t next_check = 0;
  std::uint32_t generation = 0;
  bool verify;

 private:
  // Opens `ar`; on success the generation counts one more. The failure text, or empty.
  std::string open(ar_t& ar, std::uint32_t& counter, ::runtime::fs::stat_t& status) const;
  // Reads the entries of an open archive into `into`. The failure text, or empty.
  std::string scan(ar_t& ar, fs::impl::files_t& into, std::uint32_t counter) const;
  // Replaces the reader and the entries by those of the file now on disk, unless it cannot be
  // read. Volume lock held.
  void reload();
  // Decompresses an entry's content; nothing when that fails. Volume lock held.
  content_t extract(entry_t& entry) const;
};

}  // namespace runtime::kstar::fs
