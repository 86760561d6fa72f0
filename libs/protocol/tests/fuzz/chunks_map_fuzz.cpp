// The chunk map against a model of the bytes of a small entity as a bit set. Each step takes
// three bytes: an offset and a size (0 to 31) of a range to add, then one to ask about. The
// model keeps the bits held and the offsets of the empty ranges added; an empty range stays
// in the map where no byte is held at or just below it. After every step the map's gaps,
// count, containment and completeness must be those of the model. A last odd byte adds a
// range whose end passes 2^64 - 1, which must be refused without a change.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>
#include <stdexcept>
#include <vector>

#include "protocol/algo/chunks_map.h"

namespace {

using network::proto::algo::chunk_t;
using network::proto::algo::chunks_map_t;

constexpr std::size_t universe = 512;

struct model_t {
  std::bitset<universe> held;
  std::set<std::uint64_t> empty;  // offsets of empty ranges added

  // The ranges the map must hold, in order.
  std::vector<chunk_t> ranges() const {
    std::vector<chunk_t> out;
    for (std::uint64_t at = 0; at < universe;) {
      const bool marker = empty.count(at) != 0 && !held[at] && (at == 0 || !held[at - 1]);
      if (held[at]) {
        std::uint64_t end = at;
        while (end < universe && held[end]) ++end;
        out.push_back({at, end - at});
        at = end;
      } else {
        if (marker) out.push_back({at, 0});
        ++at;
      }
    }
    return out;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chunks_map_t map;
  model_t model;
  std::size_t at = 0;
  for (; at + 3 <= size; at += 3) {
    const std::uint64_t offset = data[at] + (data[at + 2] & 0xE0);  // up to 479
    const std::uint64_t length = data[at + 1] & 31;
    map.add(offset, length);
    for (std::uint64_t b = offset; b < offset + length; ++b) model.held[b] = true;
    if (length == 0) model.empty.insert(offset);

    const std::vector<chunk_t> ranges = model.ranges();
    std::deque<chunk_t> expected;
    if (ranges.empty()) expected.push_back({0, universe});
    std::uint64_t from = 0;
    for (const chunk_t& r : ranges) {
      if (r.offset > from) expected.push_back({from, r.offset - from});
      from = r.offset + r.size;
    }
    if (!ranges.empty() && from < universe) expected.push_back({from, universe - from});
    std::deque<chunk_t> gaps;
    map.missed(universe, gaps);
    check(gaps == expected);
    check(map.count() == model.held.count());
    check(map.assembled(ranges.size() == 1 ? ranges[0].size : universe) ==
          (ranges.size() == 1 && ranges[0].offset == 0));

    const std::uint64_t q_offset = (data[at + 1] >> 5) | ((data[at + 2] & 31u) << 3);  // up to 255
    const std::uint64_t q_size = data[at] & 63;
    bool covered = false;
    for (const chunk_t& r : ranges) covered |= r.offset <= q_offset && q_offset + q_size <= r.offset + r.size;
    check(map.contains(q_offset, q_size) == covered);
  }
  if (at < size) {
    const std::uint64_t before = map.count();
    try {
      map.add(UINT64_MAX - data[at], std::uint64_t{data[at]} + 1);
      std::abort();
    } catch (const std::out_of_range&) {
    }
    check(map.count() == before);
  }
  return 0;
}
