// The archive reader on arbitrary files: opening, enumerating with and without the digest
// checks, and extracting at every position of the file. Any input is read or refused with
// runtime::kstar::error_t, within the decoding ceiling.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kstar_fuzz_file.h"
#include "runtime/init/tunables.h"
#include "runtime/kstar/archive.h"

namespace {

using runtime::kstar::ar_t;

// Entries as (position, size).
std::vector<std::pair<std::uint64_t, std::uint64_t>> enumerate(const std::string& path, bool check) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
  ar_t ar(path, false);
  try {
    if (!ar.open(true)) return found;
    ar.enumerate([&found](const std::string&, runtime::kstar::flag_t, std::uint64_t, std::uint64_t ulen, unsigned char*,
                          unsigned, std::uint64_t pos, unsigned) { found.emplace_back(pos, ulen); },
                 check, check ? ar_t::datafunc([](unsigned char*, unsigned) {}) : ar_t::datafunc());
  } catch (const runtime::kstar::error_t&) {
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  runtime::kstar::fs::max_data_size = 1 << 20;
  const std::string& path = kstar_fuzz::write_input(data, size);
  auto entries = enumerate(path, true);
  const auto unchecked = enumerate(path, false);
  entries.insert(entries.end(), unchecked.begin(), unchecked.end());

  ar_t ar(path, false);
  try {
    if (!ar.open(true)) return 0;
  } catch (const runtime::kstar::error_t&) {
    return 0;
  }
  std::vector<unsigned char> buf;
  const auto extract = [&](std::uint64_t pos, std::uint64_t length) {
    buf.resize(length);
    try {
      ar.extract(buf.data(), static_cast<unsigned>(length), pos);
    } catch (const runtime::kstar::error_t&) {
    }
  };
  for (const auto& [pos, length] : entries)
    if (length <= runtime::kstar::fs::max_data_size) extract(pos, length);
  for (std::size_t pos = 0; pos < size; ++pos) extract(pos, 16);
  return 0;
}
