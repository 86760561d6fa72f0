// The plain types of the Win32 model that the registry, security and service control
// manager substitutes share. Widths are those of the Win32 interfaces (DWORD is 32 bits).
#pragma once

#include <cstdint>

namespace win32 {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = int;
using LONG = std::int32_t;  // registry result codes: 0 or a Win32 error code
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = HMODULE;  // a module handle; null stands for the program's own module
using FARPROC = void (*)();
using HRSRC = void*;  // a resource of a module

// A kernel handle that names nothing; GetCurrentProcess() returns the same bits.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// Time stamps: 100-ns intervals since 1601-01-01 UTC, low half first.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// Generic and standard access rights shared by every kind of object.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

}  // namespace win32
