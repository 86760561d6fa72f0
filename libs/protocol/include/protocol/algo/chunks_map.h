// The byte ranges of one entity (a file arriving in pieces) that a receiver already holds:
// whether it is complete, whether a piece is there, how much is held and what is missing.
// A value type without a lock; one owner uses it at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

namespace network::proto::algo {

// The bytes from offset up to, not including, offset + size.
struct chunk_t {
  std::uint64_t offset;
  std::uint64_t size;

  bool operator==(const chunk_t&) const = default;
};

class chunks_map_t {
 public:
  // The union of everything added is kept as disjoint ranges that do not touch. A range of
  // size 0 is kept where nothing held starts, covers or ends at its offset. A range whose end
  // lies beyond 2^64 - 1 raises std::out_of_range.
  void add(std::uint64_t offset, std::uint64_t size);
  // One range is held, from 0 and of `total` bytes.
  bool assembled(std::uint64_t total) const;
  // One held range covers the whole of this one.
  bool contains(std::uint64_t offset, std::uint64_t size) const;
  // The bytes held.
  std::uint64_t count() const;
  // Replaces `out` by the missing ranges in ascending order: the gap before the first held
  // range and those between held ranges whole, the gap after the last up to `total`; an empty
  // map misses (0, total).
  void missed(std::uint64_t total, std::deque<chunk_t>& out) const;

 private:
  std::map<std::uint64_t, std::uint64_t> chunks_;  // offset -> size
};

}  // namespace network::proto::algo
