// The description of the operating system the process runs on: a 32-bit platform code and
// four fixed texts, built once per process. The description text is the system's name for
// its platform in the log-file header and the User-Agent.
//
// Platform code: bit 31 always 0; bits 24-30 the family (1 POSIX-like, 2 Windows); for POSIX
// bits 16-23 the kind (0x01 Linux, 0x02 SunOS, 0x03 HP-UX, 0x04 AIX, 0x05 Android, 0x80
// FreeBSD, 0x81 NetBSD, 0x82 OpenBSD, 0x83 macOS); for Windows bits 20-23 the architecture
// (0 x86, 1 IA64, 2 x64) and bits 16-19 the kind (1 Win32s, 2 Windows 9x, 3 Windows NT); bits
// 8-15 the version code, bit 7 the server edition, bits 0-6 the edition code.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/logging/log.h"

namespace runtime {

struct platform_base_t {
  std::uint32_t code;
  char description[512];  // e.g. Debian GNU/Linux 12 (bookworm) x64 (Kernel 6.1.0-18-amd64)
  char tag[128];          // e.g. linux-64
  char name[128];         // "Linux_" and the distribution, e.g. Linux_Debian GNU/Linux 12
  char arch[64];          // "x64", "x86", "IA64" or the machine's own name

  // Detects everything; used by platform_t::base() only.
  platform_base_t();

  // Appends the display text of any platform code.
  static void sys2str(std::string& out, unsigned code);
  // Logs who and where the process is: machine, virtual machine, system, CPU features and
  // account (when the runtime's subsystem logs NOTICE), and the command line (when
  // `subsystem` does). `argc` and `argv` are not used. `vmx_dir` is the directory of the
  // kstvmx program, or null for the executable's directory.
  void info(logging::subsystem_t subsystem, int argc, const char* const* argv, const char* vmx_dir) const;
  // Logs uptime, process counts and memory figures under the message code.
  static void sys_statistics(unsigned code);
  // The virtual machine's name as kstvmx tells it; empty on real hardware.
  static std::string virtual_vm(const char* dir);
};

class platform_t {
 public:
  // The one description of this process, built on the first call; safe from any thread.
  static const platform_base_t& base();

  static std::uint32_t code() { return base().code; }
  static const char* description() { return base().description; }
  static const char* tag() { return base().tag; }
  static const char* name() { return base().name; }
  static const char* arch() { return base().arch; }
};

// Runs the kstvmx program found in `dir` (null or empty: the executable's directory; a
// relative directory counts from there, never from the current directory) and appends the
// first line of its output (the processor's features) to `first` and the second (the
// virtual machine's name, empty on real hardware) to `second`. A failure puts the same
// "unable to execute ..." text into both.
void kstvmx(std::string& first, std::string& second, const char* dir);

}  // namespace runtime
