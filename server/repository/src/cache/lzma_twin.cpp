/*
 * Keeps, for each LZMA-compressed entry, an unpacked copy of its content as a file in a cache
 * directory, with a record that serves it. A request goes through lzma_twin_cache_t::get, which
 * finds or creates the record under the cache lock and then unpacks under a lock for that key
 * alone, so one thread unpacks while the others wait and then find the record ready. unpack writes
 * the file, renames it so its name carries the unpacked digest, and hands it to lzma_twin_t::load,
 * which parses the name back into the record's fields. If get_file finds the file gone, renew
 * drops the stale record and get unpacks again; clear drops records, and their files, that have
 * gone unused for a given number of days.
 */
#include "server/repository/cache/lzma_twin.h"

#include <typeinfo>
#include <vector>

#include "network/requests/request_queue.h"
#include "runtime/codecs/lzma.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "runtime/text/number.h"
#include "runtime/time/timegap.h"
#include "runtime/time/timers.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/module/globals.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using exceptions_namespace::repository_exception;
using runtime::syncers::xlock_guard;
namespace msgclass = runtime::logging::msgclass;

// Accepts digits of either case, since the key built from it becomes part of a file name.
bool is_md5_text(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

lzma_twin_t::lzma_twin_t(std::string key) : last_use_(runtime::timers::system()), key_(std::move(key)) {}

// An estimate of the record's memory: the object itself plus the characters of its four strings.
std::uint32_t lzma_twin_t::obj_size() const noexcept {
  return static_cast<std::uint32_t>(sizeof(lzma_twin_t) + key_.size() + file_name_.size() + compressed_md5_.size() +
                                    unpacked_md5_.size());
}

// The file name has the form "<compressed md5>;<compressed size>;<unpacked md5>", so the first two
// parts rebuild the key that get made. With verify set, the content is digested again and must
// match the name's third part.
void lzma_twin_t::load(const runtime::file_t& file, bool verify) {
  file_name_ = file.get_name();
  last_use_.store(runtime::timers::system(), std::memory_order_relaxed);

  std::vector<runtime::lstr_t> parts;
  runtime::lstr_t(file_name_).split(parts, ';', false);
  if (parts.size() != 3) repository_exception::raise("invalid vdb cache item name, must contain 3 parts");
  key_ = parts[0].to_string() + ";" + parts[1].to_string();
  compressed_md5_ = parts[0].to_string();
  if (compressed_md5_.size() != 32) repository_exception::raise("invalid vdb cache item name, hash is not md5");
  try {
    compressed_size_ =
        static_cast<std::uint32_t>(runtime::number::conversion::strong::cvt<long long>(parts[1], 0, typeid(long long)));
  } catch (const std::exception& e) {
    repository_exception::raise("invalid vdb cache item name because of %s", exceptions::impl::what(e).c_str());
  }
  // The unpacked size is the twin file's own length, not a value taken from the name.
  unpacked_size_ = static_cast<std::uint32_t>(file.size());
  if (verify) {
    unpacked_md5_ = file.md5();
    // The comparison ignores case, so a name digest in upper case still matches file.md5().
    if (!parts[2].ic_eq(unpacked_md5_)) repository_exception::raise("invalid vdb cache item, file is corrupt");
  } else {
    unpacked_md5_ = parts[2].to_string();
  }

  // A twin file in the working directory has a path of its own name alone.
  const std::string& directory = file.get_path();
  entry_ = std::make_shared<entry_t>(runtime::sh_string_t(directory.empty() ? std::string(".") : directory),
                                     std::string(file_name_), std::string(unpacked_md5_), unpacked_size_, false,
                                     entry_t::act_none);
  if (debug::ENTRIES) {
    utils::log_line(runtime::logging::SS_LzmaTwinCache, msgclass::DEBUG3, "Entry %08lu:%-32s (%08lu:%-32s LZMA)",
                    static_cast<unsigned long>(unpacked_size_), unpacked_md5_.c_str(),
                    static_cast<unsigned long>(compressed_size_), compressed_md5_.c_str());
  }
  // Set last, after every field and entry_ have been written, so a thread that sees the record
  // ready finds it complete.
  ready_.exchange(1, std::memory_order_acq_rel);
}

// Serves the twin's content. If reading it fails, the error is only logged, and the cache rebuilds
// the twin through renew. Errors are raised only if that rebuild also yields nothing.
network::sh_request_queue lzma_twin_t::get_file(const std::string& root, const sh_entry_t& compressed) {
  network::sh_request_queue content;
  try {
    content = entry_->get_file(0);
  } catch (const std::exception& e) {
    utils::log_line(runtime::logging::SS_LzmaTwinCache, msgclass::ERROR, "Failed to load entry \"%s\" because of %s",
                    entry_->name().c_str(), exceptions::impl::what(e).c_str());
  } catch (...) {
    utils::log_line(runtime::logging::SS_LzmaTwinCache, msgclass::ERROR, "Failed to load entry \"%s\" because of %s",
                    entry_->name().c_str(), "general error");
  }
  if (!content) {
    // The twin file is gone: this record is stale, the cache unpacks the content again.
    const sh_lzma_twin_t fresh = twin_cache.renew(root, *compressed, *this);
    if (!fresh) repository_exception::raise("unable to create lzma twin for file \"%s\"", entry_->name().c_str());
    content = fresh->entry()->get_file(0);
    if (!content) {
      repository_exception::raise("unable to get \"%s\" file contents from cache", fresh->entry()->name().c_str());
    }
  }
  last_use_.store(runtime::timers::system(), std::memory_order_relaxed);
  return content;
}

void lzma_twin_cache_t::set_directory(const std::string& directory) {
  const xlock_guard<runtime::syncers::mutex> guard(lock_);
  directory_ = directory;
}

std::string lzma_twin_cache_t::directory() {
  const xlock_guard<runtime::syncers::mutex> guard(lock_);
  return directory_;
}

// Reads directory_ without taking lock_, so the caller must hold it, as clear does.
std::string lzma_twin_cache_t::path_of(const std::string& name) const {
  return directory_.empty() ? name : directory_ + "/" + name;
}

// Returns null for an entry that is not LZMA. Otherwise the key is the compressed digest and size,
// for example "<md5>;1234".
sh_lzma_twin_t lzma_twin_cache_t::get(const std::string& root, const entry_t& entry) {
  if (!entry.lzma()) return nullptr;
  // The key becomes a file name: only a digest text may go into it.
  if (!is_md5_text(entry.md5())) repository_exception::raise("invalid vdb cache item name, hash is not md5");
  const std::string key = entry.md5() + ";" + std::to_string(entry.size());

  sh_lzma_twin_t twin;
  std::shared_ptr<runtime::syncers::mutex> key_lock;
  {
    const xlock_guard<runtime::syncers::mutex> guard(lock_);
    // operator[] inserts an empty slot for a new key, which is filled at once, so every key in
    // twins_ has a record.
    sh_lzma_twin_t& slot = twins_[key];
    if (!slot) slot = std::make_shared<lzma_twin_t>(key);
    twin = slot;
    if (twin->ready()) return twin;
    // Each key has its own mutex, so unpacking one file never blocks lookups or the unpacking of
    // other keys.
    std::shared_ptr<runtime::syncers::mutex>& lock = unpacking_[key];
    if (!lock) lock = std::make_shared<runtime::syncers::mutex>();
    key_lock = lock;
  }
  // Taken after lock_ is released; the ready check is repeated under it, because another thread
  // may have finished the unpacking while this one waited.
  const xlock_guard<runtime::syncers::mutex> unpacking(*key_lock);
  if (!twin->ready()) unpack(root, entry, *twin);
  return twin;
}

void lzma_twin_cache_t::unpack(const std::string& root, const entry_t& entry, lzma_twin_t& twin) {
  std::string directory = this->directory();
  const std::string target = directory.empty() ? twin.key_ : directory + "/" + twin.key_;
  const std::string source = root + "/" + entry.name();
  utils::log_line(runtime::logging::SS_LzmaTwinCache, msgclass::DEBUG2, "Unpacking \"%s\" into \"%s\"", source.c_str(),
                  target.c_str());

  // Written under the key, then renamed: a file under a twin name is always complete.
  runtime::file::remove(target, false);
  std::string md5;
  try {
    // Writes the unpacked bytes to the target with mode 0644 and returns their digest in md5,
    // which becomes the last part of the final name.
    runtime::lzma::unpack(source.c_str(), target.c_str(), &md5, nullptr, 0644);
  } catch (...) {
    runtime::file::remove(target, true);
    throw;
  }
  const std::string final_path = (directory.empty() ? std::string() : directory + "/") + twin.key_ + ";" + md5;
  runtime::file::rename(target, final_path);
  // No verification here: the digest in the name was just computed from these same bytes.
  twin.load(runtime::file_t(runtime::lstr_t(final_path)), false);
}

sh_lzma_twin_t lzma_twin_cache_t::renew(const std::string& root, const entry_t& entry, const lzma_twin_t& stale) {
  {
    const xlock_guard<runtime::syncers::mutex> guard(lock_);
    const auto found = twins_.find(stale.key());
    // Erases only if the slot still holds this very stale record. If another thread has already
    // renewed it, its fresh record is kept and get returns it.
    if (found != twins_.end() && found->second.get() == &stale) twins_.erase(found);
  }
  return get(root, entry);
}

// The threshold is the current system time minus the given number of days, in the same ticks as
// last_use.
void lzma_twin_cache_t::clear(unsigned days) {
  const std::int64_t threshold =
      (runtime::timestamp_t::from_ticks(static_cast<std::int64_t>(runtime::timers::system())) -
       runtime::timegap_t(static_cast<std::int64_t>(days), 3))
          .ticks();
  const xlock_guard<runtime::syncers::mutex> guard(lock_);
  for (auto it = twins_.begin(); it != twins_.end();) {
    const lzma_twin_t& twin = *it->second;
    if (static_cast<std::int64_t>(twin.last_use()) >= threshold) {
      ++it;
      continue;
    }
    // The unpacking lock goes with the record. A thread already holding it keeps it alive through
    // its shared pointer.
    unpacking_.erase(it->first);
    // A record that is not ready has no file under its name yet, so there is nothing to remove
    // from the directory.
    if (twin.ready()) {
      const std::string path = path_of(twin.file_name());
      if (!runtime::file_t(runtime::lstr_t(path)).remove()) {
        const runtime::error_saver_t saver;
        utils::log_line(runtime::logging::SS_LzmaTwinCache, msgclass::WARNING,
                        "Unable to remove file \"%s\" because of %s", path.c_str(), get_last_error(saver).c_str());
      }
    }
    it = twins_.erase(it);
  }
}

}  // namespace server::repository
