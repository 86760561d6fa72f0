/*
 * Keeps a per-thread last error code and turns codes into text. A code either has a row in the
 * fixed table below, or is tagged with k_errno_code and carries a raw errno whose text comes from
 * the C library. from_errno produces both kinds: it maps common errno values onto table codes and
 * tags the rest, so format_message can still describe them.
 */
#include "win32/last_error.h"

#include <cerrno>
#include <cstring>

namespace win32 {
namespace {

// Each thread sees only its own value, and it starts at 0 (success) on every thread.
thread_local std::uint32_t t_last_error = 0;

// The highest error number an error code carries.
constexpr std::uint32_t k_max_errno = 4095;

struct message_entry {
  std::uint32_t code;
  const char* text;
};

// The entries keep the wording and the final ".\r\n" of the system table they stand in for.
constexpr message_entry k_messages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {12, "The access code is invalid.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {23, "Data error (cyclic redundancy check).\r\n"},
    {29, "The system cannot write to the specified device.\r\n"},
    {30, "The system cannot read from the specified device.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {39, "The disk is full.\r\n"},
    {50, "The request is not supported.\r\n"},
    {53, "The network path was not found.\r\n"},
    {64, "The specified network name is no longer available.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {128, "There are no child processes to wait for.\r\n"},
    {132, "The file pointer cannot be set on the specified device or file.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {223, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {288, "Attempt to release mutex not owned by caller.\r\n"},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {1060, "The specified service does not exist as an installed service.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1142, "An attempt was made to create more links on a file than the file system supports.\r\n"},
    {1168, "Element not found.\r\n"},
    {1223, "The operation was canceled by the user.\r\n"},
    {1225, "The remote computer refused the network connection.\r\n"},
    {1295, "The requested file operation failed because the storage quota was exceeded.\r\n"},
    {1392, "The file or directory is corrupted and unreadable.\r\n"},
    {1450, "Insufficient system resources exist to complete the requested service.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1812, "The specified image file did not contain a resource section.\r\n"},
    {1813, "The specified resource type cannot be found in the image file.\r\n"},
    {1921, "The name of the file cannot be resolved by the system.\r\n"},
    {1815, "The specified resource language ID cannot be found in the image file.\r\n"},
    {1015, "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the system's memory image of the file is corrupted, or the file could not be recovered because the alternate copy or log was absent or corrupted.\r\n"},
    {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1052, "The requested control is not valid for this service.\r\n"},
    {1053, "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1055, "The service database is locked.\r\n"},
    {1056, "An instance of the service is already running.\r\n"},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.\r\n"},
    {1061, "The service cannot accept control messages at this time.\r\n"},
    {1063, "The service process could not connect to the service controller.\r\n"},
    {1065, "The database specified does not exist.\r\n"},
    {1066, "The service has returned a service-specific error code.\r\n"},
    {1072, "The specified service has been marked for deletion.\r\n"},
    {1073, "The specified service already exists.\r\n"},
    {1083, "The executable program that this service is configured to run in does not implement the service.\r\n"},
    {1344, "No more memory is available for security information updates.\r\n"},
};

}  // namespace

// Returns the code last stored by set_last_error on this thread, or 0 if none was stored.
std::uint32_t get_last_error() noexcept { return t_last_error; }

// Changes only the calling thread's code; other threads' codes are untouched.
void set_last_error(std::uint32_t code) noexcept { t_last_error = code; }

// Writes the message for `code` into `out` and returns true. Otherwise it returns false, sets the
// last error and leaves `out` as it was. Only the default and US English languages are accepted,
// and both give the same text.
bool format_message(std::uint32_t code, std::uint32_t language, std::string& out) {
  if (language != LANG_DEFAULT && language != LANG_EN_US) {
    set_last_error(ERROR_RESOURCE_LANG_NOT_FOUND_CODE);
    return false;
  }
  // A tagged errno, for example k_errno_code | EDOM, is described by the C library's text for that
  // errno, with ".\r\n" appended so it ends like the table entries.
  if ((code & k_errno_code) != 0 && code - k_errno_code <= k_max_errno) {
    // strerror_r works with this local buffer; its result is copied into `out` before the function
    // returns.
    char buffer[256];
    out = strerror_r(static_cast<int>(code - k_errno_code), buffer, sizeof buffer);
    out += ".\r\n";
    return true;
  }
  // Linear search of the table; the first row with a matching code wins.
  for (const auto& m : k_messages) {
    if (m.code == code) {
      out = m.text;
      return true;
    }
  }
  // A code with no text leaves `out` unchanged and reports ERROR_MR_MID_NOT_FOUND_CODE.
  set_last_error(ERROR_MR_MID_NOT_FOUND_CODE);
  return false;
}

// Maps an errno value to a Win32 error code. 0 stays 0, errno values with a matching meaning share
// one table code, and every other value is returned tagged with k_errno_code.
std::uint32_t from_errno(int err) noexcept {
  switch (err) {
    case 0: return 0;
    case ENOENT: return ERROR_FILE_NOT_FOUND_CODE;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND_CODE;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED_CODE;  // as a directory opened as a file is refused
    // Each bare number here is a code with a row in k_messages; EROFS gives 19, whose text is "The
    // media is write protected.".
    case EROFS: return 19;
    case EBADF: return ERROR_INVALID_HANDLE_CODE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY_CODE;
    case EMFILE:
    case ENFILE: return 4;  // too many open files
    case EAGAIN:            // a process limit (threads, processes), or nothing to take now
    // Both land on 1450, the table's "Insufficient system resources" text.
    case ENOLCK: return 1450;
    case EEXIST: return ERROR_FILE_EXISTS_CODE;
    case EINVAL: return ERROR_INVALID_PARAMETER_CODE;
    case ENOSPC: return 112;
    case EDQUOT: return 1295;
    case ENAMETOOLONG: return 206;
    case ENOTEMPTY: return 145;
    case EXDEV: return 17;
    case EMLINK: return ERROR_TOO_MANY_LINKS_CODE;
    // EBUSY gives 170 (resource in use), and ETXTBSY below gives 32 (file used by another
    // process).
    case EBUSY: return 170;
    case ETXTBSY: return 32;
    case EPIPE: return 109;
    case ESPIPE: return 132;
    case ETIMEDOUT: return 1460;
    case ECONNREFUSED: return 1225;
    case ENOTSUP:
    case ENOSYS: return ERROR_NOT_SUPPORTED_CODE;
    // A file that is too large and a value overflow both become 223, the size-limit message.
    case EFBIG:
    case EOVERFLOW: return 223;
    case EIO: return 1117;
    case EUCLEAN: return 1392;
    case ELOOP: return 1921;
    case ECHILD: return 128;
    // An interrupted call reports 995, the aborted I/O text, and a cancelled one reports 1223.
    case EINTR: return 995;
    case ECANCELED: return 1223;
    // Example: EDOM, which is not listed above, becomes k_errno_code | EDOM. format_message later
    // prints its strerror text, as long as the errno is at most 4095.
    default: return k_errno_code | static_cast<std::uint32_t>(err);
  }
}

}  // namespace win32
