// Lower-case hexadecimal text of digest bytes.
#pragma once

namespace runtime::hash::impl {

// Writes two characters per byte, high nibble first, then a NUL: `text` holds 2 * length + 1.
inline void to_hex(const unsigned char* bytes, unsigned length, char* text) {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < length; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  text[2 * length] = '\0';
}

}  // namespace runtime::hash::impl
