#include "cache/file_digests.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "runtime/hash/digest.h"

namespace server::repository::file_digests {
namespace {

// A process that runs for long starts afresh past this many records: what goes is read again
// when it is asked for.
constexpr std::size_t k_max_records = std::size_t(1) << 20;

std::int64_t nanoseconds(const timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The same bytes as far as the identity tells, whatever the change time says.
bool same_bytes(const identity_t& a, const identity_t& b) noexcept {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

struct key_t {
  std::uint64_t device;
  std::uint64_t inode;
  friend bool operator==(const key_t&, const key_t&) = default;
};

struct key_hash_t {
  std::size_t operator()(const key_t& key) const noexcept {
    return std::hash<std::uint64_t>()(key.inode * 0x9E3779B97F4A7C15ull ^ key.device);
  }
};

struct record_t {
  identity_t identity;
  std::array<char, 32> md5;
};

class records_t {
 public:
  std::optional<std::string> find(const identity_t& identity) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = records_.find(key_of(identity));
    if (found == records_.end()) return std::nullopt;
    if (found->second.identity != identity) {
      // The file changed, or its inode holds another file now.
      records_.erase(found);
      return std::nullopt;
    }
    return std::string(found->second.md5.data(), found->second.md5.size());
  }

  void put(const identity_t& identity, const std::string& md5) {
    if (md5.size() != 32) return;
    record_t record{identity, {}};
    std::copy(md5.begin(), md5.end(), record.md5.begin());
    const std::lock_guard<std::mutex> guard(lock_);
    if (records_.size() >= k_max_records) records_.clear();
    records_.insert_or_assign(key_of(identity), record);
  }

 private:
  static key_t key_of(const identity_t& identity) noexcept { return {identity.device, identity.inode}; }

  std::mutex lock_;
  std::unordered_map<key_t, record_t, key_hash_t> records_;
};

records_t& records() {
  static records_t instance;
  return instance;
}

}  // namespace

std::optional<identity_t> identity_t::of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_t{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::string read_md5(const std::string& path, std::optional<identity_t>& identity) {
  identity = identity_t::of(path);
  runtime::hash::md5_t digest;
  std::string md5 = digest.update_from_file(path.c_str()).finalize().hex_digest();
  if (identity && identity != identity_t::of(path)) identity.reset();
  return md5;
}

std::string md5_of(const std::string& path) {
  if (const std::optional<identity_t> now = identity_t::of(path)) {
    if (std::optional<std::string> known = records().find(*now)) return std::move(*known);
  }
  std::optional<identity_t> identity;
  std::string md5 = read_md5(path, identity);
  if (identity) records().put(*identity, md5);
  return md5;
}

void moved(const identity_t& digested, const std::string& path, const std::string& md5) {
  const std::optional<identity_t> now = identity_t::of(path);
  if (now && same_bytes(digested, *now)) records().put(*now, md5);
}

void linked(const identity_t& before, const std::string& path) {
  if (const std::optional<std::string> md5 = records().find(before)) moved(before, path, *md5);
}

}  // namespace server::repository::file_digests
