// The directory tree of a new revision, made before its files are linked into it (a clone, and
// a full update's new revision).
#pragma once

#include <set>
#include <string>

#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "server/repository/entries/entry.h"

namespace server::repository {

// Makes `path` (its parent must exist; an existing directory will do), then every directory
// the entries need, in byte order of their names: directory entries and the directories of
// files. io_error_exception "unable to clone revision because of %s" when `path` cannot be
// made; the runtime's errors for the others.
template <class Entries>
void create_revision_tree(const std::string& path, const Entries& entries) {
  try {
    runtime::directory_t::create(path.c_str(), false, false);
  } catch (const std::exception& e) {
    exceptions_namespace::io_error_exception::raise("unable to clone revision because of %s",
                                                    exceptions::impl::what(e).c_str());
  }
  struct by_bytes {
    bool operator()(const runtime::lstr_t& a, const runtime::lstr_t& b) const noexcept { return a.lt(b); }
  };
  std::set<runtime::lstr_t, by_bytes> directories;
  for (const sh_entry_t& entry : entries) {
    runtime::lstr_t name(entry->name());
    if (entry->is_dir()) {
      directories.insert(name);
    } else if (name.contain('/')) {
      name.length = name.r_find('/');
      directories.insert(name);
    }
  }
  for (const runtime::lstr_t& name : directories) {
    const runtime::file_t directory(name, runtime::lstr_t(path));
    if (!directory.exists()) runtime::directory_t::create(directory.full_path().c_str(), false, true);
  }
}

}  // namespace server::repository
