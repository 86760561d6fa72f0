// The MD5 digests of file contents this process has read or written, each kept with the
// identity of the bytes it came from: the file's device, inode, size, and modification and
// change times to the nanosecond. A digest is given out again only while the file has that
// very identity: a write, a truncation, a change of its times (touch -r included) or another
// file renamed over its name each change it. Nothing else stands in for reading a file: not a
// listing, not a time stamp, not a name.
//
// A rename or a hard link that this process itself makes changes a file's change time and
// nothing of its bytes: the digest goes along with the file (`moved`, `linked`) when the rest
// of its identity is still the one the digest was taken with.
//
// Process-wide; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace server::repository::file_digests {

// What identifies the bytes of a file.
struct identity_t {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  friend bool operator==(const identity_t&, const identity_t&) = default;

  // The regular file at `path` (a symbolic link is not followed); none for anything else.
  static std::optional<identity_t> of(const std::string& path);
};

// The lower-case hexadecimal MD5 of the file at `path`: the one recorded for the bytes it holds
// now, else read from them and recorded. Errors of the reading propagate.
std::string md5_of(const std::string& path);

// Reads and digests the file at `path` without recording: `identity` gets the identity the
// file had all through the reading, none when it changed meanwhile. Errors propagate.
std::string read_md5(const std::string& path, std::optional<identity_t>& identity);

// Records `md5` for the file at `path`, which had the identity `digested` when the digest was
// taken of its bytes (read, or written by this process) and has since only been renamed or
// linked by this process. Nothing is recorded when the file is another now or its bytes may
// have changed.
void moved(const identity_t& digested, const std::string& path, const std::string& md5);

// The file that had the identity `before` has been linked to `path` by this process: a digest
// recorded for it goes along.
void linked(const identity_t& before, const std::string& path);

}  // namespace server::repository::file_digests
