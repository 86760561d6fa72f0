// File-system path texts kept split into root, directory, name and extension.
//
// Every change re-derives the parts from the whole text: backslashes become "/", slash runs
// collapse, "." components go and ".." components fold. Letter case is kept as given and
// comparisons are byte comparisons.
#pragma once

#include <string>

#include "runtime/path/unified.h"
#include "runtime/text/lstr.h"

namespace runtime::path {
namespace impl {

struct path_impl_t;
struct access;

class base {
 public:
  str::unified full_path() const;
  str::unified get_path() const;
  str::unified get_name() const;
  str::unified get_ext() const;
  bool is_relative() const noexcept;
  bool is_url_style() const noexcept;

 protected:
  base() noexcept = default;
  ~base();
  base(const base&) = delete;
  base& operator=(const base&) = delete;

  void init(bool url_style);
  void init(bool url_style, lstr_t text);
  void init(bool url_style, lstr_t directory, lstr_t name);
  void init(bool url_style, const std::wstring& text);
  void init(bool url_style, const std::wstring& directory, const std::wstring& name);
  void init(bool url_style, const std::u16string& text);
  void init(bool url_style, const base& other);
  void init(bool url_style, base&& other);
  void assign(bool url_style, const base& other);
  void assign(bool url_style, base&& other);

  void append(const base& other);
  int compare(const base& other) const noexcept;
  bool starts_by(const base& other) const noexcept;

 private:
  friend struct access;
  path_impl_t* impl_ = nullptr;
};

}  // namespace impl

// Collapses the slash runs of the viewed bytes in place and returns the new length. Without
// url style a "/" at the first position does not open a run ("//a" stays, "///a" gives "//a").
unsigned collapse_slashes(lstr_t text, bool url_style) noexcept;
// Turns every backslash of the viewed bytes into "/", in place.
void rotate_slashes_real(lstr_t text) noexcept;
// True for an empty text, else whether the text parses as a relative path.
bool is_relative(lstr_t text);

}  // namespace runtime::path

namespace runtime::fs {

class path : public runtime::path::impl::base {
 public:
  path() { init(false); }
  explicit path(lstr_t text) { init(false, text); }
  path(lstr_t directory, lstr_t name) { init(false, directory, name); }
  explicit path(const std::wstring& text) { init(false, text); }
  explicit path(const std::u16string& text) { init(false, text); }
  path(const path& other) : base() { init(false, other); }
  path(path&& other) { init(false, static_cast<base&&>(other)); }
  path& operator=(const path& other) {
    if (this != &other) assign(false, other);
    return *this;
  }
  path& operator=(path&& other) {
    if (this != &other) assign(false, static_cast<base&&>(other));
    return *this;
  }
  ~path() = default;

  // The absolute form: a relative path is taken against the current directory.
  path canonicalize() const;
};

// The text becomes the full text of its canonical form.
void canonicalize(std::string& text);

}  // namespace runtime::fs

namespace runtime::url {
// Normalises a URL path in place: "/" separators, slash runs collapsed, "." dropped, ".."
// folded, one leading "/". False, with only the separators changed, when a ".." would climb
// above the first component.
bool normalize(std::string& text);
}  // namespace runtime::url

namespace runtime::file {

// Backslashes become "/", slash runs collapse (a leading pair stays).
void standartize(std::string& text);
std::string get_absolute_path(const std::string& path);
std::wstring get_absolute_path(const std::wstring& path);
// The path taken against `base_dir` when it is relative; no system call is made.
std::string get_absolute_path(const std::string& path, const std::string& base_dir);
// The absolute directory part of the path, ending with "/".
std::string get_absolute_dir(const char* path);
// Keeps only the last component ("dir/" gives "").
void retrieve_file_name(std::string& path);

}  // namespace runtime::file
