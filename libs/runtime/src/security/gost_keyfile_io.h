// STAND-IN: whole-file reading and writing for the key files and signed files, until the file
// streams (runtime::file_io_t::save and restore) and the whole-file helpers (runtime::read_file,
// runtime::lstr2file) exist. Failures raise kinds of io_error_exception.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/text/lstr.h"

namespace runtime::security::gost::keyfile_io {

// The file's bytes, unpacked when it is gzip data (a plain file passes unchanged); reading
// stops after `limit` + 1 bytes, so a longer file is seen as too long.
std::string restore(lstr_t path, std::size_t limit);

// The whole file as it is.
std::string read_plain(lstr_t path);

// Replaces the file with `data` through a new file beside it and a rename, making the missing
// directories (0700 for a private file, else 0755). The file is created 0600 when private,
// else 0644, and holds a gzip stream (level 9) of the data with `compress`.
void save(lstr_t path, lstr_t data, bool private_file, bool compress);

// Appends `data` to the existing file.
void append(lstr_t path, lstr_t data);

}  // namespace runtime::security::gost::keyfile_io
