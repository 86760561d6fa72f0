/*
 * Holds the fixed frames that open and close a KAR file, names for record types, and a
 * variable-length number code in which each byte carries 7 bits, highest group first, with the top
 * bit set on every byte except the last.
 */
#include "runtime/kstar/format.h"

#include "runtime/exceptions/kinds.h"

namespace runtime::kstar {

const unsigned char file_header[frame_size] = {'K',  'A',  'R',  '3',  0x5A, 0xAC, 0xE3, 0xA3, 0x3B, 0x4E,
                                               0x42, 0x29, 0xA3, 0x21, 0x18, 0xBD, 0x4A, 0xB0, 0x5B, 0x0F};
const unsigned char file_trailer[frame_size] = {0x0F, 0x5B, 0xB0, 0x4A, 0xBD, 0x18, 0x21, 0xA3, 0x29, 0x42,
                                                0x4E, 0x3B, 0xA3, 0xE3, 0xAC, 0x5A, '3',  'R',  'A',  'K'};

const char* record_name(unsigned type) noexcept {
  // Types 0 to 5 have names; any larger value reads "unknown".
  static const char* const names[] = {"eof", "header", "data", "hash", "backref", "compression"};
  return type < sizeof(names) / sizeof(names[0]) ? names[type] : "unknown";
}

unsigned store_num(std::uint64_t value, unsigned char* buf) {
  if (value <= 127) {
    buf[0] = static_cast<unsigned char>(value);
    return 1;
  }
  // Group 0 is bit 63 alone, groups 1 to 9 hold 7 bits each.
  unsigned char* p = buf;
  bool started = false;
  for (int group = 0; group < 10; ++group) {
    const unsigned shift = 63 - 7 * group;
    const auto bits = static_cast<unsigned char>((value >> shift) & 0x7F);
    // Leading zero groups are skipped, so 300 gives 0x82 then 0x2C and returns 2, and no value
    // takes more than 10 bytes.
    if (!started && bits == 0) continue;
    started = true;
    *p++ = group < 9 ? static_cast<unsigned char>(bits | 0x80) : bits;
  }
  return static_cast<unsigned>(p - buf);
}

unsigned expand_num(std::uint64_t& value, const unsigned char* buf, unsigned len) {
  // len 0 returns 0 with value 0; decoding 0x82 0x2C gives 2, then 2<<7|44 = 300, and returns 2.
  value = 0;
  if (len == 0) return 0;
  const unsigned char* p = buf;
  const unsigned char* const e = buf + len;
  for (;;) {
    // Raises when len bytes run out before a byte below 0x80 ends the number.
    if (p >= e) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "p < e");
    const unsigned char byte = *p++;
    value = value << 7 | (byte & 0x7F);
    if (byte < 0x80) return static_cast<unsigned>(p - buf);
  }
}

}  // namespace runtime::kstar
