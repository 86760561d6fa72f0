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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/fs/stat.h"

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
  // The file a status record describes, when the record is a regular file's; none for anything
  // else. The record must be one read without following a symbolic link (a directory
  // listing's).
  static std::optional<identity_t> of(const runtime::fs::stat_t& status);
  // The regular file open as `fd`; none for anything else, or when its status cannot be had.
  static std::optional<identity_t> of_open(int fd);
};

// The lower-case hexadecimal MD5 of the file at `path`: the one recorded for the bytes it holds
// now, else read from them and recorded. Errors of the reading propagate.
std::string md5_of(const std::string& path);
// The same for a file whose identity has just been read, by the directory listing that found
// it: the digest recorded for that identity, else the bytes read and recorded. The file's
// status is not asked for again unless the bytes are read.
std::string md5_of(const std::string& path, const identity_t& listed);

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

// Removes `other`, another name (a hard link) of the file at `path`: a digest recorded for
// the file stays with it, as the removal changes its change time and nothing of its bytes.
// False, with errno, when `other` could not be removed.
bool remove_other_link(const std::string& path, const std::string& other);
// The same, `before` being the identity the file at `path` has just been seen with.
bool remove_other_link(const identity_t& before, const std::string& path, const std::string& other);

// How many digests this process has taken from the bytes of files (md5_of and read_md5).
std::uint64_t reads() noexcept;

// A digests file keeps records for later processes: a header line, then a line per file with
// its identity and digest. Loaded, its records stand beside this process's own (they take the
// place of those of the same files) and, like them, give a digest only to a file of that very
// identity, for as long as the load's handle lives: they serve the reading of the directory
// they were kept for, and a later reading loads the file again. File times come from a coarse
// clock, so that a change within the tick of the last one can leave all of a file's identity
// as it was: a record is kept in a digests file only once its file's change time lies in a
// tick gone by.
class kept_t;
using sh_kept_t = std::shared_ptr<const kept_t>;

// The records of the digests file at `path`, held while the handle lives. Empty when there is
// no such file, or when it is not a regular file of this form (nothing of it is used).
sh_kept_t load_kept(const std::string& path);
// Writes the digests file at `path` (a new file renamed over it) with the records that this
// process holds for the present identities of the files that `next` names, one a call (it sets
// the path and returns true, false once there are no more); a file without one is left out.
// The file is written in pieces as the files come. Errors of the writing propagate.
void save_kept(const std::string& path, const std::function<bool(std::string& file)>& next);
// The same for the files of a list.
void save_kept(const std::string& path, const std::vector<std::string>& files);

}  // namespace server::repository::file_digests
