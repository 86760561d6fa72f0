// The file cache: a content-addressed store of downloaded files in the ".cache" directory of
// the host's var directory, so that a file that several revisions or products hold is
// downloaded once and hard-linked into each.
//
// A cached file is <root>/<xy>/<md5>.<size>, xy being the last two characters of the digest
// text (hexadecimal digits only); further copies of a content whose file reached the file
// system's link limit are that name followed by ".1" ... ".99". Files are never written in
// place: every file that appears under a cache name was complete before it got the name (a
// hard link, or a rename of a finished temporary file), so processes that share a cache see
// only whole files. Directory walks never follow symbolic links.
//
// A cache in the run's own work directory (server_t::own_work_dir), which nothing but this
// process writes in, holds the files it is given where they are: store() notes the file as
// lent (see lend) instead of linking it under its cache name, release() only forgets it, and
// link() places a content from the files noted for it without looking for copies on disk,
// which only this object could have made. Every file is still checked by the digest of its own
// bytes before it is linked. Digest texts that are not 32 hexadecimal digits, and store_mem(),
// keep to the cache directory. Its download files lie in the cache directory itself: there are
// no copies to spread over directories.
//
// Threads: make_name, the download paths, link, lend and release leave the object's own state
// alone (the lent records, and the making of the directory, have locks of their own) and may
// run beside any other call; store, store_mem, remove, clear and validate may make the cache
// directory again and run one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/fs/file.h"
#include "runtime/text/lstr.h"

class server_t;

namespace server {

class file_cache_t {
 public:
  // Copies of one content besides the base name.
  static constexpr unsigned k_max_copies = 99;

  // The cache of the host's var directory; touches nothing on disk.
  explicit file_cache_t(const server_t& server);
  file_cache_t(const file_cache_t&) = delete;
  file_cache_t& operator=(const file_cache_t&) = delete;

  // Nothing to do; the host calls it once after construction.
  void init() {}
  const std::string& path() const noexcept { return root_.full_path(); }

  // The base name of a content. BUG_exception for a digest text shorter than two characters
  // or holding anything but hexadecimal digits.
  std::string make_name(const std::string& md5, std::uint32_t size) const;
  // Temporary names of downloads in progress; the directories above are made (failures are
  // left to the download). In an own work directory they lie in the cache directory itself.
  std::string http_download_path(const std::string& md5, std::uint32_t size) const;
  std::string kscp_download_path(const std::string& md5, std::uint32_t size) const;

  // Places the cached content at `dest` as a hard link (dest is replaced). With `check`, every
  // copy of the content is first compared with its name (size, then MD5); a copy that does not
  // match removes all copies of that content. Without a copy, a file lent to the cache (lend)
  // of the content is linked instead, once its size and MD5 still hold (checked whatever
  // `check` says). In an own work directory only lent files are looked at. False when no valid
  // copy exists, when the cache and dest cannot be linked (another file system, or one without
  // hard links), and after invalid copies were removed. Throws io_error_exception when a link or
  // copy fails otherwise.
  bool link(const std::string& dest, const std::string& md5, std::uint32_t size, bool check);
  // Lends the file `directory`/`name`, a file of a committed revision that holds the content
  // of `md5` and `size`, to the cache for the life of this object: link() may place the
  // content from it. The file is never changed or removed by the cache; one that no longer
  // holds the content is passed over (and forgotten). Records are kept compactly (the raw
  // digest, the size, the directory once for all its files, the name); a digest text that is
  // not 32 hexadecimal digits is not lent.
  void lend(const std::string& directory, const std::string& name, const std::string& md5, std::uint32_t size);
  // Puts the file at `path` into the cache under the digest and size (computed when not
  // given). Nothing is done when the cache already has that content, whatever the cached file
  // holds. Throws io_error_exception. In an own work directory the file is lent to the cache
  // where it is (see lend), as it is: link() checks it.
  void store(const std::string& path, const std::string& md5, std::uint32_t size);
  void store(const std::string& path);
  // Removes the cached copy of the content that is the file at `path` itself (a hard link of
  // it), so that the cache no longer holds the file: what becomes of the cache later leaves
  // the file as it is, and a digest this process holds of the file stays with it. Failures
  // are logged. In an own work directory the file, stored there, is only forgotten.
  void release(const std::string& path, const std::string& md5, std::uint32_t size);
  // The same for bytes in memory.
  void store_mem(runtime::lstr_t data, const std::string& md5);
  void store_mem(runtime::lstr_t data);
  // Removes the base copy of a content and forgets the files lent with it; failures are logged.
  void remove(const std::string& md5, std::uint32_t size);
  // Removes the files last read `seconds` ago or earlier (seconds 0: only those with no access
  // time at all); with `if_no_refs` a file linked anywhere else stays. Failures are logged.
  void clear(int seconds, bool if_no_refs);
  // Removes every name that is not a valid cache name, and every file whose size or MD5 does
  // not match its name. Failures are logged.
  void validate();

 private:
  using raw_md5_t = std::array<unsigned char, 16>;

  // Makes the cache directory (replacing anything else of its name); io_error_exception.
  void ensure_root();
  // The path of a content in the cache: in the directory named by its digest's last two digits
  // when `spread`, else in the cache directory itself.
  std::string name_in_cache(const std::string& md5, std::uint32_t size, bool spread) const;
  std::string temporary_path(const std::string& md5, std::uint32_t size, const char* suffix) const;
  // Removes `dest`, or makes the directories above it.
  static void prepare_destination(const std::string& dest);
  // link() from a lent file of the content.
  bool link_lent(const std::string& dest, const raw_md5_t& md5, std::uint32_t size, const std::string& md5_text);

  // A lent file. `name_length` 0: forgotten (names are never empty).
  struct lent_t {
    raw_md5_t md5;
    std::uint32_t size;
    std::uint32_t directory;  // in lent_directories_
    std::uint32_t name_at;    // in lent_names_
    std::uint32_t name_length;
  };
  static constexpr std::uint32_t k_free_slot = ~std::uint32_t(0);

  // With lent_lock_ held: notes the file `directory`/`name` (name not empty) for the content.
  void add_lent(const std::string& directory, const std::string& name, const raw_md5_t& md5, std::uint32_t size);
  // The path of a lent record.
  std::string lent_path(const lent_t& record) const;
  // The slot a content's search starts at.
  std::size_t first_slot(const raw_md5_t& md5, std::uint32_t size) const noexcept;
  // The first lent record of the content that is not forgotten, in the order they were lent,
  // and whose path is `path` when that is given; null when there is none.
  lent_t* find_lent(const raw_md5_t& md5, std::uint32_t size, const std::string* path);
  void forget(lent_t& record) noexcept;
  // Makes room for `more` records: the slots grow once they are half full, and forgotten records
  // go then or once they are most of the records.
  void reserve_lent(std::size_t more);
  // Gives record `at` of lent_ the first free slot on its way (room is reserved).
  void place_lent(std::size_t at) noexcept;

  runtime::file_t root_;
  // The cache lies in the run's own work directory.
  const bool own_;
  // Lent files, in the order they were lent; found by content through `lent_slots_` (open
  // addressing, linear probing; a record's slot stays until the slots are made again).
  std::mutex lent_lock_;
  std::vector<lent_t> lent_;
  std::vector<std::uint32_t> lent_slots_;
  std::size_t lent_forgotten_ = 0;
  std::vector<std::string> lent_directories_;
  std::unordered_map<std::string, std::uint32_t> lent_directory_index_;
  std::string lent_names_;
  // In an own work directory: the cache directory has been made (with those above it).
  mutable std::mutex made_lock_;
  mutable bool made_root_ = false;
};

using sh_file_cache_t = std::shared_ptr<file_cache_t>;

}  // namespace server
