/*
 * Decides where a run works and writes, and makes, marks and removes its work directories.
 * choose_directories derives the work, etc, var, download and pack paths from config.
 * prepare_directories then either makes a random temporary directory (for a product listing) or
 * locks the destination, removes an earlier work directory and creates a new one. After that it
 * creates etc, var and the download directory and copies keys and certificate bundles into etc. A
 * work directory is recognised by a marker file. It is created under a mkdtemp name, marked, then
 * renamed into place. Removal deletes the marker last, so what a killed run leaves is still
 * recognised and removed by the next run.
 */
#include "loader/directories.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "internet/http/settings.h"
#include "loader/config.h"
#include "loader/converters.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/logging/subsystem.h"
#include "runtime/path/path.h"
#include "runtime/process/locations.h"
#include "runtime/random/random.h"
#include "runtime/text/format.h"

namespace loader {

namespace {

using exceptions_namespace::BUG_exception;

// The file that marks a directory as a work directory of this program.
constexpr const char* work_marker = ".kstderevoved-work";

// This is how many random names make_temp_path tries before giving up.
constexpr int temp_path_tries = 128;
// A work directory is made as "<name>.XXXXXX" (mkdtemp) beside its place.
constexpr std::size_t temp_suffix_length = 6;

// An empty directory, or one with the marker.
bool is_work_directory(const runtime::file_t& dir) {
  // A directory that cannot be listed is never taken for a work directory, and so is never deleted
  // on that basis.
  if (!dir.is_dir()) return false;
  const runtime::directory_t listing(dir);
  return listing.error.empty() &&
         (listing.files.empty() ||
          runtime::file_t(runtime::lstr_t(work_marker), runtime::lstr_t(dir.full_path())).is_file());
}

// The match ignores case, so "Backup.ZIP" counts as a zip path.
bool is_zip_path(const std::string& path) { return runtime::lstr_t(path).ends_ic(runtime::lstr_t(".zip")); }

// Chooses the work, download and pack directories of the run; the zip file's path replaces
// the download path in archive runs.
void choose_directories(config_t& c) {
  const bool mirror = c.mode == mode_mirror;
  // A listing run downloads and "packs" in one fresh temporary "repository" directory and never
  // touches the destination.
  if (c.show_products) {
    c.work_dir = make_temp_path(runtime::temp_dir(), temp_path_tries);
    c.download_dir = c.pack_dir = join_path(c.work_dir, "repository");
  } else if (c.archive) {
    // A download path that does not already end in ".zip" is treated as a directory, and the zip
    // file is named inside it by mode.
    if (!is_zip_path(c.download_path))
      c.download_path = join_path(c.download_path, mirror ? "mirror.zip" : "repository.zip");
    c.work_dir = join_path(runtime::file_t(runtime::lstr_t(c.download_path)).get_path(), ".server");
    c.pack_dir = join_path(c.work_dir, "repository");
    c.download_dir = mirror ? join_path(c.pack_dir, c.update_version) : c.pack_dir;
  } else {
    // Example: download_path "/d" in mirror mode with update_version "12.00" gives work_dir
    // "/d/.server" and download_dir "/d/12.00". Repository mode downloads into "/d" itself.
    c.work_dir = join_path(c.download_path, ".server");
    c.download_dir = mirror ? join_path(c.download_path, c.update_version) : c.download_path;
    c.pack_dir.clear();
  }
  c.etc_dir = join_path(c.work_dir, "etc");
  c.var_dir = join_path(c.work_dir, "var");
}

// The update key and, for the protocols over TLS, the certificate bundles go into etc.
void copy_keys_and_bundles(config_t& c) {
  // The key is required in every mode, so a run without one stops before any download starts.
  if (c.update_key.empty()) BUG_exception::raise("Update key is not specified");
  if (!copy_key_files(c.update_key, c.etc_dir, "upub")) BUG_exception::raise("Update key not found");

  // For protocols without TLS, no bundle is copied and cert_file is kept as given.
  if (!network::is_ssl_proto(static_cast<network::net_proto>(c.proto))) return;
  const auto mode = static_cast<network::cert_mode_t>(c.cert_mode);
  if (!c.cert_file.empty()) {
    bool found = true;
    // The "valid" and "kestrel" modes copy the bundle under the name each one reads from etc. The
    // "custom" mode copies nothing and only refuses a directory, because the file is used where it
    // is.
    switch (mode) {
      case network::cert_mode_t::valid: found = copy_named_file(c.cert_file, c.etc_dir, "http-root-certs.pem"); break;
      case network::cert_mode_t::kestrel:
        found = copy_named_file(c.cert_file, c.etc_dir, "http-update-certs.pem");
        break;
      case network::cert_mode_t::custom: found = !runtime::file_t(runtime::lstr_t(c.cert_file)).is_dir(); break;
      // Any other mode accepts cert_file without checking it.
      default: break;
    }
    if (!found) BUG_exception::raise("Trusted certificates file not found");
  }
  if (!c.cert_revoked.empty() && !copy_named_file(c.cert_revoked, c.etc_dir, "http-root-certs.clr"))
    BUG_exception::raise("Revoked certificates file not found");
  // The library takes the bundle from etc unless the user's own is to be used.
  if (mode != network::cert_mode_t::custom) c.cert_file.clear();
}

}  // namespace

std::string join_path(const std::string& directory, const std::string& name) {
  return runtime::fs::path(runtime::lstr_t(directory), runtime::lstr_t(name)).full_path().str();
}

run_directories_t::run_directories_t(run_directories_t&& other) noexcept
    : lock_(std::move(other.lock_)), work_dir_(std::exchange(other.work_dir_, std::string())) {}

run_directories_t::~run_directories_t() {
  // This runs before the members are destroyed, so the directory is removed while the destination
  // lock is still held.
  if (!work_dir_.empty()) discard_work_directory(work_dir_);
}

run_directories_t prepare_directories() {
  config_t& c = config;
  choose_directories(c);
  // Returned by value. If anything below throws, its destructor discards the work directory once
  // work_dir_ has been set.
  run_directories_t held;
  if (c.show_products) {
    held.work_dir_ = c.work_dir;
    // The temporary directory gets the marker too, so it can be recognised the same way as any
    // other work directory.
    mark_work_directory(c.work_dir);
  } else {
    // The lock file lives in the work directory's parent and is taken before anything is removed.
    // A second run on the same destination therefore fails here instead of deleting the first
    // run's directory.
    held.lock_.emplace(runtime::file_t(runtime::lstr_t(c.work_dir)).get_path());
    // This clears leftovers from an earlier run, and it refuses a non-empty directory without the
    // marker rather than delete it.
    remove_work_directory(c.work_dir);
    create_work_directory(c.work_dir);
    // work_dir_ is set only after creation succeeds, so the destructor never discards a directory
    // this run did not make.
    held.work_dir_ = c.work_dir;
  }
  runtime::file::create_path(c.etc_dir, 0755);
  runtime::file::create_path(c.var_dir, 0755);
  runtime::file::create_path(c.download_dir, 0755);
  // This comes last because it needs etc to exist.
  copy_keys_and_bundles(c);
  return held;
}

std::string make_temp_path(const std::string& base, int tries) {
  const runtime::file_t base_dir{runtime::lstr_t(base)};
  if (base_dir.exists() && !base_dir.is_dir())
    BUG_exception::raise("Unable to create temporary path: %s is not a directory", base_dir.full_path().c_str());
  for (int i = 0; i < tries; ++i) {
    // Eight letters, each in 'a'..'y' since the modulus is 25.
    std::string name(8, 'a');
    for (char& letter : name) letter = static_cast<char>('a' + runtime::random::rand() % 25);
    std::string path = join_path(base_dir.full_path(), name);
    // A name collision fails with EEXIST, and the loop then tries a new name. The directory is
    // made with mode 0700.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) {
      const runtime::error_saver_t error;
      BUG_exception::raise("Unable to create temporary path %s because of %s", path.c_str(),
                           get_last_error(error).c_str());
    }
  }
  // Reached only when every one of the `tries` names already existed.
  BUG_exception::raise("Unable to create temporary path in %s after %d retries", base_dir.full_path().c_str(), tries);
}

void remove_work_directory(const std::string& path) {
  const runtime::file_t dir{runtime::lstr_t(path)};
  // Directories of the temporary names a work directory is made under, left by a run that was
  // killed while it made one: they hold the marker at most.
  const std::string prefix = dir.get_name() + ".";
  const runtime::directory_t beside{runtime::lstr_t(dir.get_path())};
  for (const runtime::file_t* entry : beside.files) {
    const std::string& name = entry->get_name();
    if (name.size() == prefix.size() + temp_suffix_length && name.starts_with(prefix) && is_work_directory(*entry))
      discard_work_directory(entry->full_path());
  }

  if (!dir.exists()) return;
  // An existing directory that is neither empty nor marked is refused, so it is never deleted.
  if (!is_work_directory(dir))
    BUG_exception::raise("Directory \"%s\" was not made by kstderevoved: it is left as it is", path.c_str());
  discard_work_directory(path);
}

void create_work_directory(const std::string& path) {
  const runtime::file_t dir{runtime::lstr_t(path)};
  runtime::file::create_path(dir.get_path(), 0755);
  // Example: "/d/.server" is first made as "/d/.server.XXXXXX", and mkdtemp replaces the six X's
  // in place.
  std::string made = join_path(dir.get_path(), dir.get_name() + "." + std::string(temp_suffix_length, 'X'));
  if (::mkdtemp(made.data()) == nullptr) {
    const runtime::error_saver_t error;
    exceptions_namespace::dir_create_exception::raise("unable to create directory \"%s\" because of %s",
                                                      made.c_str(), get_std_error(error).c_str());
  }
  try {
    mark_work_directory(made);
    // The final name appears only once the directory already holds the marker.
    if (::rename(made.c_str(), path.c_str()) != 0) {
      const runtime::error_saver_t error;
      exceptions_namespace::dir_create_exception::raise("unable to create directory \"%s\" because of %s",
                                                        path.c_str(), get_std_error(error).c_str());
    }
  } catch (...) {
    // The half-made temporary directory is removed before the error propagates.
    // discard_work_directory never throws, so the original exception is the one rethrown.
    discard_work_directory(made);
    throw;
  }
}

void discard_work_directory(const std::string& path) noexcept {
  try {
    const runtime::file_t marker{runtime::lstr_t(work_marker), runtime::lstr_t(path)};
    bool emptied = true;
    {
      // A directory that is gone already, or cannot be read, keeps what it has.
      const runtime::directory_t listing{runtime::lstr_t(path)};
      // If the directory cannot be listed, nothing is removed.
      if (!listing.error.empty()) return;
      for (const runtime::file_t* entry : listing.files) {
        if (entry->get_name() == work_marker) continue;
        runtime::file::remove(*entry, true);
        // emptied becomes false as soon as any entry survives its removal.
        emptied = emptied && !runtime::file::exists(entry->full_path().c_str());
      }
    }
    // If anything remains, the marker stays, so the next run still recognises the directory and
    // can finish removing it.
    if (!emptied) return;
    runtime::file::remove(marker, true);
    runtime::file::remove(path, true);
  } catch (const std::exception& e) {
    // Failures are logged and never thrown, so destructors and catch blocks can call this
    // function.
    exceptions::impl::log(0, runtime::logging::SS_FILESYS, "Unable to remove directory \"%s\" because of %s",
                          static_cast<const void*>(path.c_str()), &e);
  }
}

void mark_work_directory(const std::string& path) {
  // An empty file made at once under its name: a temporary name would leave a directory that
  // holds anything but the marker when the run is killed meanwhile.
  const std::string marker = join_path(path, work_marker);
  // O_EXCL makes this fail when a marker already exists, and O_NOFOLLOW refuses a symbolic link at
  // the marker's name.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const runtime::error_saver_t error;
    exceptions_namespace::creat_io_error_exception::raise("unable to create file \"%s\" because of %s",
                                                          marker.c_str(), get_std_error(error).c_str());
  }
  ::close(fd);
}

bool copy_file_into(const std::string& source, const std::string& target_dir, const std::string& target_name) {
  const std::string name =
      target_name.empty() ? runtime::file_t(runtime::lstr_t(source)).get_name() : target_name;
  // The function reports true whenever runtime::file::copy returns.
  runtime::file::copy(source, join_path(target_dir, name), false, false, false, false, false);
  return true;
}

bool copy_named_file(const std::string& source, const std::string& target_dir, const std::string& name) {
  const runtime::file_t from{runtime::lstr_t(source)};
  // A plain file is copied under `name` whatever its own name is. A directory is searched for an
  // entry whose name equals `name`, ignoring case.
  if (!from.is_dir()) return copy_file_into(source, target_dir, name);
  const runtime::directory_t listing(from);
  for (const runtime::file_t* entry : listing.files)
    if (equal_ic(entry->get_name(), name)) return copy_file_into(entry->full_path(), target_dir, name);
  return false;
}

bool copy_key_files(const std::string& source, const std::string& target_dir, const std::string& extension) {
  const runtime::file_t from{runtime::lstr_t(source)};
  if (!from.exists()) return false;
  // A single file is copied only if its extension matches. For a directory, every matching entry
  // is copied, and the result is false only when none match.
  if (!from.is_dir()) return equal_ic(from.get_ext(), extension) && copy_file_into(source, target_dir, {});
  bool copied = false;
  const runtime::directory_t listing(from);
  for (const runtime::file_t* entry : listing.files)
    if (equal_ic(entry->get_ext(), extension)) copied = copy_file_into(entry->full_path(), target_dir, {});
  return copied;
}

}  // namespace loader
