// Canonical and absolute forms of paths, URL path normalisation and the small path texts of
// namespace runtime::file.

#include <string_view>
#include <vector>

#include "path/path_impl.h"
#include "runtime/path/path.h"
#include "runtime/process/locations.h"
#include "unicode/unicode.h"

namespace runtime {
namespace {

using path::impl::access;

// The current directory with "/" separators and a trailing "/", "./" when it cannot be read.
std::string current_dir() {
  std::string dir;
  get_current_dir(dir);
  return dir;
}

// What the system makes of a path as a full path name: taken against the current directory
// when it is relative, "." and ".." folded, a trailing separator kept. False for an empty path.
bool full_path_name(const std::string& text, std::string& out) {
  if (text.empty()) return false;
  std::string whole = (text[0] == '/' || text[0] == '\\') ? text : current_dir() + text;
  std::vector<std::string_view> list;
  std::string_view rest = whole;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!list.empty()) list.pop_back();
      continue;
    }
    list.push_back(part);
  }
  out = "/";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back('/');
    out.append(list[i]);
  }
  const char last = whole.back();
  if (!list.empty() && (last == '/' || last == '\\')) out.push_back('/');
  return true;
}

}  // namespace

namespace fs {

path path::canonicalize() const {
  const auto& rec = access::record(*this);
  if (rec.relative) {
    const std::string cwd = current_dir();
    path made{lstr_t(cwd)};
    made.append(*this);
    return made;
  }
  // A root ("X:" or "//server/") stays; a path that starts with "/" has no drive to add here.
  return *this;
}

void canonicalize(std::string& text) {
  const path made{lstr_t(text)};
  text = made.canonicalize().full_path().str();
}

}  // namespace fs

namespace url {

bool normalize(std::string& text) {
  path::rotate_slashes_real(lstr_t(text));
  text.resize(path::collapse_slashes(lstr_t(text), true));
  std::vector<std::string> list;
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part == ".") continue;
    if (part == "..") {
      if (list.empty()) return false;
      list.pop_back();
      continue;
    }
    list.emplace_back(part);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back('/');
    out += list[i];
  }
  text = std::move(out);
  return true;
}

}  // namespace url

namespace file {

void standartize(std::string& text) {
  path::rotate_slashes_real(lstr_t(text));
  text.resize(path::collapse_slashes(lstr_t(text), false));
}

std::string get_absolute_path(const std::string& path) {
  std::string out;
  if (!full_path_name(path, out)) {
    out = path;
    fs::canonicalize(out);
  }
  standartize(out);
  return out;
}

std::wstring get_absolute_path(const std::wstring& path) {
  std::string out;
  if (!full_path_name(unicode::unicode_2_local(path), out)) return path;
  return unicode::local_2_unicode(out);
}

std::string get_absolute_path(const std::string& path, const std::string& base_dir) {
  const fs::path made = path::is_relative(lstr_t(path)) ? fs::path(lstr_t(base_dir), lstr_t(path))
                                                        : fs::path(lstr_t(path));
  std::string out = access::record(made).full;
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string get_absolute_dir(const char* path) {
  std::string whole = get_absolute_path(std::string(path ? path : ""));
  const std::size_t slash = whole.rfind('/');
  if (slash != std::string::npos)
    whole.resize(slash + 1);
  else
    whole = "./";
  return get_absolute_path(whole);
}

void retrieve_file_name(std::string& path) {
  path::rotate_slashes_real(lstr_t(path));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  path.erase(0, slash + 1);
}

}  // namespace file
}  // namespace runtime
