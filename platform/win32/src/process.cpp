/*
 * Stands in for a few module and process calls. It reports the program's own executable path,
 * gives one named module a handle that is a private address, and looks up two procedures in that
 * module. It also stores a pair of shutdown parameters. Failures set the thread's last error and
 * return 0 or null.
 */
#include "win32/process.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "win32/last_error.h"
#include "win32/registry.h"

namespace win32 {
namespace {

// The one module this substitute stands in for; its handle is the address of this marker.
const char g_advapi32 = 0;

struct procedure_t {
  const char* name;
  FARPROC address;
};

// The procedures GetProcAddress can hand out; names must match exactly, case included.
const procedure_t k_advapi32[] = {
    {"RegDeleteKeyExA", reinterpret_cast<FARPROC>(&RegDeleteKeyExA)},
    {"RegDeleteKeyExW", reinterpret_cast<FARPROC>(&RegDeleteKeyExW)},
};

// These start at level 0x280 with no flags, and within this unit only SetProcessShutdownParameters
// changes them.
std::atomic<DWORD> g_shutdown_level{0x280};
std::atomic<DWORD> g_shutdown_flags{0};

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  // Only a null module, meaning the running program, is supported.
  if (module != nullptr) {
    set_last_error(ERROR_MOD_NOT_FOUND_CODE);
    return 0;
  }
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // A link that fills the whole 4096-byte buffer may have been cut off, so it is refused as too
  // long (206).
  if (n < 0 || static_cast<std::size_t>(n) >= path.size()) {
    set_last_error(n < 0 ? from_errno(errno) : 206);
    return 0;
  }
  path.resize(static_cast<std::size_t>(n));
  if (buffer == nullptr || size == 0) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER_CODE);
    return 0;
  }
  // On truncation the buffer holds size-1 characters plus a NUL, and the call returns size. For
  // example, a 5-slot buffer gets "/bin" from "/bin/app" and the call returns 5.
  if (path.size() + 1 > size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    set_last_error(ERROR_INSUFFICIENT_BUFFER_CODE);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

HMODULE GetModuleHandleA(const char* name) {
  if (name != nullptr && ::strcasecmp(name, "advapi32.dll") == 0)
    return const_cast<void*>(static_cast<const void*>(&g_advapi32));
  set_last_error(ERROR_MOD_NOT_FOUND_CODE);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == &g_advapi32 && name != nullptr) {
    for (const auto& p : k_advapi32)
      if (std::strcmp(p.name, name) == 0) return p.address;
  }
  set_last_error(module == &g_advapi32 ? ERROR_PROC_NOT_FOUND_CODE : ERROR_INVALID_HANDLE_CODE);
  return nullptr;
}

BOOL SetProcessShutdownParameters(DWORD level, DWORD flags) {
  // Levels above 0x4FF, and any flag other than SHUTDOWN_NORETRY, are rejected before either
  // stored value changes.
  if (level > 0x4FF || (flags & ~SHUTDOWN_NORETRY) != 0) {
    set_last_error(ERROR_INVALID_PARAMETER_CODE);
    return 0;
  }
  g_shutdown_level = level;
  g_shutdown_flags = flags;
  return 1;
}

BOOL GetProcessShutdownParameters(DWORD* level, DWORD* flags) {
  if (level == nullptr || flags == nullptr) {
    set_last_error(ERROR_INVALID_PARAMETER_CODE);
    return 0;
  }
  *level = g_shutdown_level;
  *flags = g_shutdown_flags;
  return 1;
}

}  // namespace win32
