// Free file functions: descriptors and streams opened by flags or modes, copying, directory
// creation, removal, renaming, free names and preallocation.
//
// `open`, `create_path`, `create_path_to_file`, `prealloc` and the descriptor wrappers report
// by their result and leave errno and the Win32-style last error describing a failure; the
// other functions throw kinds of io_error_exception. Paths take "/" or backslashes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/text/lstr.h"

namespace runtime {

class file_t;

// Creates the directories above the file (the text after the last separator is the file
// name, even when empty); throws dir_create_exception.
void create_path_to_file(lstr_t path);

namespace file {

enum oflags_t : int {
  OF_CREATE = 1,
  OF_TRUNCATE = 2,
  OF_READWRITE = 4,
  OF_READONLY = 8,
  OF_WRITEONLY = 16,
  OF_NOSHARE = 32,  // has no effect here: nothing refuses other openers
  OF_EXCLUSIVE = 64,
};

// A name that create_path puts under a directory so that the directory itself is made.
extern const std::string dummy_file_name;

int read(int fd, void* buffer, int count) noexcept;
int write(int fd, const void* buffer, int count) noexcept;
// Origin 0 start, 1 current, 2 end; all ones on error.
std::uint64_t seek(int fd, std::uint64_t offset, int origin) noexcept;
int close(int fd) noexcept;
std::uint64_t get_size(int fd) noexcept;  // all ones on error
int change_size(int fd, std::uint64_t size) noexcept;
// The system handle behind a descriptor: the descriptor itself.
std::intptr_t os_handle(int fd) noexcept;
int noatime(int fd) noexcept;
bool exists(const char* path) noexcept;

// Opens a binary descriptor; exactly one of 4, 8, 16 must be set (throws open_io_error_exception
// otherwise). The permission mode applies to a file that is created.
bool open(int& fd, const char* path, int flags, int mode);
// Opens a stream from an fopen-like mode: one of r, w, a; optional "+", "b" or "t", "s".
bool open(FILE*& stream, const char* path, const char* mode);

// Copies a file; the target keeps the source's permission bits. With `try_link` and equal
// compression flags a hard link is tried first. Failures throw.
void copy(const std::string& from, const std::string& to, bool overwrite, bool try_link, bool create_folder,
          bool from_compressed, bool to_compressed);

// 0 when the directory and its parents exist afterwards, -1 on failure.
int create_path(const std::string& dir, int mode);
int create_path(const file_t& dir, int mode);
int create_path(const char* dir, int mode);
// The same for the directories above a file.
int create_path_to_file(lstr_t path, int mode);
int create_path_to_file(const file_t& file, int mode);

// Removes a file, or a directory with its whole tree; symbolic links are removed, never
// followed. With `log_only` failures are logged instead of thrown.
void remove(const std::string& path, bool log_only);
void remove(const file_t& file, bool log_only);
// Moves, replacing the target, with a copy across file systems; throws on failure.
void rename(const std::string& from, const std::string& to);
// Removes the temporary files that writes of `target` left beside it when they never finished
// (the process was killed while it wrote): for a caller that knows no other process writes
// the target meanwhile. Failures are logged.
void remove_unfinished_writes(const std::string& target);

// A path that does not exist: the path itself, else the path with "." and 8 random letters
// and digits. The name is not reserved: create it exclusively (O_EXCL, mkdir) and retry.
std::string random_path(const std::string& path, int tries);
std::string random_path(const file_t& path, int tries);
// The path itself, else the first free of path.0, path.1, ... below `limit`; not reserved either.
std::string unique_path(const std::string& path, int limit);

// Reserves disk space for `length` bytes and sets the file's size to it.
bool prealloc(int fd, std::uint32_t length) noexcept;
bool prealloc_init();

bool is_delete_later(lstr_t name) noexcept;

}  // namespace file
}  // namespace runtime
