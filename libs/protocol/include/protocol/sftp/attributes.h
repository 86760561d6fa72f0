// The ATTRS block of SFTP version 3 and the entries of NAME replies.
//
// ATTRS on the wire: uint32 flags, then the flagged fields in this order: size (0x1, uint64),
// uid and gid (0x2), permissions (0x4), atime and mtime (0x8), extensions (0x80000000: uint32
// count, then type and data strings). Integers are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/text/lstr.h"

namespace network::proto::sftp {

struct attributes_t {
  static constexpr std::uint32_t SIZE = 0x00000001;
  static constexpr std::uint32_t UIDGID = 0x00000002;
  static constexpr std::uint32_t PERMISSIONS = 0x00000004;
  static constexpr std::uint32_t ACMODTIME = 0x00000008;
  static constexpr std::uint32_t EXTENDED = 0x80000000;

  std::optional<std::uint64_t> size;
  // Written only as pairs: a uid without a gid (an atime without an mtime) is not sent.
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  std::vector<std::pair<std::string, std::string>> extended;  // type, data

  // The flags word the block is written with.
  std::uint32_t flags() const;
  // The bytes of the written block.
  std::uint64_t encoded_size() const;

  bool operator==(const attributes_t&) const = default;
};

// One entry of a NAME reply: written as filename, longname, ATTRS.
struct name_t {
  attributes_t attrs;
  std::string filename;
  std::string longname;

  std::uint64_t encoded_size() const { return 8 + filename.size() + longname.size() + attrs.encoded_size(); }

  bool operator==(const name_t&) const = default;
};

// File names of NAME replies are the peer's text, delivered as they are. A caller that makes
// a local path of one checks it here first: false for an empty name, "." and "..", and for a
// name holding "/", "\" or NUL, any of which could leave the local directory.
bool is_plain_file_name(const runtime::lstr_t& name);

}  // namespace network::proto::sftp
