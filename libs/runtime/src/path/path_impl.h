// The record behind every path object, shared with the file code of this library.
#pragma once

#include <string>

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
};

struct access {
  static const path_impl_t& record(const base& path) noexcept { return *path.impl_; }
};

}  // namespace runtime::path::impl
