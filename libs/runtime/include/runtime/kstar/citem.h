// Cached file items: the in-memory copy of one file kept by a cache (its path, modification
// time, kind and bytes), read at once or, for large files, on first use; and the interface of
// the caches that keep them, with their statistics.
//
// Items count their size in the statistics of their cache while they live. Traces go to the
// subsystem "Cache" at ERROR while runtime::if_cache::DEBUG is set (KSTCSD_DEBUG_IFCACHE).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/sync/spinlock.h"
#include "runtime/text/lstr.h"
#include "runtime/utils/sh_string.h"

namespace asio {
class io_context;
}  // namespace asio

namespace runtime {

class file_t;
class regexp_t;
class if_citem_cache_t;

namespace if_cache {
// Files of kind "File" of this size or more are read on first use (not from the environment:
// a program may change it).
extern unsigned long max_preloaded_item_size;
}  // namespace if_cache

// A base that keeps the text of an object's last error.
struct errorinfo_t {
  virtual ~errorinfo_t();
  std::string error;
};

class citem_t;
using sh_citem_t = std::shared_ptr<citem_t>;

class citem_t : public errorinfo_t, public std::enable_shared_from_this<citem_t> {
  struct token_t {
    explicit token_t() = default;
  };

 public:
  enum type_t { type_file = 0, type_script = 1, type_web_session = 2, type_object = 3 };

  // One buffer of an item. Copies share the bytes: get hands out the very string that append
  // and skip_bytes change.
  class buf_t {
   public:
    buf_t();
    // From a file, which must exist (open_io_error_exception otherwise); the bytes are read at
    // once unless the kind is "File" and the file is max_preloaded_item_size or larger.
    buf_t(sh_string_t&& path, type_t type);
    buf_t(const sh_string_t& path, type_t type);
    buf_t(buf_t&& other) noexcept;
    buf_t(const buf_t& other);
    buf_t& operator=(buf_t&& other) noexcept { return assign(std::move(other)); }
    buf_t& operator=(const buf_t& other) { return assign(other); }
    buf_t& assign(buf_t&& other) noexcept;
    buf_t& assign(const buf_t& other);
    ~buf_t();

    // Reads the file when its bytes are not in memory; open_io_error_exception when it was
    // removed or changed its size since the buffer was built.
    void late_load();
    sh_string_t get();
    void append(const lstr_t& bytes);
    // BUG_exception when fewer bytes are held.
    void skip_bytes(unsigned n);
    void set_data(const lstr_t& bytes);

    std::shared_ptr<std::string> data;
    sh_string_t path;
    std::uint32_t size = 0;  // of the file, or of the bytes given to set_data
    bool loaded = false;

   private:
    // Checks the file and takes its size; reads it unless it is to be read on first use.
    void from_file(type_t type, const char* what);
  };

  // The only way to make an item.
  static sh_citem_t create(const std::string& path, long mtime, type_t type, if_citem_cache_t& cache);
  citem_t(token_t, const std::string& path, long mtime, type_t type, if_citem_cache_t& cache);
  ~citem_t() override;
  citem_t(const citem_t&) = delete;
  citem_t& operator=(const citem_t&) = delete;

  // Reads the file into `data` and counts its size in the cache's statistics; on failure the
  // error text says why and the result is false.
  bool load();
  // When dirty: writes the bytes back to the file (or removes it when `remove` is set). A
  // failure is logged and leaves the item dirty, so that the next flush tries again.
  void flush() noexcept;
  // "File", "Script", "Web-session", "Object", else "Unknown".
  static const char* type_name(type_t type);

  syncers::spinlock lock;
  buf_t data;
  buf_t code;
  sh_string_t path;
  std::atomic<long> mtime;
  type_t type;
  std::atomic<bool> dirty{false};
  std::atomic<bool> remove{false};
  if_citem_cache_t* cache;
  std::uint32_t accounted = 0;  // counted in the cache's statistics
};

// What a cache of items offers. The operations are for the implementation to provide; the
// bodies given here only raise BUG_exception "pure virtual `...' called".
class if_citem_cache_t {
 public:
  struct statistics_t {
    std::uint64_t hint = 0;
    std::uint64_t missed = 0;
    std::uint64_t invalid = 0;
    std::uint64_t errors = 0;
    std::uint64_t memory = 0;
    std::uint64_t maximum = 0;
    std::uint64_t requested = 0;
    std::uint64_t saved = 0;
    std::uint64_t memory_peak = 0;
    std::uint64_t maximum_peak = 0;
    std::uint64_t items = 0;
  };

  if_citem_cache_t();
  virtual ~if_citem_cache_t();
  if_citem_cache_t(const if_citem_cache_t&) = delete;
  if_citem_cache_t& operator=(const if_citem_cache_t&) = delete;

  virtual void start(asio::io_context& io) = 0;
  virtual void stop() = 0;
  virtual sh_citem_t get(const file_t& file, citem_t::type_t type) = 0;
  virtual void store_file(const std::string& name, const lstr_t& bytes) = 0;
  virtual void remove_file(const std::string& name) = 0;
  virtual void enumerate(const std::function<void(const sh_citem_t&)>& func, regexp_t* filter) = 0;
  // Drops every item; no body.
  virtual void clear() = 0;

  // Logs the statistics to "Cache" at NOTICE.
  void display();

  syncers::spinlock lock;  // guards stat
  statistics_t stat;
  std::uint32_t created;  // seconds since 1970
};

}  // namespace runtime
