// The twins of LZMA-compressed repository files (names ending in ".lzma"): an unpacked copy of
// each compressed content, made once for the whole process on first request and kept on disk
// in the cache directory, so that the unpacked content can be served like any other file.
//
// A twin is keyed by the compressed content, "<md5>;<size>", not by its path, so revisions
// that hold the same file share one twin. Its file is named "<md5>;<size>;<unpacked md5>": it
// is unpacked under the key alone and renamed to that name once complete, so a file under a
// twin name is always whole. Twins not used for some days are removed with their files.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/sync/mutex.h"
#include "server/repository/entries/entry.h"

namespace network {
class request_queue;
using sh_request_queue = std::shared_ptr<request_queue>;
}  // namespace network

namespace server::repository {

class lzma_twin_t {
 public:
  // A record not yet filled, last used now.
  explicit lzma_twin_t(std::string key);
  lzma_twin_t(const lzma_twin_t&) = delete;
  lzma_twin_t& operator=(const lzma_twin_t&) = delete;

  // Fills the record from a twin file and marks it ready. With `verify` the file's MD5 must be
  // the one its name gives. repository_exception for a name that is not a twin name or a file
  // that does not match it.
  void load(const runtime::file_t& file, bool verify);
  // The unpacked content; a twin whose file is gone is unpacked again from `compressed` (the
  // entry of this twin's compressed file, under `root`). repository_exception when no content
  // can be had.
  network::sh_request_queue get_file(const std::string& root, const sh_entry_t& compressed);

  bool ready() const noexcept { return ready_.load(std::memory_order_acquire) != 0; }
  // The rest is valid once the record is ready. The entry names the twin file.
  const sh_entry_t& entry() const noexcept { return entry_; }
  const std::string& key() const noexcept { return key_; }
  const std::string& file_name() const noexcept { return file_name_; }
  const std::string& compressed_md5() const noexcept { return compressed_md5_; }
  const std::string& unpacked_md5() const noexcept { return unpacked_md5_; }
  std::uint32_t compressed_size() const noexcept { return compressed_size_; }
  std::uint32_t unpacked_size() const noexcept { return unpacked_size_; }
  // Timestamp ticks of the last request.
  std::uint64_t last_use() const noexcept { return last_use_.load(std::memory_order_relaxed); }
  // The memory the record holds besides its entry.
  std::uint32_t obj_size() const noexcept;

 private:
  friend class lzma_twin_cache_t;

  std::atomic<std::uint32_t> ready_{0};
  sh_entry_t entry_;
  std::atomic<std::uint64_t> last_use_;
  std::string key_;
  std::string file_name_;
  std::string compressed_md5_;
  std::string unpacked_md5_;
  std::uint32_t compressed_size_ = 0;
  std::uint32_t unpacked_size_ = 0;
};

using sh_lzma_twin_t = std::shared_ptr<lzma_twin_t>;

class lzma_twin_cache_t {
 public:
  lzma_twin_cache_t() = default;
  lzma_twin_cache_t(const lzma_twin_cache_t&) = delete;
  lzma_twin_cache_t& operator=(const lzma_twin_cache_t&) = delete;

  // The twin of an LZMA-flagged entry whose file lies under `root`, unpacked on first request;
  // empty for any other entry. Two threads asking for one content unpack it once; different
  // contents unpack in parallel. The errors of unpacking pass through and the next request
  // tries again; repository_exception for an entry whose digest is not an MD5 text.
  sh_lzma_twin_t get(const std::string& root, const entry_t& entry);
  // Removes the twins not used for `days` days, with their files.
  void clear(unsigned days);

  // Where the twin files lie; empty (the working directory) until the host sets it.
  void set_directory(const std::string& directory);
  std::string directory();

 private:
  friend class lzma_twin_t;

  // The twin file path of a name.
  std::string path_of(const std::string& name) const;
  void unpack(const std::string& root, const entry_t& entry, lzma_twin_t& twin);
  // Forgets `stale` (when it is still the record of its key), then gets the twin again.
  sh_lzma_twin_t renew(const std::string& root, const entry_t& entry, const lzma_twin_t& stale);

  runtime::syncers::mutex lock_;
  std::string directory_;
  std::map<std::string, sh_lzma_twin_t> twins_;
  std::map<std::string, std::shared_ptr<runtime::syncers::mutex>> unpacking_;
};

// The twin cache of the process.
extern lzma_twin_cache_t twin_cache;

}  // namespace server::repository
