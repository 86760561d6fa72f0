// The content cache behind repo_cache_t.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/repository/cache/content_cache.h"
#include "server/repository/entries/digest_text.h"

namespace server::repository::internals {

class content_cache_t final : public repo_cache_t {
 public:
  void add_ref(const entry_t& entry) override;
  void release(const entry_t& entry) override;
  void keep_cached_data() override;
  void clear_cached_data(runtime::timestamp_t limit) override;
  void clear_all() override;
  bool is_cached(const entry_t& entry) override;
  void cache_enum(const cache_enum_func& func) override;
  network::sh_request_queue get_file(const entry_t& entry, unsigned offset, const std::string& name,
                                     const std::string& root) override;
  void get_stat(repo_cache::stat_t& out) override;

 private:
  struct usage_t {
    std::uint64_t last_use = 0;  // timestamp ticks
    std::uint32_t refs = 0;      // live entries of this content
    std::uint32_t cnt = 0;       // requests handed out and not yet destroyed
  };

  // A loaded content, counted in rsize and vsize while it lives. Requests that send it share
  // it, so it can outlive its record; it then finds the cache through `owner`, if the cache is
  // still there. Made under the cache's lock.
  struct req_t {
    req_t(content_cache_t& cache, std::shared_ptr<const std::string> content);
    ~req_t();
    std::weak_ptr<content_cache_t> owner;
    std::shared_ptr<const std::string> content;
  };

  // The location and name of the entry that made a record: the entry's own while the entry
  // lives (it lives until it leaves the record, and its name never changes), a copy of them
  // afterwards.
  class origin_t {
   public:
    explicit origin_t(const entry_t& entry) noexcept : bits_(reinterpret_cast<std::uintptr_t>(&entry)) {}
    origin_t(origin_t&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
    origin_t& operator=(origin_t&&) = delete;
    ~origin_t();
    runtime::sh_string_t root() const;
    const std::string& name() const noexcept;
    // The entry leaves the record that other entries keep: its location and name are copied.
    void leaving(const entry_t& entry);

   private:
    struct copy_t {
      runtime::sh_string_t root;
      std::string name;
    };
    static constexpr std::uintptr_t k_copy = 1;  // the bits are those of a copy_t
    const copy_t* copy() const noexcept { return reinterpret_cast<const copy_t*>(bits_ & ~k_copy); }
    std::uintptr_t bits_;
  };

  // The content while it is loaded.
  struct loaded_t {
    std::shared_ptr<req_t> holder;
  };

  // The digest text and size are the record's key, not repeated here.
  struct record_t {
    usage_t usage;
    std::unique_ptr<loaded_t> loaded;  // empty while the content is not loaded
    origin_t origin;
  };

  // Records are found by size and md5 text; they are listed in the order of size, then md5 byte
  // by byte (a proper prefix first). The id takes no part in either: it tells a record from a
  // later one of the same content, for the requests the record handed out.
  struct key_t {
    std::uint32_t size;
    std::uint32_t id;
    digest_text_t md5;
  };
  struct key_view_t {
    std::uint32_t size;
    const digest_text_t* md5;
  };
  static const digest_text_t& text(const key_t& key) noexcept { return key.md5; }
  static const digest_text_t& text(const key_view_t& key) noexcept { return *key.md5; }
  struct key_hash {
    using is_transparent = void;
    template <class A>
    std::size_t operator()(const A& a) const noexcept {
      return text(a).hash() ^ (static_cast<std::size_t>(a.size) * 0x9E3779B97F4A7C15ull);
    }
  };
  struct key_equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.size == b.size && text(a) == text(b);
    }
  };
  using records_t = std::unordered_map<key_t, record_t, key_hash, key_equal>;

  // The records in their order. Under the lock.
  std::vector<records_t::iterator> in_order();

  static std::uint64_t now() noexcept;
  // Under the lock.
  record_t* find(const entry_t& entry);
  // Under the lock: a request queue that sends the record's loaded content from `offset` on.
  network::sh_request_queue make_queue(const key_t& key, record_t& record, unsigned offset);

  // Re-entrant: cache_enum calls out with the lock held, and requests or contents released
  // inside the cache's own operations come back to it.
  std::recursive_mutex lock_;
  records_t records_;
  repo_cache::stat_t stat_;
  std::uint32_t next_id_ = 0;
};

}  // namespace server::repository::internals
