// The file functions minizip reads an archive through: positioned reads (pread) through two
// windows of 64 KiB held in memory.
//
// Reading an archive, minizip goes back and forth between the central directory at its end
// and the entries' data from its start, and seeks before nearly every read, whether of a few
// bytes of a record or of 16 KiB of data; through stdio each of those is a system call or two.
// Here a seek only moves the position and a read is served from a window when it can be. A
// read past the end of a window refills the window that was read up to there, so each of the
// two streams of reads (records and data) keeps a window of its own; a read elsewhere refills
// the window used least recently, and one as long as a window goes straight to the caller.
#pragma once

#include <minizip/ioapi.h>

namespace runtime::codecs {

// Read-only functions: an open for writing fails with EINVAL; a failed open leaves errno as the
// system set it. The error function gives the errno of the last read or seek that failed, 0
// when none did.
zlib_filefunc64_def windowed_file_functions() noexcept;

}  // namespace runtime::codecs
