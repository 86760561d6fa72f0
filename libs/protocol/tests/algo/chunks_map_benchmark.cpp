// The chunk map under 1 million adds (goal: about a second): random 4 KiB pieces of a 4 GiB
// entity, and the pieces of a 4 GiB entity in an order shuffled within windows of 64, as a
// receiver with requests in flight sees them.
// Usage: kstprotocol-chunks-map-benchmark [adds, default 1000000]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "protocol/algo/chunks_map.h"

namespace {

using clock_type = std::chrono::steady_clock;

void run(const char* name, const std::vector<std::uint64_t>& offsets, std::uint64_t size) {
  network::proto::algo::chunks_map_t map;
  const auto start = clock_type::now();
  for (const std::uint64_t offset : offsets) map.add(offset, size);
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("  %-22s %8.3f s  %10.0f adds/s  (%llu bytes held)\n", name, seconds, offsets.size() / seconds,
              static_cast<unsigned long long>(map.count()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t adds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  constexpr std::uint64_t piece = 4096;
  std::mt19937_64 gen(1);
  std::vector<std::uint64_t> offsets(adds);
  for (auto& o : offsets) o = (gen() % (std::uint64_t{1} << 20)) * piece;
  std::printf("chunk map, %zu adds of %llu bytes\n", adds, static_cast<unsigned long long>(piece));
  run("random", offsets, piece);
  for (std::size_t i = 0; i < adds; ++i) offsets[i] = i * piece;
  for (std::size_t i = 0; i < adds; i += 64)
    std::shuffle(offsets.begin() + i, offsets.begin() + std::min(adds, i + 64), gen);
  run("shuffled in windows", offsets, piece);
  return 0;
}
