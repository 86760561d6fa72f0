/*
 * Groups mounted KAR volumes and resolves a name to the entry of the newest volume that holds it,
 * through a name index rebuilt under the chain lock on every add. mount_all mounts one .kar file
 * or each .kar file in a directory, logs every failure instead of throwing, and returns null when
 * nothing mounted. Lookups hand the winning volume its entry so the volume builds the read handle.
 * Listing, logging and drop passes walk volumes in mount order with the chain lock held, and
 * rebuild_index also takes each volume's lock, so the lock order is chain first, then volume.
 */
#include "runtime/kstar/chain.h"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kstar/volume_impl.h"
#include "runtime/exceptions/exception.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "runtime/text/dumps.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timers.h"
#include "text/format_safe.h"

namespace runtime::kstar::fs {

namespace {

using logging::msgclass::DEBUG1;
using logging::msgclass::TRACE;
using logging::msgclass::WARNING;
using mutex_guard = syncers::xlock_guard<syncers::mutex>;

// Checks the class before formatting, so an unlogged message costs only the is_logged call; its
// nonzero result is the code passed to log.
void log_at(logging::subsystem_t subsystem, logging::msgclass_t cls, const char* format, const char* a) {
  if (const unsigned code = logging::is_logged(subsystem, cls)) logging::log(code, format, a);
}

// Compares the extension case-insensitively, so "a.KAR" and "a.kar" both count.
bool is_kar(const file_t& file) { return lstr_t(file.get_ext()).ic_eq(lstr_t("kar")); }

}  // namespace

// Shared state behind a chain: volumes in mount order and an index over their names, both guarded
// by lock.
class chain::impl {
 public:
  using entry_ref = std::pair<volume::impl::sh_entry, volume::sh_impl>;

  ~impl() {
    const mutex_guard hold(lock);
    names.clear();
    volumes.clear();
  }

  // Every name under the entry of the last volume that holds it. Chain lock held.
  void rebuild_index() {
    names.clear();
    // Newest volume first with try_emplace, so a claimed name is never overwritten; with volumes A
    // then B both holding "x", B is visited first and its entry stays.
    for (auto v = volumes.rbegin(); v != volumes.rend(); ++v) {
      const mutex_guard hold((*v)->lock);
      for (const auto& entry : (*v)->files) names.try_emplace(std::string_view(*entry->name), entry, *v);
    }
  }

  // The whole index is rebuilt after each push.
  void add(volume::sh_impl volume) {
    const mutex_guard hold(lock);
    volumes.push_back(std::move(volume));
    rebuild_index();
  }

  // The entry of a name and its volume; both empty when no volume holds it.
  entry_ref find(std::string name) const {
    fs::impl::normalize_name(name, true);
    const mutex_guard hold(lock);
    const auto found = names.find(std::string_view(name));
    return found != names.end() ? found->second : entry_ref();
  }

  mutable syncers::mutex lock;
  std::vector<volume::sh_impl> volumes;
  // Keys view the names of the entries held beside them.
  std::unordered_map<std::string_view, entry_ref, fs::impl::name_hash> names;
};

chain::chain() : impl_(std::make_shared<impl>()) {}

chain::~chain() = default;

// Opens and scans the archive at once; on failure the volume's error text is returned and nothing
// is added, on success the result is empty.
std::string chain::mount_volume(const char* path, bool verify) {
  volume mounted(path, verify);
  if (!mounted.error.empty()) return mounted.error;
  impl_->add(mounted.impl_);
  return {};
}

// Null volumes, volumes without an implementation and volumes that failed to start are skipped
// without a message.
void chain::add_volume(const sh_volume& added) {
  if (!added || !added->impl_ || !added->error.empty()) return;
  impl_->add(added->impl_);
}

// Never throws for a bad archive: each mount attempt catches everything and logs it, and a missing
// or unusable path only logs.
sh_chain chain::mount_all(logging::subsystem_t subsystem, const std::string& path, bool verify) {
  auto mounted = std::make_shared<chain>();
  const auto mount = [&](const std::string& archive) {
    log_at(subsystem, DEBUG1, "Scan and mount KAR volume \"%s\"", archive.c_str());
    try {
      // A failure reported by return value is logged as WARNING, a thrown error_t as ERROR.
      const std::string failure = mounted->mount_volume(archive.c_str(), verify);
      if (!failure.empty() && logging::is_logged(subsystem, WARNING) != 0)
        logging::log(logging::make_code(subsystem, WARNING), "Unable to mount KAR volume \"%s\" because of %s",
                     archive.c_str(), failure.c_str());
    } catch (const error_t& e) {
      if (const unsigned code = logging::is_logged(subsystem, logging::msgclass::ERROR))
        logging::log(code, "Unable to mount KAR volume \"%s\" because of %s", archive.c_str(), e.message.c_str());
    } catch (const std::exception& e) {
      // The archive name becomes part of the format string, so it goes through format_safe first;
      // the exception text fills the %s.
      const std::string format =
          "Unable to mount KAR volume \"" + text_detail::format_safe(archive) + "\" because of %s";
      exceptions::impl::log(0, subsystem, format.c_str(), &e);
    } catch (...) {
      const std::string format =
          "Unable to mount KAR volume \"" + text_detail::format_safe(archive) + "\" because of %s";
      exceptions::impl::log(0, subsystem, format.c_str(), nullptr);
    }
  };

  const file_t target{lstr_t(path)};
  const std::string& where = target.full_path();
  if (!target.exists()) {
    log_at(subsystem, TRACE, "Ignore \"%s\" because it does not exist", where.c_str());
  } else if (target.is_file()) {
    if (is_kar(target))
      mount(where);
    else
      log_at(subsystem, WARNING, "Ignore non-KAR file \"%s\"", where.c_str());
  } else if (target.is_dir()) {
    const directory_t listing{lstr_t(where)};
    if (!listing.error.empty()) {
      if (const unsigned code = logging::is_logged(subsystem, TRACE))
        logging::log(code, "Unable to load KARs from \"%s\" because of %s", where.c_str(), listing.error.c_str());
    } else {
      const std::uint64_t started = timers::system();
      log_at(subsystem, TRACE, "Load KARs from directory \"%s\"", where.c_str());
      unsigned counted = 0;
      // The extension is tested before the kind, so a directory named like an archive is reported
      // as a non-file entry, while any other directory is reported as non-KAR.
      for (const file_t* entry : listing.files) {
        if (!is_kar(*entry)) {
          log_at(subsystem, WARNING, "Ignore non-KAR directory entry \"%s\"", entry->full_path().c_str());
        } else if (entry->is_file()) {
          // counted includes archives that then fail to mount, so the total reports attempts, not
          // successes.
          ++counted;
          mount(entry->full_path());
        } else {
          log_at(subsystem, WARNING, "Ignore non-file directory entry \"%s\"", entry->full_path().c_str());
        }
      }
      if (const unsigned code = logging::is_logged(subsystem, TRACE))
        logging::log(code, "Total %s for %u KAR%s from \"%s\"",
                     elapsed_time(timegap_t::from_ticks(static_cast<std::int64_t>(timers::system() - started))).c_str(),
                     counted, fs::impl::plural(counted), where.c_str());
    }
  } else {
    log_at(subsystem, WARNING, "Ignore \"%s\" because it is not a file or directory", where.c_str());
  }

  // An empty chain comes back as a null pointer, never as a chain with no volumes.
  if (mounted->count_volumes() == 0) return {};
  // rebuild_index requires the chain lock, so it is taken here.
  const mutex_guard hold(mounted->impl_->lock);
  mounted->impl_->rebuild_index();
  return mounted;
}

unsigned chain::count_volumes() const {
  const mutex_guard hold(impl_->lock);
  return static_cast<unsigned>(impl_->volumes.size());
}

// Resolves through the index to the winning volume, which builds the handle; unknown names give a
// null handle.
sh_data chain::find_file(std::string name) const {
  const auto found = impl_->find(std::move(name));
  return found.first ? found.second->make_handle(found.first) : sh_data();
}

bool chain::is_file_here(std::string name) const { return impl_->find(std::move(name)).first != nullptr; }

// Compares against each volume's name in mount order and wraps the first match in a new volume
// sharing its implementation.
sh_volume chain::find_volume(const std::string& name) const {
  const mutex_guard hold(impl_->lock);
  for (const auto& v : impl_->volumes)
    if (v->name() == name) return std::make_shared<volume>(v);
  return {};
}

// The chain lock is held throughout; a false from func stops the current volume and every later
// one, and go_on carries that answer out of the inner callback.
void chain::list_files(const list_files_func& func) const {
  if (!func) return;
  const mutex_guard hold(impl_->lock);
  for (const auto& v : impl_->volumes) {
    bool go_on = true;
    volume(v).list_files([&](const std::string& name, std::uint64_t size, std::uint64_t packed_size) {
      go_on = func(v->name(), name, size, packed_size);
      return go_on;
    });
    if (!go_on) return;
  }
}

// func runs with the chain lock held, and each volume it gets shares the chain's implementation.
void chain::list_volumes(const list_volumes_func& func) const {
  if (!func) return;
  const mutex_guard hold(impl_->lock);
  for (const auto& v : impl_->volumes)
    if (!func(std::make_shared<volume>(v))) return;
}

// Does nothing without a chain or with a zero total code; per-volume lines follow only when
// volume_code is nonzero and at least one volume exists.
void chain::log_volumes(const sh_chain& chain, unsigned total_code, unsigned volume_code, const std::string& path) {
  if (!chain || total_code == 0) return;
  const unsigned volumes = chain->count_volumes();
  std::uint64_t files = 0;
  chain->list_volumes([&files](const sh_volume& v) {
    files += v->total_files();
    return true;
  });
  logging::log(total_code, "Total %lu KAR%s (%lu file%s) scanned and loaded from \"%s\"",
               static_cast<unsigned long>(volumes), fs::impl::plural(volumes), static_cast<unsigned long>(files),
               fs::impl::plural(files), path.c_str());
  if (volume_code == 0 || volumes == 0) return;
  chain->list_volumes([volume_code](const sh_volume& v) {
    const unsigned count = v->total_files();
    logging::log(volume_code, "  %s file%s in KAR image %s", std::to_string(count).c_str(), fs::impl::plural(count),
                 v->get_name().c_str());
    return true;
  });
}

// Each volume frees its idle bytes or reloads itself, in mount order, under the chain lock.
void chain::drop_loaded_files(logging::subsystem_t subsystem, const timegap_t& ttl) {
  const mutex_guard hold(impl_->lock);
  for (const auto& v : impl_->volumes) v->drop_pass(subsystem, ttl);
}

}  // namespace runtime::kstar::fs
