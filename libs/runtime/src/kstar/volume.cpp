/*
 * Opens a KAR archive through ar_t, scans its records into a set of entries keyed by normalized
 * name, adds an entry for each directory and for the root, and hands out read_data handles. Bytes
 * are extracted on a handle's first get_data and kept on the entry under the entry's spinlock,
 * while the volume mutex guards the entry set, reader and stat. A stat that differs from the one
 * taken at open triggers a reload that swaps in a new reader and entry set. drop_pass frees bytes
 * idle beyond the ttl that no handle holds.
 */
#include "runtime/kstar/volume.h"

#include <cstring>
#include <set>

#include "kstar/volume_impl.h"
#include "runtime/exceptions/exception.h"
#include "runtime/fs/file.h"
#include "runtime/init/tunables.h"
#include "runtime/kstar/seams.h"
#include "runtime/logging/log.h"
#include "runtime/path/path.h"
#include "runtime/sync/guards.h"
#include "runtime/text/dumps.h"
#include "runtime/text/number.h"
#include "runtime/time/localtime.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timers.h"
#include "text/format_safe.h"

namespace runtime::kstar::fs {

namespace {

using logging::msgclass::DEBUG2;
using logging::msgclass::DEBUG3;
using spin_guard = syncers::xlock_guard<syncers::spinlock>;
using mutex_guard = syncers::xlock_guard<syncers::mutex>;

// Name reported by handles whose volume no longer exists.
const std::string destroyed_volume = "destroyed volume";
const std::string no_name;

std::int64_t now() { return static_cast<std::int64_t>(seams::now()); }
std::int64_t one_minute() { return timegap_t(1, 1).ticks; }

// An empty file's bytes: one zero byte, so that they differ from none.
content_t empty_file() {
  shared_char_array one(new char[1]);
  one[0] = 0;
  return {0, std::move(one)};
}

}  // namespace

namespace impl {

// Hashes the viewed bytes directly, so a lookup by string_view needs no std::string.
std::size_t name_hash::operator()(std::string_view name) const noexcept {
  return lstr_t(name.data(), static_cast<std::uint32_t>(name.size())).calc_hash32();
}

// 1 gives an empty suffix; 0 and 2 give grammar_n::str_s.
const char* plural(std::uint64_t count) noexcept { return count == 1 ? "" : grammar_n::str_s; }

// After rotate_slashes_real, one leading slash goes; "/dir/" becomes "dir" with strip_trailing and
// "dir/" without it, and "/" becomes "", the root's key.
void normalize_name(std::string& name, bool strip_trailing) {
  if (name.empty()) return;
  path::rotate_slashes_real(lstr_t(name));
  if (name.front() == '/') name.erase(0, 1);
  if (strip_trailing && name.size() > 1 && name.back() == '/') name.pop_back();
}

// The only kind of handle: what it last obtained, and weak references to its volume and entry.
class read_data final : public data {
 public:
  // Copies the entry's fields under its spinlock; volume and entry are held weakly, so a handle
  // keeps neither alive, only the bytes it already got.
  read_data(const std::shared_ptr<volume::impl>& owner, const sh_file_data& entry) : volume_(owner), entry_(entry) {
    const spin_guard hold(entry->lock);
    name_ = entry->name;
    size_ = entry->size;
    packed_size_ = entry->packed_size;
    mtime_ = entry->mtime;
    is_dir_ = entry->is_dir;
    bytes_ = entry->data;
  }

  // The time to live of the bytes counts from the last release.
  ~read_data() override {
    const auto owner = volume_.lock();
    if (!owner) return;
    try {
      const mutex_guard hold(owner->lock);
      // Looks the entry up by name rather than through entry_, so after a reload the replacement
      // entry gets the timestamp.
      if (const auto entry = owner->find(*name_)) {
        const spin_guard hold_entry(entry->lock);
        entry->last_used = now();
      }
    } catch (...) {
      // The volume is locked by this very thread (a handle released inside list_files):
      // the use is simply not recorded.
    }
  }

  content_t get_data() override {
    const auto owner = volume_.lock();
    if (owner) {
      // When check_refresh reports a changed archive file, the cached bytes are dropped and
      // load_data reloads the volume before extracting.
      const bool refresh = owner->check_refresh();
      {
        const spin_guard hold(lock_);
        // An empty file counts as loaded here because empty_file gives it a non-null buffer.
        if (!refresh && bytes_) return {size_, bytes_};
        bytes_.reset();
        size_ = 0;
      }
      auto entry = entry_.lock();
      // Once the volume has dropped the entry and nothing else holds it, the handle reports no
      // bytes.
      if (!entry) return {};
      const content_t loaded = owner->load_data(refresh, entry);
      const spin_guard hold(lock_);
      // load_data may swap entry for the one found after a reload, so the weak reference follows
      // it.
      entry_ = entry;
      bytes_ = loaded.bytes;
      size_ = loaded.size;
      return loaded;
    }
    // With the volume gone, only bytes already obtained can be returned.
    const spin_guard hold(lock_);
    if (!bytes_) return {};
    return {size_, bytes_};
  }

  std::uint64_t get_packed_size() const override {
    const spin_guard hold(lock_);
    return packed_size_;
  }
  const std::string& get_volume_name() const override {
    const auto owner = volume_.lock();
    return owner ? owner->name() : destroyed_volume;
  }
  std::uint32_t get_mtime() const override {
    const spin_guard hold(lock_);
    return mtime_;
  }
  bool is_dir() const override {
    const spin_guard hold(lock_);
    return is_dir_;
  }

  void replace_data(const lstr_t& bytes, const content_t& expected) override {
    const spin_guard hold(lock_);
    // Acts only if expected still matches the current content by size and buffer address, so a
    // replacement based on stale bytes is dropped silently.
    if (expected.size != size_ || expected.bytes.get() != bytes_.get()) return;
    // One extra zero byte follows the copy, and the entry gets the copy too, so later handles take
    // the new bytes from the entry instead of extracting.
    shared_char_array copy(new char[bytes.length + 1]);
    if (bytes.length != 0) std::memcpy(copy.get(), bytes.data, bytes.length);
    copy[bytes.length] = 0;
    size_ = bytes.length;
    bytes_ = copy;
    if (const auto entry = entry_.lock()) {
      const spin_guard hold_entry(entry->lock);
      entry->data = std::move(copy);
      entry->size = bytes.length;
    }
  }

 private:
  mutable syncers::spinlock lock_;
  shared_char_array bytes_;
  std::shared_ptr<const std::string> name_;
  std::weak_ptr<volume::impl> volume_;
  std::weak_ptr<file_data> entry_;
  std::uint64_t size_ = 0;
  std::uint64_t packed_size_ = 0;
  std::uint32_t mtime_ = 0;
  bool is_dir_ = false;
};

}  // namespace impl

data::~data() = default;

// ---- volume implementation -------------------------------------------------------------------

volume::impl::impl(const char* path, bool verify_all)
    : reader(std::make_unique<ar_t>(path != nullptr ? path : "", false)), verify(verify_all) {}

volume::impl::~impl() {
  const mutex_guard hold(lock);
  if (const unsigned code = logging::is_logged(logging::SS_KstArFS, DEBUG3))
    logging::log(code, "Closing archive file \"%s\" (generation %u)", name().c_str(), generation);
  files.clear();
  reader->close();
}

// Entries found before a scan error stay in files even though the error is returned.
std::string volume::impl::start() {
  const mutex_guard hold(lock);
  std::string error = open(*reader, generation, stat);
  if (!error.empty()) return error;
  next_check = now() + one_minute();
  return scan(*reader, files, generation);
}

// A failed stat sets mtime to 0, which keeps needs_refresh from ever asking for a reload. The
// counter rises only on success, so generation counts successful opens.
std::string volume::impl::open(ar_t& ar, std::uint32_t& counter, ::runtime::fs::stat_t& status) const {
  if (const unsigned code = logging::is_logged(logging::SS_KstArFS, DEBUG3))
    logging::log(code, "Opening archive file \"%s\" (generation %u)", ar.name().c_str(), counter + 1);
  if (!::runtime::fs::stat(ar.name().c_str(), status)) status.mtime = 0;
  std::string error;
  try {
    if (!ar.open(true)) {
      const error_saver_t saved;
      error = "Unable to open file \"" + ar.name() + "\" because of " + get_last_error(saved);
    }
  } catch (const error_t& e) {
    // An error_t thrown by open becomes the returned text instead of escaping.
    error = "Unable to open file \"" + ar.name() + "\" because of invalid format because of " + e.message;
  }
  if (error.empty()) ++counter;
  return error;
}

std::string volume::impl::scan(ar_t& ar, fs::impl::files_t& into, std::uint32_t counter) const {
  if (const unsigned code = logging::is_logged(logging::SS_KstArFS, DEBUG3))
    logging::log(code, "Scanning archive file \"%s\" (generation %u)", ar.name().c_str(), counter);
  const std::uint64_t started = timers::system();
  const auto mtime = static_cast<std::uint32_t>(ar.mtime());
  std::set<std::string> directories;
  bool digests_ok = true;
  const bool headers_ok = ar.enumerate(
      [&](const std::string& name, flag_t flags, std::uint64_t packed, std::uint64_t ulen, unsigned char*, unsigned,
          std::uint64_t pos, unsigned) {
        // A record with flag_hash_error is left out and makes the scan fail.
        if ((flags & flag_hash_error) != 0) {
          digests_ok = false;
          return;
        }
        const file_t path{lstr_t(name)};
        // Records without flag_file count as directories; each file also records its parent path,
        // so that directory gets an entry.
        if ((flags & flag_file) == 0) {
          directories.insert(path.full_path());
          return;
        }
        directories.insert(path.get_path());
        std::string key = path.full_path();
        fs::impl::normalize_name(key, false);
        auto entry = std::make_shared<entry_t>();
        entry->name = std::make_shared<const std::string>(std::move(key));
        entry->pos = pos;
        // length is what extract reads; replace_data can later change size but never length.
        entry->length = entry->size = static_cast<std::uint32_t>(ulen);
        entry->packed_size = static_cast<std::uint32_t>(packed);
        entry->mtime = mtime;
        // The later record of a name wins.
        if (const auto earlier = into.find(std::string_view(*entry->name)); earlier != into.end()) into.erase(earlier);
        into.insert(std::move(entry));
      },
      verify, {});

  std::string error;
  if (!headers_ok) error = "headers hash mismatch";
  // A file hash mismatch replaces the headers mismatch text when both occur.
  if (!digests_ok) error = "file hash mismatch";
  if (error.empty()) {
    // The empty name makes the root always get an entry when the scan succeeds.
    directories.insert(std::string());
    for (std::string name : directories) {
      fs::impl::normalize_name(name, true);
      // A directory name that is also a file name keeps the file entry.
      if (into.find(std::string_view(name)) != into.end()) continue;
      auto entry = std::make_shared<entry_t>();
      entry->name = std::make_shared<const std::string>(std::move(name));
      entry->mtime = mtime;
      entry->is_dir = true;
      into.insert(std::move(entry));
    }
  }

  if (const unsigned code = logging::is_logged(logging::SS_KstArFS, DEBUG3)) {
    logging::log(code, "Total %s for %s file%s in KAR image %s",
                 elapsed_time(timegap_t::from_ticks(static_cast<std::int64_t>(timers::system() - started))).c_str(),
                 number_to_string(static_cast<unsigned long long>(into.size())).c_str(), fs::impl::plural(into.size()),
                 ar.name().c_str());
    if (SHOW_FILES) {
      for (const auto& entry : into) {
        // Packed 250 of size 1000 shows 25%; empty files show 100%.
        const unsigned percent =
            entry->size == 0 ? 100u : static_cast<unsigned>(std::uint64_t{entry->packed_size} * 100 / entry->size);
        const std::string digits = number_to_string(static_cast<unsigned long long>(entry->size));
        logging::log(code, "  %3u%% %s '%s'", percent, numbers::produce_grouping(digits, 12, 3, '\'', ' ').c_str(),
                     entry->name->c_str());
      }
    }
  }
  return error;
}

// Needs the volume lock. Stats the archive at most once per one_minute() interval; with mtime 0
// from a failed open stat, or a failing stat now, it reports no change. Any difference in mtime,
// size or inode reports a change, and next_check has already advanced, so only this call reports
// it.
bool volume::impl::needs_refresh() {
  const std::int64_t at = now();
  if (at < next_check) return false;
  next_check = at + one_minute();
  if (stat.mtime == 0) return false;
  ::runtime::fs::stat_t current;
  if (!::runtime::fs::stat(name().c_str(), current)) return false;
  return current.mtime != stat.mtime || current.size != stat.size || current.inode != stat.inode;
}

bool volume::impl::check_refresh() {
  const mutex_guard hold(lock);
  return needs_refresh();
}

// Needs the volume lock held by the caller. The new reader and entry set are built aside and
// swapped in only after both open and scan succeed, so a failed reload keeps the old archive,
// entries and generation.
void volume::impl::reload() {
  const unsigned code = logging::is_logged(logging::SS_KstArFS, DEBUG3);
  if (code != 0) logging::log(code, "Reload archive file \"%s\"", name().c_str());
  auto fresh = std::make_unique<ar_t>(name(), true);
  std::uint32_t counter = generation;
  ::runtime::fs::stat_t status;
  fs::impl::files_t fresh_files;
  std::string error = open(*fresh, counter, status);
  if (error.empty()) error = scan(*fresh, fresh_files, counter);
  if (!error.empty()) {
    if (code != 0)
      logging::log(code, "Unable to reload archive file \"%s\" because of %s", name().c_str(), error.c_str());
    return;
  }
  if (code != 0) logging::log(code, "Closing archive file \"%s\" (generation %u)", name().c_str(), generation);
  // Old entries leave the set but live on in handles that hold them; load_data finds the
  // replacement by name.
  files.clear();
  reader->close();
  stat = status;
  next_check = now() + one_minute();
  generation = counter;
  reader = std::move(fresh);
  files = std::move(fresh_files);
}

// Callers hold the volume lock and pass an already normalized name.
volume::impl::sh_entry volume::impl::find(std::string_view name) const {
  const auto found = files.find(name);
  return found != files.end() ? *found : sh_entry();
}

// shared_from_this needs this implementation to be owned by a shared_ptr, as the volume
// constructors make it.
sh_data volume::impl::make_handle(const sh_entry& entry) {
  return std::make_shared<fs::impl::read_data>(shared_from_this(), entry);
}

// Copies pos and length under the entry spinlock, then reads without it. Zero length gives the
// one-byte empty buffer without touching the reader; any failure, including a length over
// max_data_size, is logged and gives empty content.
content_t volume::impl::extract(entry_t& entry) const {
  std::uint64_t pos;
  std::uint32_t length;
  {
    const spin_guard hold(entry.lock);
    pos = entry.pos;
    length = entry.length;
  }
  const unsigned code = logging::is_logged(logging::SS_KstArFS, DEBUG3);
  if (length == 0) {
    if (code != 0)
      logging::log(code, "Not extracting empty file \"%s\" from archive \"%s\"", entry.name->c_str(), name().c_str());
    return empty_file();
  }
  if (code != 0) logging::log(code, "Extracting file \"%s\" from archive \"%s\"", entry.name->c_str(), name().c_str());
  try {
    if (length > max_data_size) throw error_t{name() + ": read data: file too large", 7};
    shared_char_array bytes(new char[length]);
    reader->extract(reinterpret_cast<unsigned char*>(bytes.get()), length, pos);
    return {length, std::move(bytes)};
  } catch (const error_t& e) {
    if (code != 0)
      logging::log(code, "Unable to decompress file \"%s\"  from \"%s\" data because of %s", entry.name->c_str(),
                   name().c_str(), e.message.c_str());
  } catch (const std::exception& e) {
    const std::string format =
        "Unable to decompress file \"" + text_detail::format_safe(*entry.name) + "\" data because of %s";
    exceptions::impl::log(0, logging::SS_KstArFS, format.c_str(), &e);
  } catch (...) {
    const std::string format =
        "Unable to decompress file \"" + text_detail::format_safe(*entry.name) + "\" data because of %s";
    exceptions::impl::log(0, logging::SS_KstArFS, format.c_str(), nullptr);
  }
  return {};
}

// Unless forced, bytes already on the entry are returned and last_used refreshed. Otherwise, under
// the volume lock, an optional reload runs and the entry is looked up again by name, so after a
// reload the fresh entry is the one filled and the caller's entry is updated to it.
content_t volume::impl::load_data(bool force, sh_entry& entry) {
  if (entry->is_dir) return {};
  if (!force) {
    const spin_guard hold(entry->lock);
    if (entry->data) {
      entry->last_used = now();
      return {entry->size, entry->data};
    }
  }
  content_t loaded;
  {
    const mutex_guard hold(lock);
    if (force) reload();
    if (auto current = find(*entry->name)) {
      entry = std::move(current);
      loaded = extract(*entry);
    }
  }
  // If the name vanished in the reload, the old entry stores the empty result.
  const spin_guard hold(entry->lock);
  entry->data = loaded.bytes;
  entry->last_used = now();
  return loaded;
}

// A changed archive file is reloaded instead of dropping anything in this pass.
void volume::impl::drop_pass(logging::subsystem_t subsystem, const timegap_t& ttl) {
  const mutex_guard hold(lock);
  if (needs_refresh()) {
    if (const unsigned code = logging::is_logged(logging::SS_KstArFS, DEBUG2))
      logging::log(code, "Refresh content of KAR volume \"%s\"", name().c_str());
    reload();
    return;
  }
  const std::int64_t threshold = now() - ttl.ticks;
  std::uint64_t count = 0;
  std::uint32_t bytes = 0;
  for (const auto& entry : files) {
    const spin_guard hold_entry(entry->lock);
    // Bytes stay when used within ttl or still held by a handle (use count above 1). With a ttl of
    // 10 minutes at time T the threshold is T minus 10 minutes, so an entry last used at T minus
    // 15 minutes with no handle loses its bytes.
    if (!entry->data || entry->last_used > threshold || entry->data.use_count() != 1) continue;
    entry->data.reset();
    ++count;
    bytes += entry->size;
  }
  if (count == 0) return;
  if (const unsigned code = logging::is_logged(subsystem, DEBUG2)) {
    // The log shows the cutoff as local time: now minus ttl.
    const localtime_t before = localtime_t(timestamp_t::from_ticks(now()), timegap_t::infinite()) - ttl;
    logging::log(code, "Total %s file%s of %s byte%s droped on KAR volume \"%s\" (used before %s)",
                 number_to_string(static_cast<unsigned long long>(count)).c_str(), fs::impl::plural(count),
                 number_to_string(static_cast<unsigned long long>(bytes)).c_str(), fs::impl::plural(bytes),
                 name().c_str(), before.toReadableString(true).c_str());
  }
}

// ---- volume ----------------------------------------------------------------------------------

volume::volume(const char* path, bool verify) : impl_(std::make_shared<impl>(path, verify)) { error = impl_->start(); }

// Wraps an existing implementation without opening anything; error stays empty.
volume::volume(const sh_impl& implementation) : impl_(implementation) {}

volume::volume(sh_impl&& implementation) : impl_(std::move(implementation)) {}

volume::~volume() = default;

const std::string& volume::get_name() const { return impl_ ? impl_->name() : no_name; }

unsigned volume::total_files() const {
  if (!impl_) return 0;
  const mutex_guard hold(impl_->lock);
  return static_cast<unsigned>(impl_->files.size());
}

// The handle is built with the volume lock held, so a reload cannot replace the entry in between.
sh_data volume::find_file(std::string name) const {
  if (!impl_) return {};
  fs::impl::normalize_name(name, true);
  const mutex_guard hold(impl_->lock);
  const auto entry = impl_->find(name);
  return entry ? impl_->make_handle(entry) : sh_data();
}

bool volume::is_file_here(std::string name) const {
  if (!impl_) return false;
  fs::impl::normalize_name(name, true);
  const mutex_guard hold(impl_->lock);
  return impl_->find(name) != nullptr;
}

void volume::list_files(const list_files_func& func) const {
  if (!func || !impl_) return;
  const mutex_guard hold(impl_->lock);
  for (const auto& entry : impl_->files) {
    std::uint32_t size;
    {
      // size is read under the entry spinlock because replace_data may change it; name and packed
      // size are read without it.
      const spin_guard hold_entry(entry->lock);
      size = entry->size;
    }
    if (!func(*entry->name, size, entry->packed_size)) return;
  }
}

void volume::drop_loaded_files(logging::subsystem_t subsystem, const timegap_t& ttl) const {
  if (impl_) impl_->drop_pass(subsystem, ttl);
}

}  // namespace runtime::kstar::fs
