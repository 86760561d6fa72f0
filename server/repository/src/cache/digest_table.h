// The records of file digests by the file's device and inode, as the process keeps them
// (file_digests.cpp): their types, and the table that holds them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cache/file_digests.h"
#include "server/repository/entries/digest_text.h"

namespace server::repository::file_digests::internals {

struct key_t {
  std::uint64_t device;
  std::uint64_t inode;
  friend bool operator==(const key_t&, const key_t&) = default;
};

inline std::uint64_t hash_of(const key_t& key) noexcept {
  std::uint64_t h = key.inode * 0x9E3779B97F4A7C15ull ^ key.device;
  h ^= h >> 31;
  return h * 0xBF58476D1CE4E5B9ull;
}

// The digest's 16 bytes. Digests are kept in lower-case hexadecimal only, as they are made.
using md5_bytes_t = digest_bytes_t;

// A record besides its key (the device and inode): the rest of the identity and the digest.
struct held_t {
  std::int64_t size;
  std::int64_t mtime_ns;
  std::int64_t ctime_ns;
  md5_bytes_t md5;

  bool of(const identity_t& identity) const noexcept {
    return size == identity.size && mtime_ns == identity.mtime_ns && ctime_ns == identity.ctime_ns;
  }
};

struct record_t {
  key_t key;
  held_t held;
};

// Records by key, in one array (open addressing, linear probing): a record costs its own bytes
// and no node of its own. Not locked: its owner locks it.
class record_table_t {
 public:
  // The record of the key; null when there is none. Valid until the table next changes.
  held_t* find(const key_t& key) noexcept;
  // Adds the record, or replaces the one of its key. A record of device k_free_device (which no
  // file system has) is not kept.
  void put(const record_t& record);
  void erase(const key_t& key) noexcept;
  // Every record goes, and the room they took.
  void clear() noexcept;
  std::size_t size() const noexcept { return size_; }

  // A slot whose key has this device is free.
  static constexpr std::uint64_t k_free_device = ~std::uint64_t(0);

 private:
  std::size_t mask() const noexcept { return slots_.size() - 1; }
  std::size_t first(const key_t& key) const noexcept { return static_cast<std::size_t>(hash_of(key)) & mask(); }
  std::size_t next(std::size_t at) const noexcept { return (at + 1) & mask(); }
  void grow();

  std::vector<record_t> slots_;  // a power of two of them, at most seven eighths in use
  std::size_t size_ = 0;
};

}  // namespace server::repository::file_digests::internals
