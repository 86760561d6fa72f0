// The process's own module and its shutdown parameters, as the Win32 model offers them.
#pragma once

#include "win32/types.h"

namespace win32 {

// The path of the program file for a null module (the only module known here), cut to fit
// `size` characters with its NUL; the result is the length copied (`size` and error 122 when
// cut), 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);

// The modules whose procedures this substitute provides ("advapi32.dll", any case), and
// their procedures by name; null with error 126 or 127 otherwise.
HMODULE GetModuleHandleA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);

// Records the shutdown order level (0 to 0x4FF) and flags of the process.
inline constexpr DWORD SHUTDOWN_NORETRY = 0x00000001;
BOOL SetProcessShutdownParameters(DWORD level, DWORD flags);
BOOL GetProcessShutdownParameters(DWORD* level, DWORD* flags);

}  // namespace win32
