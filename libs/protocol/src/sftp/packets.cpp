/*
 * Gives SFTP packet types a printable name, derives an ATTRS block's flag word and encoded length
 * from which of its fields are set, and checks that a name is a single plain path component.
 * encoded_size goes through flags(), so the length it reports covers exactly the fields that
 * flags() announces.
 */
#include "protocol/sftp/packets.h"

#include "protocol/sftp/attributes.h"

namespace network::proto::sftp {

// Any byte without a case, including packet types that have none here, maps to SSH_FXP_UNKNOWN;
// every result is a string literal with static storage.
const char* packet_type_str(unsigned char type) {
  switch (type) {
    case SSH_FXP_INIT:
      return "SSH_FXP_INIT";
    case SSH_FXP_VERSION:
      return "SSH_FXP_VERSION";
    case SSH_FXP_OPEN:
      return "SSH_FXP_OPEN";
    case SSH_FXP_CLOSE:
      return "SSH_FXP_CLOSE";
    case SSH_FXP_READ:
      return "SSH_FXP_READ";
    case SSH_FXP_WRITE:
      return "SSH_FXP_WRITE";
    case SSH_FXP_LSTAT:
      return "SSH_FXP_LSTAT";
    case SSH_FXP_FSTAT:
      return "SSH_FXP_FSTAT";
    case SSH_FXP_SETSTAT:
      return "SSH_FXP_SETSTAT";
    case SSH_FXP_FSETSTAT:
      return "SSH_FXP_FSETSTAT";
    case SSH_FXP_OPENDIR:
      return "SSH_FXP_OPENDIR";
    case SSH_FXP_READDIR:
      return "SSH_FXP_READDIR";
    case SSH_FXP_REMOVE:
      return "SSH_FXP_REMOVE";
    case SSH_FXP_MKDIR:
      return "SSH_FXP_MKDIR";
    case SSH_FXP_RMDIR:
      return "SSH_FXP_RMDIR";
    case SSH_FXP_REALPATH:
      return "SSH_FXP_REALPATH";
    case SSH_FXP_STAT:
      return "SSH_FXP_STAT";
    case SSH_FXP_RENAME:
      return "SSH_FXP_RENAME";
    case SSH_FXP_READLINK:
      return "SSH_FXP_READLINK";
    case SSH_FXP_SYMLINK:
      return "SSH_FXP_SYMLINK";
    case SSH_FXP_STATUS:
      return "SSH_FXP_STATUS";
    case SSH_FXP_HANDLE:
      return "SSH_FXP_HANDLE";
    case SSH_FXP_DATA:
      return "SSH_FXP_DATA";
    case SSH_FXP_NAME:
      return "SSH_FXP_NAME";
    case SSH_FXP_ATTRS:
      return "SSH_FXP_ATTRS";
    case SSH_FXP_EXTENDED:
      return "SSH_FXP_EXTENDED";
    case SSH_FXP_EXTENDED_REPLY:
      return "SSH_FXP_EXTENDED_REPLY";
    default:
      return "SSH_FXP_UNKNOWN";
  }
}

// A field counts as present only when it is nonzero: a size or permission word of 0 is left out,
// and UIDGID and ACMODTIME need both halves nonzero, so uid 0 with gid 5 sends neither id.
std::uint32_t attributes_t::flags() const {
  std::uint32_t flags = 0;
  if (size) flags |= SIZE;
  if (uid && gid) flags |= UIDGID;
  if (permissions) flags |= PERMISSIONS;
  if (atime && mtime) flags |= ACMODTIME;
  if (!extended.empty()) flags |= EXTENDED;
  return flags;
}

// Four bytes for the flag word, then the width of each flagged field; extensions add a 4-byte
// count and, per pair, two 4-byte string lengths plus the string bytes. E.g. size and permissions
// only: 4 + 8 + 4 = 16.
std::uint64_t attributes_t::encoded_size() const {
  const std::uint32_t f = flags();
  std::uint64_t bytes = 4;
  if (f & SIZE) bytes += 8;
  if (f & UIDGID) bytes += 8;
  if (f & PERMISSIONS) bytes += 4;
  if (f & ACMODTIME) bytes += 8;
  if (f & EXTENDED) {
    bytes += 4;
    for (const auto& [type, data] : extended) bytes += 8 + type.size() + data.size();
  }
  return bytes;
}

// Rejects an empty name, the dot entries and any name holding a slash, a backslash or a NUL byte,
// so an accepted name is at most one path component.
bool is_plain_file_name(const runtime::lstr_t& name) {
  return name.length != 0 && !name.eq(".") && !name.eq("..") && !name.contain('/') && !name.contain('\\') &&
         !name.contain('\0');
}

}  // namespace network::proto::sftp
