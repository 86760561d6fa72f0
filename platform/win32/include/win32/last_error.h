// The thread's Win32-style last-error value and the message table behind it.
//
// Linux has errno only; code written against the Win32 model keeps a second, independent
// per-thread error word. Codes keep their Win32 numbers so that texts and comparisons
// ("code=2") stay the same on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

// Error codes that the libraries name.
enum : std::uint32_t {
  ERROR_SUCCESS_CODE = 0,
  ERROR_FILE_NOT_FOUND_CODE = 2,
  ERROR_PATH_NOT_FOUND_CODE = 3,
  ERROR_ACCESS_DENIED_CODE = 5,
  ERROR_INVALID_HANDLE_CODE = 6,
  ERROR_NOT_ENOUGH_MEMORY_CODE = 8,
  ERROR_INVALID_DATA_CODE = 13,
  ERROR_NOT_SUPPORTED_CODE = 50,
  ERROR_FILE_EXISTS_CODE = 80,
  ERROR_INVALID_PARAMETER_CODE = 87,
  ERROR_MORE_DATA_CODE = 234,
  ERROR_NO_MORE_ITEMS_CODE = 259,
  ERROR_MR_MID_NOT_FOUND_CODE = 317,
  ERROR_TOO_MANY_LINKS_CODE = 1142,
  ERROR_RESOURCE_DATA_NOT_FOUND_CODE = 1812,
  ERROR_RESOURCE_LANG_NOT_FOUND_CODE = 1815,
  ERROR_INSUFFICIENT_BUFFER_CODE = 122,
  ERROR_INVALID_NAME_CODE = 123,
  ERROR_MOD_NOT_FOUND_CODE = 126,
  ERROR_PROC_NOT_FOUND_CODE = 127,
  ERROR_ALREADY_EXISTS_CODE = 183,
  ERROR_INVALID_SERVICE_CONTROL_CODE = 1052,
  ERROR_SERVICE_REQUEST_TIMEOUT_CODE = 1053,
  ERROR_SERVICE_DATABASE_LOCKED_CODE = 1055,
  ERROR_SERVICE_ALREADY_RUNNING_CODE = 1056,
  ERROR_SERVICE_DISABLED_CODE = 1058,
  ERROR_SERVICE_DOES_NOT_EXIST_CODE = 1060,
  ERROR_SERVICE_CANNOT_ACCEPT_CTRL_CODE = 1061,
  ERROR_SERVICE_NOT_ACTIVE_CODE = 1062,
  ERROR_FAILED_SERVICE_CONTROLLER_CONNECT_CODE = 1063,
  ERROR_DATABASE_DOES_NOT_EXIST_CODE = 1065,
  ERROR_SERVICE_SPECIFIC_ERROR_CODE = 1066,
  ERROR_SERVICE_MARKED_FOR_DELETE_CODE = 1072,
  ERROR_SERVICE_EXISTS_CODE = 1073,
  ERROR_SERVICE_NOT_IN_EXE_CODE = 1083,
  ERROR_ALLOTTED_SPACE_EXCEEDED_CODE = 1344,
};

// Language identifiers accepted by format_message.
enum : std::uint32_t { LANG_DEFAULT = 0, LANG_EN_US = 0x0409 };

std::uint32_t get_last_error() noexcept;
void set_last_error(std::uint32_t code) noexcept;

// The message of `code` as the system table holds it: a sentence ending with ".\r\n".
// Returns false and sets the last error (ERROR_MR_MID_NOT_FOUND for an unknown code,
// ERROR_RESOURCE_LANG_NOT_FOUND for a language the table does not carry) on failure.
bool format_message(std::uint32_t code, std::uint32_t language, std::string& out);

// Error numbers without a Win32 counterpart become codes of their own: the number with the bit
// that Win32 leaves to applications set, whose message is the C library's text of the number.
inline constexpr std::uint32_t k_errno_code = 0x20000000;

// The Win32 code that describes a C library error number: 0 for 0, the nearest code, or
// k_errno_code with the number for numbers without a counterpart.
std::uint32_t from_errno(int err) noexcept;

}  // namespace win32
