// Binary patches: the old version of some data plus a patch give the new version.
//
// The patch is an uncompressed bsdiff-4 layout with its own magic number: a 40-byte header
// (magic 0x00000000ECDF0001, new size, control, diff and extra block lengths, each a 64-bit
// sign-magnitude number), then the control block (triples x, y, z), the diff block (bytes
// added to old bytes) and the extra block (bytes copied as they are).
#pragma once

#include <string>

#include "runtime/stats/atomic.h"

#include "runtime/text/lstr.h"

namespace runtime::bsdiff {

// Replaces `out` by the new data. A malformed patch raises BUG_exception ("corrupt patch,
// ...") and leaves `out` untouched.
void apply_patch(lstr_t old_data, lstr_t patch, std::string& out);

// The same for files: the new file is written under a temporary name beside `new_file` and
// renamed over it once complete, in memory that does not grow with the sizes (the old file is
// mapped, the patch read block by block, the new data written as it is made). A malformed
// patch raises the same BUG_exception and leaves `new_file` as it was; file errors raise
// io_error_exception.
void apply_patch(const char* old_file, const char* patch_file, const char* new_file);

// Replaces `out` by a patch that turns `old_data` into `new_data`.
void make_patch(lstr_t old_data, lstr_t new_data, std::string& out);

// Statistics, updated while statistics are switched on; times in 10-ns ticks of thread CPU.
namespace stat::apply {
extern atomic::value64u_t calls;
extern atomic::value64u_t size;
extern atomic::value64u_t time;
}  // namespace stat::apply
namespace stat::create {
extern atomic::value64u_t calls;
extern atomic::value64u_t size;
extern atomic::value64u_t time;
}  // namespace stat::create

}  // namespace runtime::bsdiff
