// The content cache: one process-wide record per distinct content (size and MD5) of the live
// entries, with the file's bytes loaded on first request and shared by every request that
// sends them, dropped again when they were not used for a while.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/time/timestamp.h"
#include "server/repository/entries/entry.h"

namespace server::repository {

// Called once per record, in record order, while the cache is locked: md5, size, whether the
// content is loaded, live entries of that content, last use (timestamp ticks), and the root
// and name of the entry that created the record.
using cache_enum_func = std::function<void(const std::string& md5, std::uint32_t size, bool loaded, std::uint32_t refs,
                                           std::uint64_t last_use, const runtime::sh_string_t& root, const runtime::sh_string_t& name)>;

namespace internals {

namespace repo_cache {

struct stat_t {
  std::uint64_t mrsize = 0;  // the highest rsize seen
  std::uint64_t mvsize = 0;  // the highest vsize seen
  std::uint64_t rsize = 0;   // bytes of content held in memory
  std::uint64_t vsize = 0;   // rsize plus the bytes every live request hands out
  std::uint32_t msaved = 0;  // the highest saved seen
  std::uint32_t saved = 0;   // (vsize - rsize) x 100 / rsize; 0 when vsize <= rsize or rsize is 0
  std::uint64_t calls = 0;   // get_file lookups
  std::uint64_t hits = 0;    // lookups that found a record

  void calculate_statistics() noexcept;
  // "hits: H, calls: C, vsize: ..., rsize: ..., mvsize: ..., mrsize: ..., saved: S%, msaved: M%"
  std::string statistics() const;
};

}  // namespace repo_cache

class repo_cache_t : public std::enable_shared_from_this<repo_cache_t> {
 public:
  // Last use that no clearing with a finite limit passes.
  static constexpr std::uint64_t k_forever = 0x7FFFFFFFFFFFFFFFull;

  // A new, empty cache.
  static std::shared_ptr<repo_cache_t> create();

  // A live entry of this content appears / goes (every entry's constructor and destructor).
  virtual void add_ref(const entry_t& entry) = 0;
  virtual void release(const entry_t& entry) = 0;
  virtual ~repo_cache_t();
  // Every record counts as used forever.
  virtual void keep_cached_data() = 0;
  // Drops the loaded contents not used since `limit` that no request is sending; the records
  // stay. A limit of k_forever ignores the time.
  virtual void clear_cached_data(runtime::timestamp_t limit) = 0;
  // Forgets every record and resets the statistics.
  virtual void clear_all() = 0;
  // The entry's content has a record with loaded content.
  virtual bool is_cached(const entry_t& entry) = 0;
  virtual void cache_enum(const cache_enum_func& func) = 0;
  // The content of root/name from `offset` on, loaded on first request and checked against the
  // entry's size and digest; its buffer is shared by every request of that content. Empty when
  // no entry of that content lives, and for an offset at or beyond the end of a content.
  // io_error_exception when the file is gone, repository_exception when it was changed.
  virtual network::sh_request_queue get_file(const entry_t& entry, unsigned offset, const std::string& name,
                                             const std::string& root) = 0;
  virtual void get_stat(repo_cache::stat_t& out) = 0;
};

using sh_repo_cache_t = std::shared_ptr<repo_cache_t>;

}  // namespace internals

// The process-wide content cache; every entry takes a copy when it is built.
extern const internals::sh_repo_cache_t repo_cache;

}  // namespace server::repository
