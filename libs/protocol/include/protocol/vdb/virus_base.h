// Virus base files (".vdb") of the anti-virus engine: recognition by the header signature and
// the values that describe a base (header version, date and time, type, further header
// values), with the file name and the MD5 digest of the whole file.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/text/lstr.h"

namespace kestrel32 {

// The description of one virus base; owned by the caller.
struct virus_base_info_t {
  std::string name;  // the last component of the path the base was read from
  // Lower-case hexadecimal MD5 of the whole file. Filled by the readers only while empty, so a
  // caller that knows the digest presets it.
  std::string md5;
  std::uint16_t version = 0;   // up to 432 the old header layout, from 433 the new one
  std::uint64_t datetime = 0;  // YYYYMMDDhhmm as a decimal number
  std::uint32_t dword60 = 0;
  std::uint8_t byte52 = 0;
  std::uint16_t type = 0;    // see type_name; 65535 for an old header
  std::uint16_t word84 = 0;  // 65535 for an old header
  std::uint32_t word66 = 0;  // the low 15 bits of the header word at offset 66
  std::uint8_t seconds = 0;  // the seconds of the base time; new headers only
  bool flag = false;         // always true for an old header

  // Appends the one-line form: quoted lower-case UTF-8 name, version, datetime, dword60 and,
  // when asked, the quoted digest, separated by blanks.
  void to_string(std::string& text, bool with_md5) const;
  // "base", "malware", "riskware", "unknown" (65535) or "invalid".
  static const char* type_name(unsigned short type);
};

// Newest first; at equal time the larger type; at equal type the main base "kestrelase.vdb",
// then the daily base "ksttoday.vdb", then the names ignoring case.
bool operator<(const virus_base_info_t& a, const virus_base_info_t& b);

// Describes the base whose whole content is `data`; `path` (or any text whose last component
// is the file name) gives the name. False, with a DEBUG line, for data that is no virus base;
// never throws for bad data.
bool virus_base_info_c(runtime::lstr_t data, const char* path, virus_base_info_t& out);
// Reads the whole file, then as virus_base_info_c; false when it cannot be read.
bool virus_base_info(const char* path, virus_base_info_t& out);

}  // namespace kestrel32
