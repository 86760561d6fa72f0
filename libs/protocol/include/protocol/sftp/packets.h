// SFTP version 3 packets as the text protocol carries them, one packet in the body of each
// "SFTP" command:
//
//   uint32 length (of what follows) | byte type | uint32 request id | payload
//
// INIT and VERSION carry no request id. Integers are big-endian, 64-bit ones high half first;
// strings are a uint32 byte count and the bytes.
#pragma once

#include <cstdint>

namespace network::proto::sftp {

enum packet_type_t : unsigned char {
  SSH_FXP_INIT = 1,
  SSH_FXP_VERSION = 2,
  SSH_FXP_OPEN = 3,
  SSH_FXP_CLOSE = 4,
  SSH_FXP_READ = 5,
  SSH_FXP_WRITE = 6,
  SSH_FXP_LSTAT = 7,
  SSH_FXP_FSTAT = 8,
  SSH_FXP_SETSTAT = 9,
  SSH_FXP_FSETSTAT = 10,
  SSH_FXP_OPENDIR = 11,
  SSH_FXP_READDIR = 12,
  SSH_FXP_REMOVE = 13,
  SSH_FXP_MKDIR = 14,
  SSH_FXP_RMDIR = 15,
  SSH_FXP_REALPATH = 16,
  SSH_FXP_STAT = 17,
  SSH_FXP_RENAME = 18,
  SSH_FXP_READLINK = 19,
  SSH_FXP_SYMLINK = 20,
  SSH_FXP_STATUS = 101,
  SSH_FXP_HANDLE = 102,
  SSH_FXP_DATA = 103,
  SSH_FXP_NAME = 104,
  SSH_FXP_ATTRS = 105,
  SSH_FXP_EXTENDED = 200,
  SSH_FXP_EXTENDED_REPLY = 201,
};

// The pflags word of OPEN.
enum open_flags_t : std::uint32_t {
  SSH_FXF_READ = 0x1,
  SSH_FXF_WRITE = 0x2,
  SSH_FXF_APPEND = 0x4,
  SSH_FXF_CREAT = 0x8,
  SSH_FXF_TRUNC = 0x10,
  SSH_FXF_EXCL = 0x20,
};

// The protocol version the client asks for in INIT.
inline constexpr std::uint32_t protocol_version = 3;

// "SSH_FXP_OPEN" and the like; "SSH_FXP_UNKNOWN" for a byte that names no packet.
const char* packet_type_str(unsigned char type);

// Tunables read once while the library loads. The first two are published for a peer that
// serves files: nothing here limits READ lengths or NAME counts by them.
extern unsigned DATA_CHUNK_SIZE;   // KSTCSD_SFTP_DATA_CHUNK_SIZE: 16384, 256 to 104857600
extern unsigned NAME_BUNDLE_SIZE;  // KSTCSD_SFTP_NAME_BUNDLE_SIZE: 10, 1 to 1024
extern bool DEBUG;                 // KSTCSD_SFTP_DEBUG: parse traces of DATA and NAME replies

}  // namespace network::proto::sftp
