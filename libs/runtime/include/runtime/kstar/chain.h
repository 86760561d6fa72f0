// A chain of archive volumes (runtime/kstar/volume.h) seen as one read-only name space: of the
// volumes that hold a name, the one added last wins.
//
// The name index is built again after each volume added; a name that a volume's reload added
// is found from the next addition on. Any thread may use a chain. Its lock is not recursive:
// the callables of list_files and list_volumes must not call into the same chain.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/kstar/volume.h"

namespace runtime::kstar::fs {

class chain;
// Empty when nothing was mounted.
using sh_chain = std::shared_ptr<chain>;

class chain {
 public:
  class impl;
  // Called with the volume's archive name, the entry's name, size and packed size; false ends
  // the walk.
  using list_files_func = std::function<bool(const std::string& volume, const std::string& name, std::uint64_t size,
                                             std::uint64_t packed_size)>;
  // Called with a fresh wrapper of each volume; false ends the walk.
  using list_volumes_func = std::function<bool(const sh_volume& volume)>;

  chain();
  ~chain();
  chain(const chain&) = delete;
  chain& operator=(const chain&) = delete;

  // Mounts the archive file `path`, or every ".kar" file (in any letter case) directly in the
  // directory `path` in name order; failures are logged to `subsystem` and skipped. Empty when
  // nothing could be mounted.
  static sh_chain mount_all(logging::subsystem_t subsystem, const std::string& path, bool verify);
  // Adds one archive; the volume's failure text, empty on success. Read errors of the scan
  // throw runtime::kstar::error_t.
  std::string mount_volume(const char* path, bool verify);
  // Adds a volume that opened and scanned cleanly; one that did not is left out.
  void add_volume(const sh_volume& volume);

  unsigned count_volumes() const;
  sh_data find_file(std::string name) const;
  bool is_file_here(std::string name) const;
  // The first volume whose archive name is `name` byte for byte.
  sh_volume find_volume(const std::string& name) const;
  void list_files(const list_files_func& func) const;
  void list_volumes(const list_volumes_func& func) const;
  // Logs "Total ... KARs (... files) scanned and loaded from ..." under `total_code` and, when
  // `volume_code` is not 0, one line per volume; nothing for an empty chain handle or a total
  // code of 0.
  static void log_volumes(const sh_chain& chain, unsigned total_code, unsigned volume_code, const std::string& path);
  // The drop pass of every volume (see volume::drop_loaded_files).
  void drop_loaded_files(logging::subsystem_t subsystem, const timegap_t& ttl);

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace runtime::kstar::fs
