// Shared libraries loaded at run time, and the process-wide cache of loaded libraries.
//
// A dynamic_library_t binds a library by name: the directory (when given), "/", the name and,
// unless option bit 4 is set or the name holds a "." anywhere, the suffix ".so"; the path is
// then put into standard form (slashes only, no runs of them). The library is loaded with
// dlopen (a path without "/" is searched for as the dynamic loader does) and unloaded when
// its last holder goes. A library that cannot be loaded raises library_load_exception
// `load library "<path>" failed because of <the loader's reason>`.
//
// The cache is off at load. Once enabled it keeps every module that an object releases, so
// that later objects for the same path share it without loading it again, until a flush
// drops it.
//
// The debug traces of loading and of the cache follow runtime::dynalib::DEBUG
// (KSTCSD_DEBUG_DYNALIB, runtime/init/tunables.h); flush_if_need drops modules unused for
// KSTCSD_DYNALIB_TTL seconds (60 by default).
//
// Option bits:
//   1  do not look up and log the library's "signature" text after loading
//   2  never put the module into the cache
//   4  use the name exactly: no suffix is added
//   16 keep the module loaded for the life of the process
#pragma once

#include <memory>
#include <string>

namespace runtime {

class lstr_t;
class file_t;

class dynamic_library_t {
 public:
  class impl;

  dynamic_library_t();
  // Binds the library `name` in `directory` (null or empty: none); see init.
  dynamic_library_t(const char* name, const char* directory, unsigned options);
  // Binds the file's name in the file's directory, with option bit 4 added.
  dynamic_library_t(const file_t& file, unsigned options);
  ~dynamic_library_t();
  dynamic_library_t(const dynamic_library_t&) = delete;
  dynamic_library_t& operator=(const dynamic_library_t&) = delete;

  // (Re)binds the object; throws library_load_exception when the library cannot be loaded.
  void init(const char* name, const char* directory, unsigned options);
  // The composed path of the bound library; empty when nothing is bound.
  std::string get_name() const;
  // The address of the exported symbol; null when nothing is bound or the library has no
  // such symbol (with `report`, a miss is logged). Never throws.
  void* get_symbol(const char* name, bool report) const;

 private:
  void release() noexcept;

  std::shared_ptr<impl> impl_;
  unsigned options_ = 0;
};

namespace dynalib {

// The directory of the system's libraries below its installation root.
extern const char* const library_place;

namespace cache {
void set_enabled();
void set_disabled();
// Drops every stored module and disables the cache until set_enabled.
void flush_all_now();
// Drops the modules that no object holds and that were last used longer ago than the TTL.
void flush_if_need();
// Drops the modules whose file name (with its suffix) equals `name`, ignoring case.
void flush_by_name(const runtime::lstr_t& name);
// The library directory, left out of the paths in debug traces.
void set_libdir(const std::string& dir);
}  // namespace cache

}  // namespace dynalib
}  // namespace runtime
