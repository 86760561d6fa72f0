// Big-endian integers of SFTP packets.
#pragma once

#include <cstdint>

namespace network::proto::sftp::wire {

// Most significant byte first: 0x01020304 becomes 01 02 03 04. at must hold four writable bytes.
inline void put_u32(char* at, std::uint32_t value) {
  at[0] = static_cast<char>(value >> 24);
  at[1] = static_cast<char>(value >> 16);
  at[2] = static_cast<char>(value >> 8);
  at[3] = static_cast<char>(value);
}

// High half first, so all eight bytes are in network order.
inline void put_u64(char* at, std::uint64_t value) {
  put_u32(at, static_cast<std::uint32_t>(value >> 32));
  put_u32(at + 4, static_cast<std::uint32_t>(value));
}

// Bytes go through unsigned char so one of 0x80 or more is not sign-extended before the shift.
inline std::uint32_t get_u32(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

inline std::uint64_t get_u64(const char* at) { return (std::uint64_t{get_u32(at)} << 32) | get_u32(at + 4); }

}  // namespace network::proto::sftp::wire
