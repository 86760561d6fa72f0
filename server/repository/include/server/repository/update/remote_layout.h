// Where a product's files lie on the update network, below the update path of a server:
//
//   <dir>/current                   the current revision number, signed
//   <dir>/<REV>/state.z0            the state listing of revision REV, signed, LZMA-packed
//   <dir>/<REV>/<name>[.z0]         a file of the revision (".z0": LZMA-packed)
//   <dir>/diffs/<FROM>-<TO>/...     the differential listing and patches between two revisions
//
// <dir> is the product's name without everything up to its first '-'; revision numbers are
// written in their full form.
#pragma once

#include <cstdint>
#include <string>

#include "server/repository/entries/entry.h"
#include "server/repository/revision/revnum.h"

namespace server::repository::utils {

// "current"
extern const char* const k_current_file;

// The most a signed text of the update network (the product list, a "current" file, a state or
// differential listing) may hold, as served and unpacked: far above any real one (the listing
// of a revision of 100,000 files takes a few MiB).
constexpr std::uint32_t k_max_listing_size = 64u << 20;

// LZMA-alone data of `size` bytes packs into at most about 1.5 % more plus its header; a
// packed body beyond this bound cannot be the data.
constexpr std::uint64_t packed_bound(std::uint64_t size) { return size + size / 16 + 4096; }

// The most a body fetched into memory may hold.
constexpr std::uint64_t k_max_memory_body = std::uint64_t(1) << 30;

// The most the binary patch of an entry may hold, unpacked: a patch that makes `size` bytes
// has its 40-byte header, one 24-byte control triple for each byte it makes and one more, and
// the `size` bytes of its diff and extra blocks. The patch of an ".lzma" file makes its
// unpacked content, whose size no listing gives: k_max_memory_body.
std::uint64_t patch_bound(const entry_t& entry);

// A revision's name, on the update network and in the repository: its number in full form.
std::string revision_name(const revnum_t& revision);

// The product's directory: leading '-' skipped, then everything up to and including the first
// '-' ("10-kstbases" gives "kstbases"); a name without '-' is its own directory.
std::string remote_dir(const std::string& product);
// "<REV>/state.z0"
std::string state_path(const revnum_t& revision);
// "<prefix>/<name>", with ".z0" for a file the server keeps packed.
std::string remote_file_path(const std::string& prefix, const sh_entry_t& entry);

}  // namespace server::repository::utils
