/*
 * Finds the places the process works with: its executable's path and folder, the temporary folder,
 * a per-user home folder, the current directory with a trailing slash, an unused temporary file
 * name and the host name. The wide variants convert the narrow results with
 * unicode::local_2_unicode, and temp_filename builds on temp_dir and get_uuid.
 */
#include "runtime/process/locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/path/path.h"
#include "runtime/process/uuid.h"
#include "runtime/system/special_folder.h"
#include "unicode/unicode.h"
#include "win32/process.h"
#include "win32/shell_folders.h"

namespace runtime {
namespace {

constexpr unsigned k_path_buffer = 32761;

// Cuts at the last '/' or '\\', so "/opt/app/bin" gives "/opt/app"; an empty name or one without a
// separator gives ".".
std::string exe_dir_of(const std::string& exe) {
  const std::size_t slash = exe.find_last_of("/\\");
  if (exe.empty() || slash == std::string::npos) return ".";
  return exe.substr(0, slash);
}

}  // namespace

template <>
std::string my_exe_name<char>() {
  std::vector<char> buffer(k_path_buffer);
  const win32::DWORD length = win32::GetModuleFileNameA(nullptr, buffer.data(), k_path_buffer);
  // A length that fills the whole buffer means the name may be cut off, so an empty string is
  // returned instead.
  return std::string(buffer.data(), length < k_path_buffer ? length : 0);
}

template <>
std::wstring my_exe_name<wchar_t>() {
  return unicode::local_2_unicode(my_exe_name<char>());
}

template <>
std::string my_exe_dir<char>() {
  return exe_dir_of(my_exe_name<char>());
}

template <>
std::wstring my_exe_dir<wchar_t>() {
  return unicode::local_2_unicode(my_exe_dir<char>());
}

// Tries TEMP, then TMP, then TMPDIR, and returns the first that is set, even if its value is
// empty; "/tmp" is used only when none is set.
const char* temp_dir() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"})
    if (const char* value = std::getenv(name)) return value;
  return "/tmp";
}

// Uses LOCALAPPDATA when it is set and non-empty, otherwise the local application-data special
// folder, and any exception there leaves base empty. A fixed subfolder under base decides whether
// base is kept: if it exists but is not a directory, or cannot be created with mode 0755, base
// falls back to ".". The absolute form of base itself is returned.
std::string get_home_dir() {
  std::string base;
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && *local != '\0') {
    base = local;
  } else {
    try {
      base = get_special_folder_path_a(win32::CSIDL_LOCAL_APPDATA | win32::CSIDL_FLAG_CREATE);
    } catch (const std::exception&) {
      base.clear();
    }
  }
  if (!base.empty()) {
    const file_t folder(lstr_t("Halden Soft Fleetwatch"), lstr_t(base));
    if (folder.exists()) {
      if (!folder.is_dir()) base.clear();
    } else if (file::create_path(folder, 0755) != 0) {
      base.clear();
    }
  }
  if (base.empty()) base = ".";
  return file::get_absolute_path(base);
}

}  // namespace runtime

void get_current_dir(std::string& out) {
  std::vector<char> buffer(4096);
  // Starts at 4096 bytes and doubles on ERANGE (8192, 16384, 32768, 65536). Another error, or a
  // failure at 65536, gives up and the result becomes ".".
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() >= 65536) {
      buffer.assign(1, '\0');
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  out = buffer[0] != '\0' ? buffer.data() : ".";
  runtime::path::rotate_slashes_real(runtime::lstr_t(out));
  // Guarantees a trailing slash, so callers can append a file name directly.
  if (out.back() != '/') out.push_back('/');
}

std::wstring temp_filename() {
  std::wstring dir = unicode::local_2_unicode(runtime::temp_dir());
  // temp_dir never returns null, so the result is empty only when the chosen variable is set to an
  // empty value.
  if (dir.empty()) exceptions_namespace::BUG_exception::raise("GetTempPathW returns empty path");
  if (dir.back() != L'/' && dir.back() != L'\\') dir.push_back(L'/');
  // Makes up to 100 attempts and returns the first candidate whose lstat fails; if every name
  // exists, an io_error is raised.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate = dir + unicode::from_ansi_to_unicode(runtime::get_uuid());
    struct stat st;
    if (::lstat(unicode::unicode_2_local(candidate).c_str(), &st) != 0) return candidate;
  }
  exceptions_namespace::io_error_exception::raise("unable to create temporary filename");
}

std::wstring machine_name_w() {
  char host[256];
  if (::gethostname(host, sizeof host) != 0) return L"unknown";
  // gethostname may leave a truncated name without a terminator, so the last byte is forced to
  // NUL.
  host[sizeof host - 1] = '\0';
  std::wstring name = unicode::local_2_unicode(host);
  // Whitespace in the host name becomes '_', so "my host" gives "my_host"; a gethostname failure
  // gives "unknown".
  for (wchar_t& c : name)
    if (std::iswspace(static_cast<wint_t>(c))) c = L'_';
  return name;
}

std::string machine_name() { return unicode::unicode_2_local(machine_name_w()); }
