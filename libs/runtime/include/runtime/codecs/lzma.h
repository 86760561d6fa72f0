// LZMA-alone packing of buffers, strings and files.
//
// Layout of a packed stream: [optional prefix byte] + properties byte + 32-bit dictionary size
// + 64-bit uncompressed size (both little-endian) + LZMA data. Packing writes the properties
// lc 3, lp 0, pb 2, a 16 MiB dictionary, the known size and no end marker (the header starts
// 5D 00 00 00 01). Unpacking takes any properties, the size from the low four size bytes, and
// also the "unknown size" header (all size bytes 0xFF) of streams that end with an end marker.
// The decoder's dictionary is the header's, at most the announced size; for a stream of unknown
// size at most 64 MiB (what `xz --format=lzma -9` uses): such a stream whose matches reach
// further back fails as damaged data.
//
// Errors raise exceptions_namespace::compress_exception.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/stats/atomic.h"

namespace runtime::lzma {

// Appends [prefix byte] + header + data to `out` (prefix < 0: none); returns out's length.
unsigned pack(const void* data, uint32_t length, std::string& out, int prefix);
// `stream` has no prefix byte; appends [prefix byte] + the plain data to `out`; returns 0.
unsigned unpack(const void* stream, uint32_t length, std::string& out, int prefix);

// In place; on failure the string keeps its content. decompress skips a leading 0x00 byte.
void compress(std::string& data);
void decompress(std::string& data);
// The same for data from outside whose content may not pass `max_size` bytes: a header that
// announces more fails before anything is decoded, data that decode further fail as soon as
// they do, and the memory taken stays within the bound.
void decompress(std::string& data, uint32_t max_size);

// Packs the buffer (or the whole source file) into the target file.
void pack2file(const void* data, uint32_t length, const char* file_name);
void pack(const char* source, const char* target);

// Streams the unpacked source into a new target file created with `mode`; when given, stores
// the lower-case hexadecimal MD5 of the unpacked data and its size. A leading 0x00 byte of
// the source is skipped as a prefix byte. With a null target nothing of the unpacked data is
// kept but the MD5 and the size. Data that unpack beyond `max_size` bytes fail as soon as
// they do (a header that announces more, before anything is unpacked).
void unpack(const char* source, const char* target, std::string* md5, uint32_t* size, int mode,
            uint32_t max_size = 0xFFFFFFFFu);
// Replaces `out` by the unpacked content of the file.
void unpack(const char* source, std::string& out);

// Version of the LZMA encoder compiled in.
const char* version();

// Statistics, updated while statistics are switched on; times in 10-ns ticks of thread CPU.
namespace stat::compress {
extern atomic::value64u_t size;
extern atomic::value64u_t size_out;
extern atomic::value64u_t time;
}  // namespace stat::compress
namespace stat::expand {
extern atomic::value64u_t size;
extern atomic::value64u_t size_out;
extern atomic::value64u_t time;
}  // namespace stat::expand

}  // namespace runtime::lzma
