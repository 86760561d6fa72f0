/*
 * Maps Windows CSIDL folder classes to Linux paths. The home folder comes from an absolute $HOME
 * or else the password database. The config, data and cache folders come from XDG variables with
 * the usual defaults, and the user folders come from user-dirs.dirs, falling back below home.
 * Virtual folders are recognised but have no path, so the public functions raise for them. The
 * flag bits in the class decide whether a missing directory is created, accepted unverified or
 * reported as not found.
 */
#include "runtime/system/special_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime/exceptions/kinds.h"
#include "unicode/unicode.h"
#include "win32/hresult.h"
#include "win32/last_error.h"
#include "win32/shell_folders.h"

namespace runtime {
namespace {

enum class kind_t { home, base_dir, user_dir, virtual_folder };

struct folder_t {
  int folder_class;
  kind_t kind;
  const char* name;     // environment variable or user-dirs key
  const char* below;    // default below $HOME, or the path below the base directory
};

// Looked up by the class with its flag bits stripped; name and below mean different things per
// kind (see the field comments).
constexpr folder_t k_folders[] = {
    {win32::CSIDL_PROFILE, kind_t::home, nullptr, nullptr},
    {win32::CSIDL_APPDATA, kind_t::base_dir, "XDG_CONFIG_HOME", nullptr},
    {win32::CSIDL_LOCAL_APPDATA, kind_t::base_dir, "XDG_DATA_HOME", nullptr},
    {win32::CSIDL_INTERNET_CACHE, kind_t::base_dir, "XDG_CACHE_HOME", nullptr},
    {win32::CSIDL_STARTUP, kind_t::base_dir, "XDG_CONFIG_HOME", "autostart"},
    {win32::CSIDL_DESKTOP, kind_t::user_dir, "XDG_DESKTOP_DIR", "Desktop"},
    {win32::CSIDL_DESKTOPDIRECTORY, kind_t::user_dir, "XDG_DESKTOP_DIR", "Desktop"},
    {win32::CSIDL_PERSONAL, kind_t::user_dir, "XDG_DOCUMENTS_DIR", nullptr},
    {win32::CSIDL_MYMUSIC, kind_t::user_dir, "XDG_MUSIC_DIR", nullptr},
    {win32::CSIDL_MYPICTURES, kind_t::user_dir, "XDG_PICTURES_DIR", nullptr},
    {win32::CSIDL_MYVIDEO, kind_t::user_dir, "XDG_VIDEOS_DIR", nullptr},
    {win32::CSIDL_TEMPLATES, kind_t::user_dir, "XDG_TEMPLATES_DIR", nullptr},
    {win32::CSIDL_INTERNET, kind_t::virtual_folder, nullptr, nullptr},
    {win32::CSIDL_CONTROLS, kind_t::virtual_folder, nullptr, nullptr},
    {win32::CSIDL_PRINTERS, kind_t::virtual_folder, nullptr, nullptr},
    {win32::CSIDL_BITBUCKET, kind_t::virtual_folder, nullptr, nullptr},
    {win32::CSIDL_DRIVES, kind_t::virtual_folder, nullptr, nullptr},
    {win32::CSIDL_NETWORK, kind_t::virtual_folder, nullptr, nullptr},
};

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

// A relative or unset $HOME is ignored. The buffer falls back to 16384 bytes when sysconf gives no
// limit, and the result is empty when neither source yields an absolute directory.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); absolute(h)) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && absolute(pw.pw_dir))
    return pw.pw_dir;
  return {};
}

// A relative value of the variable is ignored. XDG_CONFIG_HOME defaults to ~/.config,
// XDG_CACHE_HOME to ~/.cache, and any other variable to ~/.local/share.
std::string base_dir(const char* variable, const std::string& home) {
  if (const char* v = std::getenv(variable); absolute(v)) return v;
  const std::string var = variable;
  if (var == "XDG_CONFIG_HOME") return home + "/.config";
  if (var == "XDG_CACHE_HOME") return home + "/.cache";
  return home + "/.local/share";
}

// The value of `key` in user-dirs.dirs ("$HOME/..." or an absolute path, in double quotes or
// not, backslash escaping the next character); empty when absent or unusable.
std::string user_dir(const char* key, const std::string& home) {
  // A missing or unreadable file reads no lines, and the result is then empty.
  std::ifstream in(base_dir("XDG_CONFIG_HOME", home) + "/user-dirs.dirs");
  const std::string prefix = std::string(key) + "=";
  std::string line;
  std::string found;
  // Every matching line is parsed, so the last usable one wins.
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
    std::string value;
    bool quoted = false;
    for (std::size_t i = start + prefix.size(); i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (!quoted && (c == ' ' || c == '\t' || c == '#')) {
        break;
      } else {
        value += c;
      }
    }
    // For example, XDG_MUSIC_DIR="$HOME/Music" with home /home/u gives /home/u/Music. Values such
    // as "$HOMEX" or relative paths are dropped.
    if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
      found = home + value.substr(5);
    } else if (absolute(value.c_str())) {
      found = value;
    }
  }
  return found;
}

// The folder's path, or a failed result code. `has_path` false for a virtual folder.
win32::hresult_t locate(int folder_class, std::string& path, bool& has_path) {
  // If two entries shared a class, the last one would win.
  const int base = folder_class & ~win32::CSIDL_FLAG_MASK;
  const folder_t* folder = nullptr;
  for (const auto& f : k_folders) {
    if (f.folder_class == base) folder = &f;
  }
  if (folder == nullptr) return win32::to_hresult(win32::E_INVALIDARG_CODE);
  has_path = folder->kind != kind_t::virtual_folder;
  if (!has_path) return 0;
  const std::string home = home_dir();
  if (home.empty()) return win32::to_hresult(win32::E_FAIL_CODE);
  switch (folder->kind) {
    case kind_t::home: path = home; break;
    case kind_t::base_dir:
      path = base_dir(folder->name, home);
      if (folder->below != nullptr) path += std::string("/") + folder->below;
      break;
    default:
      path = user_dir(folder->name, home);
      // Without a usable entry in user-dirs.dirs, the folder falls back to home/below, e.g.
      // "Desktop", or to home itself when below is null.
      if (path.empty()) path = folder->below != nullptr ? home + "/" + folder->below : home;
      break;
  }
  struct stat st{};
  // An existing directory succeeds without looking at the flags. A path that exists as a
  // non-directory falls through to the flag checks.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  // Creation wins over DONT_VERIFY when both flags are set; a creation error is turned from errno
  // into a Windows error result.
  if ((folder_class & win32::CSIDL_FLAG_CREATE) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return win32::hresult_from_win32(win32::from_errno(ec.value()));
    return 0;
  }
  if ((folder_class & win32::CSIDL_FLAG_DONT_VERIFY) != 0) return 0;
  return win32::hresult_from_win32(win32::ERROR_FILE_NOT_FOUND_CODE);
}

}  // namespace

// Raises api_exception on a failed lookup and also for a virtual folder, so a returned string is
// always a path.
std::string get_special_folder_path_a(int folder_class) {
  std::string path;
  bool has_path = false;
  const win32::hresult_t hr = locate(folder_class, path, has_path);
  if (win32::failed(hr)) {
    exceptions_namespace::api_exception::raise("unable to get special folder location for class 0x%02x because of %s",
                                               static_cast<unsigned>(folder_class), win32::hresult_message(hr).c_str());
  }
  if (!has_path) {
    exceptions_namespace::api_exception::raise("unable to get path from id list for class 0x%02x because of %s",
                                               static_cast<unsigned>(folder_class),
                                               "the folder has no file-system path");
  }
  return path;
}

std::wstring get_special_folder_path_w(int folder_class) {
  return unicode::from_ansi_to_unicode(get_special_folder_path_a(folder_class));
}

}  // namespace runtime
