// The record behind every path object, shared with the file code of this library.
#pragma once

#include <string>
#include <string_view>

#include "runtime/path/path.h"

namespace runtime::path::impl {

struct path_impl_t {
  std::string root;
  std::string dir;
  std::string name;
  std::string ext;
  std::string full;
  bool url_style = false;
  bool relative = false;
  bool no_lead_slash = false;

  explicit path_impl_t(bool url) : url_style(url) {}

  // Appends the bytes with backslashes as "/"; true when the last byte was a separator.
  bool append_raw(const char* data, std::size_t size);
  // Re-derives every part from `full`.
  void parse();
  // For a path parsed from a directory's text and a plain name (not empty, no separator, not
  // "." or "..", no blank at either end, a name the parse keeps as it is): the path of the
  // same directory and another plain name, the same as the parse of the directory's text and
  // that name would give.
  void rename(std::string_view name);
  // `name` and `ext` set from the name, `full` from `dir` and the name.
  void finish_name(std::string_view name);
};

struct access {
  static const path_impl_t& record(const base& path) noexcept { return *path.impl_; }
  static path_impl_t& record(base& path) noexcept { return *path.impl_; }
};

}  // namespace runtime::path::impl
