// The display text of platform codes, for every family the codes can name.
#include <cstdint>
#include <string>

#include "runtime/platform/platform.h"

namespace runtime {

namespace {

// The top seven bits of a code select the family that sys2str dispatches on.
constexpr unsigned k_family = 0x7F000000;
constexpr unsigned k_posix = 0x01000000;
constexpr unsigned k_windows = 0x02000000;

// Windows 10 releases: the text after the system's name, by the code masked with
// 0x7F0FFF80 (family, kind, version code and server bit).
struct release_t {
  unsigned code;
  const char* suffix;
};
constexpr release_t k_releases[] = {
    {0x02031000, " Threshold 1"}, {0x02031100, " Threshold 2"}, {0x02030F00, " Redstone 1"},
    {0x02031200, " Redstone 2"},  {0x02031300, " Redstone 3"},  {0x02031400, " Redstone 4"},
    {0x02031500, " Redstone 5"},  {0x02030E00, ""},             {0x02030F80, " 2016"},
    {0x02031380, " version 1709"}, {0x02031480, " version 1803"}, {0x02031580, " 2019"},
    {0x02030E80, ""},
};

// Looks up the code, masked with 0x7F0FFF80, in k_releases; a code not listed gets no suffix.
const char* release_suffix(unsigned code) {
  for (const auto& r : k_releases)
    if (r.code == (code & 0x7F0FFF80)) return r.suffix;
  return "";
}

// Reads bits 16 to 30 of the code: 0x0223 gives " x64", 0x0213 gives " IA64" and every other value
// gives " x86".
const char* architecture(unsigned code) {
  const unsigned bits = (code >> 16) & 0x7FFF;
  return bits == 0x0223 ? " x64" : bits == 0x0213 ? " IA64" : " x86";
}

// Picks the edition by the low byte; an unlisted byte adds nothing.
const char* server_edition(unsigned low) {
  switch (low) {
    case 0x01: return " Workstation";
    case 0x81: return " Standard Edition";
    case 0x82: return " Web Edition";
    case 0x83: return " Enterprise Edition";
    case 0x84: return " Datacenter Edition";
    case 0x85: return " Storage Server";
    case 0x86: return " Compute Cluster";
    case 0x88: return " Foundation";
    case 0x89: return " Essentials";
    default: return "";
  }
}

const char* macos_version(unsigned version) {
  static const char* const names[] = {"",        " Tiger",     " Leopard", " Snow Leopard", " Lion",
                                      " Mountain Lion", " Mavericks", " Yosemite", " El Capitan", " Sierra",
                                      " High Sierra ", " Mojave"};
  // Version 0, and any index past the table, adds nothing.
  return version < sizeof(names) / sizeof(names[0]) ? names[version] : "";
}

void posix_text(std::string& out, unsigned code) {
  // The system is picked by bits 16 to 30, the version byte is bits 8 to 15, and bit 7 marks a
  // macOS server. For example, k_linux selects case 0x0101 and yields "Linux".
  const unsigned version = (code >> 8) & 0xFF;
  switch ((code >> 16) & 0x7FFF) {
    case 0x0100: out += "Posix/unknown"; return;
    case 0x0101: out += "Linux"; return;
    case 0x0102: out += "SunOS"; return;
    case 0x0103: out += "HP-UX"; return;
    case 0x0104: out += "AIX"; return;
    case 0x0180: out += "FreeBSD"; return;
    case 0x0181: out += "NetBSD"; return;
    case 0x0182: out += "OpenBSD"; return;
    case 0x0105:
      out += "Android";
      out += version == 0 ? "" : version == 1 ? " Phone" : version == 2 ? " Tabblet" : " Unknown";
      return;
    case 0x0183:
      out += "macOS";
      out += macos_version(version);
      if ((code & 0x80) != 0) out += " Server";
      return;
    // An unlisted system is shown only as an architecture.
    default: out += architecture(code); return;
  }
}

// Windows NT: the name and edition, then the architecture unless the version says otherwise.
void nt_text(std::string& out, unsigned code) {
  const unsigned version = (code >> 8) & 0xFF, low = code & 0xFF;
  out += "Windows ";
  // Version bytes 0x0E to 0x15 take this branch and return without the architecture. Example:
  // 0x02031007 has version 0x10, bit 7 clear, masked code 0x02031000 and low byte 7, which gives
  // "Windows 10 Threshold 1 Pro".
  if (version >= 0x0E && version <= 0x15) {
    if ((code & 0x80) != 0) {
      out += "Server";
      out += release_suffix(code);
      out += server_edition(low);
    } else {
      out += "10";
      out += release_suffix(code);
      switch (low) {
        case 3: out += " Home"; break;
        case 4: out += " Enterprise"; break;
        case 7: out += " Pro"; break;
        case 10: out += " Education"; break;
        default: break;
      }
    }
    return;
  }
  // Versions 0x01 to 0x03 return early without an architecture; every other version, unknown ones
  // included, ends with one.
  switch (version) {
    case 0x01: out += "NT 3.51"; return;
    case 0x02:
    case 0x03:
      out += version == 0x02 ? "NT 4.0 " : "2000 ";
      switch (low) {
        case 0x01: out += "Workstation"; break;
        case 0x81: out += "Server"; break;
        case 0x82: out += "Advanced Server"; break;
        case 0x83: out += version == 0x02 ? "Enterprise Server" : "Datacenter Server"; break;
        default: break;
      }
      return;
    case 0x04:
      out += "XP ";
      out += low == 1 ? "Home Edition" : low == 2 ? "Professional" : "";
      break;
    case 0x05: case 0x07: case 0x09: case 0x0B: case 0x0D:
      out += version == 0x05 ? "2003" : version == 0x07 ? "Server 2008" : version == 0x09 ? "Server 2008 R2"
             : version == 0x0B ? "Server 2012" : "Server 2012 R2";
      out += " ";
      out += server_edition(low);
      break;
    case 0x06: case 0x08:
      out += version == 0x06 ? "Vista " : "7 ";
      switch (low) {
        case 2: out += "Basic"; break;
        case 3: out += "Home Premium"; break;
        case 4: out += "Enterprise"; break;
        case 5: out += "Business"; break;
        case 6: out += "Ultimate"; break;
        case 7: out += "Professional"; break;
        // Any unlisted low byte, 1 among them, reads as Starter.
        default: out += "Starter"; break;
      }
      break;
    case 0x0A: case 0x0C:
      out += version == 0x0A ? "8" : "8.1";
      out += low == 4 ? " Enterprise" : low == 7 ? " Pro" : "";
      break;
    default: out += "NT/unknown"; break;
  }
  out += architecture(code);
}

void windows_text(std::string& out, unsigned code) {
  // kind is bits 16 to 19 and arch is bits 20 to 23; kind 3 goes to nt_text, so 0x02031007 reaches
  // the Windows 10 branch there.
  const unsigned kind = (code >> 16) & 0xF, arch = (code >> 20) & 0xF, version = (code >> 8) & 0xFF;
  switch (kind) {
    case 0:
      if (arch == 0) out += "Windows/unknown";
      else out += architecture(code);
      return;
    // Only the exact value 0x020101 in bits 8 to 30 names Windows CE; any other kind-1 code reads
    // as Win32s.
    case 1: out += ((code >> 8) & 0x7FFFFF) == 0x020101 ? "Windows CE" : "Win32s"; return;
    case 2:
      // Only arch 0 with version 1, 2 or 3 names a release; every other kind-2 code reads as
      // unknown.
      if (arch == 0 && version >= 1 && version <= 3) out += version == 1 ? "Windows 95" : version == 2 ? "Windows 98" : "Windows Me";
      else out += "Windows9x/unknown";
      return;
    case 3: nt_text(out, code); return;
    default: out += architecture(code); return;
  }
}

}  // namespace

void platform_base_t::sys2str(std::string& out, unsigned code) {
  // Family 0 gives "unknown"; any family besides the POSIX and Windows ones is shown only as an
  // architecture.
  switch (code & k_family) {
    case 0: out += "unknown"; return;
    case k_posix: posix_text(out, code); return;
    case k_windows: windows_text(out, code); return;
    default: out += architecture(code); return;
  }
}

}  // namespace runtime
