// A registry store with the semantics of the Win32 registry functions, kept in memory.
//
// Four predefined roots (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS)
// hold trees of keys; a key has a class string, a last-write time, values and subkeys. Key
// and value names compare without regard to case and keep the case they were created with.
// Subkeys are enumerated in name order, values in the order they were first written.
//
// The functions return 0 or a Win32 error code: 2 for a missing key or value, 3 for a path
// whose parent keys are missing, 5 for a handle opened without the right an operation needs
// (or a key that still has subkeys being deleted), 234 for a buffer that is too small, 259
// for an enumeration index past the end, 1018 for a key deleted under an open handle.
//
// String values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are kept as wide text; the ...A forms
// convert them from and to the local code page, the ...W forms pass wchar_t units through.
// Byte counts of the W forms are counts of wchar_t units times sizeof(wchar_t).
//
// Views: a key opened or created with KEY_WOW64_32KEY below HKEY_LOCAL_MACHINE\SOFTWARE is
// looked up under HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node; KEY_WOW64_64KEY and no flag take the
// path as it is.
//
// Persistence: when the environment variable KST_WIN32_REGISTRY_DIR names a directory at the
// first use of the store (or registry_store_open() is called), the store is loaded from
// "registry.dat" in that directory and every change is written back to it (a temporary file
// in the same directory, then renamed over it; mode 0600). Volatile keys are not written.
#pragma once

#include <string>

#include "win32/types.h"

namespace win32 {

struct hkey_object;
using HKEY = hkey_object*;
using REGSAM = DWORD;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003});

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Key access rights and view flags.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_WRITE = STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Options and dispositions of RegCreateKeyEx.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Flags of RegSaveKeyEx and RegRestoreKey (accepted; the file format is always the same).
inline constexpr DWORD REG_STANDARD_FORMAT = 1;
inline constexpr DWORD REG_LATEST_FORMAT = 2;
inline constexpr DWORD REG_NO_COMPRESSION = 4;
inline constexpr DWORD REG_FORCE_RESTORE = 8;

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* class_name, DWORD options, REGSAM sam,
                     SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition);
LONG RegCreateKeyExW(HKEY key, const wchar_t* subkey, DWORD reserved, wchar_t* class_name, DWORD options, REGSAM sam,
                     SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition);
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM sam, HKEY* result);
LONG RegOpenKeyExW(HKEY key, const wchar_t* subkey, DWORD options, REGSAM sam, HKEY* result);
LONG RegCloseKey(HKEY key);

// Deletes a key that has no subkeys; the handle used to open it (if any) needs no right, the
// key itself is checked for DELETE by the store on behalf of the caller.
LONG RegDeleteKeyA(HKEY key, const char* subkey);
LONG RegDeleteKeyW(HKEY key, const wchar_t* subkey);
LONG RegDeleteKeyExA(HKEY key, const char* subkey, REGSAM sam, DWORD reserved);
LONG RegDeleteKeyExW(HKEY key, const wchar_t* subkey, REGSAM sam, DWORD reserved);
LONG RegDeleteValueA(HKEY key, const char* name);
LONG RegDeleteValueW(HKEY key, const wchar_t* name);

// A null or empty name is the key's default value. With `data` null and `size` given, only
// the size is reported; a buffer smaller than the data gives 234 and the size needed.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

// Name lengths are in characters without the terminating NUL; value lengths in bytes; the
// class buffer length is in characters with the NUL on the way in and without it on the way
// out. Any output pointer may be null.
LONG RegQueryInfoKeyA(HKEY key, char* class_name, DWORD* class_length, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_length, DWORD* max_class_length, DWORD* values, DWORD* max_value_name_length,
                      DWORD* max_value_length, DWORD* security_descriptor_length, FILETIME* last_write_time);
LONG RegQueryInfoKeyW(HKEY key, wchar_t* class_name, DWORD* class_length, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_length, DWORD* max_class_length, DWORD* values, DWORD* max_value_name_length,
                      DWORD* max_value_length, DWORD* security_descriptor_length, FILETIME* last_write_time);
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_length, DWORD* reserved, char* class_name,
                   DWORD* class_length, FILETIME* last_write_time);
LONG RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved, wchar_t* class_name,
                   DWORD* class_length, FILETIME* last_write_time);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_length, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* size);
LONG RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* size);

// Writes the key's tree into a new file (183 when the file exists; mode 0600), or replaces the
// key's values and subkeys by the tree a file holds.
LONG RegSaveKeyExA(HKEY key, const char* file, const SECURITY_ATTRIBUTES* security, DWORD flags);
LONG RegSaveKeyExW(HKEY key, const wchar_t* file, const SECURITY_ATTRIBUTES* security, DWORD flags);
LONG RegRestoreKeyA(HKEY key, const char* file, DWORD flags);
LONG RegRestoreKeyW(HKEY key, const wchar_t* file, DWORD flags);

// Switches the store to the file "registry.dat" in `directory` (created 0700 when missing):
// the store is loaded from it when it exists and starts with the default keys otherwise.
// An empty directory keeps the store in memory only. Open handles become stale (error 6).
// 0 or a Win32 error code (a file that cannot be read leaves the store empty but usable).
LONG registry_store_open(const std::string& directory);

}  // namespace win32
