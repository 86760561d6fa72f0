// The archive container format (".kar"): a 20-byte file header, the records of the entries in
// the order they were added, an end record with the control digest, and a 20-byte trailer
// (the file header reversed).
//
// A record is a length number, a type byte and exactly that many payload bytes. Every length,
// flag word, size, position and compression code is an unsigned 64-bit value written as a
// big-endian base-128 number of 1 to 10 bytes: every byte but the last has the bit 0x80 set,
// leading zero groups are left out, and a value below 128 is the one byte of the value.
#pragma once

#include <cstdint>

namespace runtime::kstar {

// The flag word of an entry. Only flag_file is stored; readers add the two others.
enum flag_t : std::uint32_t {
  flag_file = 1,
  flag_backref = 2,               // the content is a back reference to an earlier copy
  flag_hash_error = 0x80000000u,  // the content read back differs from its digest
};

// The form a content is stored in.
enum compression_t : unsigned {
  compression_stored = 0,
  compression_backref = 1,  // reported by the writer for a back reference; never stored
  compression_brotli = 2,   // in force when no compression record comes before the data
  compression_lzma = 3,     // LZMA-alone: 5 property bytes, 8-byte little-endian length, data
};

enum record_t : unsigned char {
  record_eof = 0,          // the 20-byte control digest
  record_header = 1,       // flags number, size number, name bytes
  record_data = 2,         // one piece of the stored form
  record_hash = 3,         // the SHA-1 digest of the uncompressed content
  record_backref = 4,      // the position of the first copy of the content
  record_compression = 5,  // the compression code of the data records that follow
};

inline constexpr unsigned num_bufsize = 10;                         // the longest number
inline constexpr unsigned frame_size = 20;                          // file header, trailer
inline constexpr unsigned digest_size = 20;                         // SHA-1
inline constexpr unsigned end_size = 2 + digest_size + frame_size;  // end record and trailer
inline constexpr std::uint32_t max_data_record = 1048576;           // payload of one data record

// "KAR3" and the 16 bytes after it; the trailer is the same 20 bytes in reverse order.
extern const unsigned char file_header[frame_size];
extern const unsigned char file_trailer[frame_size];

// The word of a record type in log lines and messages: "eof", "header", "data", "hash",
// "backref", "compression", else "unknown".
const char* record_name(unsigned type) noexcept;

// Writes the number into `buf` (room for num_bufsize bytes); returns the bytes written.
unsigned store_num(std::uint64_t value, unsigned char* buf);
// Decodes one number from the first `len` bytes; returns the bytes consumed (0 for `len` 0,
// with the value 0). Bits above the lowest 64 are dropped. Raises BUG_exception
// "assertion failed: p < e" when the bytes end before the number does.
unsigned expand_num(std::uint64_t& value, const unsigned char* buf, unsigned len);

}  // namespace runtime::kstar
