#include "protocol/algo/chunks_map.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace network::proto::algo {

void chunks_map_t::add(std::uint64_t offset, std::uint64_t size) {
  if (size > UINT64_MAX - offset) throw std::out_of_range("chunk end beyond 2^64 - 1");
  // Before this add no two ranges touched: only the neighbours of this one can merge with it.
  // The range that starts at or below the offset takes it in when it reaches it (a range at
  // the same offset included); otherwise the new range goes in before the next one.
  auto next = chunks_.upper_bound(offset);
  std::uint64_t end = offset + size;
  auto at = next;
  if (next != chunks_.begin() && std::prev(next)->first + std::prev(next)->second >= offset) {
    at = std::prev(next);
    if (end <= at->first + at->second) return;
    at->second = end - at->first;
  } else {
    at = chunks_.emplace_hint(next, offset, size);
  }
  for (; next != chunks_.end() && next->first <= end; next = chunks_.erase(next))
    end = std::max(end, next->first + next->second);
  at->second = end - at->first;
}

bool chunks_map_t::assembled(std::uint64_t total) const {
  return chunks_.size() == 1 && chunks_.begin()->first == 0 && chunks_.begin()->second == total;
}

bool chunks_map_t::contains(std::uint64_t offset, std::uint64_t size) const {
  if (size > UINT64_MAX - offset) return false;
  // Only the last range that starts at or below `offset` can cover it.
  auto at = chunks_.upper_bound(offset);
  if (at == chunks_.begin()) return false;
  --at;
  return offset + size <= at->first + at->second;
}

std::uint64_t chunks_map_t::count() const {
  std::uint64_t held = 0;
  for (const auto& [offset, size] : chunks_) held += size;
  return held;
}

void chunks_map_t::missed(std::uint64_t total, std::deque<chunk_t>& out) const {
  out.clear();
  if (chunks_.empty()) {
    out.push_back({0, total});
    return;
  }
  std::uint64_t from = 0;
  for (const auto& [offset, size] : chunks_) {
    if (offset > from) out.push_back({from, offset - from});
    from = offset + size;
  }
  if (from < total) out.push_back({from, total - from});
}

}  // namespace network::proto::algo
