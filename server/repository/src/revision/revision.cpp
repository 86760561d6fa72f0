/*
 * Loads a revision from its directory and keeps it on disk afterwards. load stamps the directory,
 * starts the listing-signature check on its own thread, then scans, marks files for agents, checks
 * the state listing and writes the digest file when needed. The remaining methods are
 * revision_t's: reading entries and flags, creating marker files, cloning into a new directory by
 * hard links, and moving or exchanging the directory, where stamp_keeper_t carries the load stamp
 * to the new place. The destructor of impl_t removes a directory marked for late deletion.
 */
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file_ops.h"
#include "runtime/sync/guards.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timers.h"
#include "server/repository/state/state_listing.h"
#include "server/repository/utils/classification.h"
#include "server/repository/utils/remove_path.h"
#include "cache/file_digests.h"
#include "revision/listing_proof.h"
#include "revision/revision_impl.h"
#include "revision/revision_tree.h"

namespace server::repository {
namespace {

using exceptions_namespace::io_error_exception;
using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;

runtime::timestamp_t now() {
  // The current time in the system timer's ticks, used only to measure how long a load takes.
  return runtime::timestamp_t::from_ticks(static_cast<std::int64_t>(runtime::timers::system()));
}

std::string last_error() {
  // Reads the last error while it is saved, so building the message text cannot change it.
  const runtime::error_saver_t saver;
  return get_last_error(saver);
}

const char* marker_name(int flag) {
  // Each flag that has a marker file in the revision directory; any other value gives nullptr,
  // which set_flag raises as a bug.
  switch (flag) {
    case revision_t::frozen: return ".frozen";
    case revision_t::current: return ".current";
    case revision_t::stable: return ".stable";
    case revision_t::delete_later: return ".delete-later";
    case revision_t::refused: return ".refused";
    default: return nullptr;
  }
}

// A revision directory renamed by the revision itself is the one it read: the stamp of its load
// is taken again at the new place (a rename changes the directory's change time), unless the
// directory had changed before.
class stamp_keeper_t {
 public:
  explicit stamp_keeper_t(revision_t::impl_t& revision)
      : revision_(revision), unchanged_(revision.stamp_.same_as(disk_stamp_t::of(*revision.path_))) {}
  void moved() const {
    if (unchanged_) revision_.stamp_ = disk_stamp_t::of(*revision_.path_);
  }

 private:
  revision_t::impl_t& revision_;
  const bool unchanged_;
};

}  // namespace

platform_t::~platform_t() = default;

revision_t::impl_t::impl_t(const revnum_t& revnum, const std::string& base, const std::string& product,
                           const std::string& description, const runtime::sh_string_t& etc_dir)
    : cache_(repo_cache), revnum_(revnum), path_(base), product_(product), description_(description),
      lua_(utils::is_lua_product(product)), bases_(product == product::id::id_kstbases),
      agent_(product == product::id::id_kstagent), etc_dir_(etc_dir), text_(revnum.as_string(revnum_t::fmt_full)) {}

revision_t::impl_t::impl_t(const impl_t& source, const revnum_t& revnum, const std::string& path)
    : state_only_(source.state_only_), state_ignore_(source.state_ignore_), sync_always_(source.sync_always_),
      sync_only_(source.sync_only_), sync_ignore_(source.sync_ignore_), cache_(source.cache_), revnum_(revnum),
      path_(path), product_(source.product_), description_(source.description_), files_(source.files_),
      dirs_(source.dirs_), size_(source.size_), memory_(source.memory_), flags_(source.flags_), lua_(source.lua_),
      bases_(source.bases_), agent_(source.agent_), etc_dir_(source.etc_dir_),
      text_(revnum.as_string(revnum_t::fmt_full)) {}

revision_t::impl_t::~impl_t() {
  // Removal needs delete_later and neither current nor stable: a revision flagged delete_later and
  // stable stays on disk.
  if ((flags_ & delete_later) == 0 || (flags_ & (current | stable)) != 0) return;
  utils::log_line(SS_REPOSITORY, msgclass::TRACE2,
                  "Remove product \"%s\" revision \"%s\" due to late deletion flag set", description_.c_str(),
                  text_.c_str());
  // Errors are only logged, because a destructor must not throw.
  try {
    utils::remove_path(*path_);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_REPOSITORY, "Unable to remove revision marked for delete because of %s", &e);
  } catch (...) {
    exceptions::impl::log(0, SS_REPOSITORY, "Unable to remove revision marked for delete because of %s", nullptr);
  }
}

void revision_t::impl_t::load(const std::string& base) {
  const runtime::timestamp_t start = now();
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG2, "Loading product \"%s\" revision \"%s\"", description_.c_str(),
                  text_.c_str());
  const runtime::file_t directory{runtime::lstr_t(text_), runtime::lstr_t(base)};
  // Stamped before the listing is read, so any change to the directory during the load makes the
  // stamp differ later.
  stamp_ = disk_stamp_t::of(directory.full_path());
  const runtime::directory_t listing{directory};
  // On a listing error the revision is left with no entries and with path_ still the one the
  // constructor set.
  if (!listing.error.empty()) {
    utils::log_line(SS_REPOSITORY, msgclass::ERROR, "Unable to read product \"%s\" revision \"%s\" because of %s",
                    description_.c_str(), text_.c_str(), listing.error.c_str());
    return;
  }
  path_ = runtime::sh_string_t(listing.dir_path);
  // The digests that an earlier process took of the files and kept beside them serve files
  // that still have the very identity they had then, while the revision is read.
  const file_digests::sh_kept_t kept = file_digests::load_kept(*path_ + "/" + k_digests_file);
  // A count of digests computed by reading files; if it grows during the load, some file had no
  // usable kept digest.
  const std::uint64_t reads = file_digests::reads();
  // The kept listing's signature is checked on a thread of its own while the files are read.
  std::optional<listing_proof_t> proof;
  // The check thread starts only when entry tracing is off, ".state-http" exists and the keys load
  // as non-empty; otherwise check runs without a proof.
  if (entries_debug_code() == 0) {
    const std::string http = *path_ + "/.state-http";
    if (runtime::file::exists(http.c_str())) {
      gost_keys_t keys = utils::load_gost_keys(etc_dir_ ? *etc_dir_ : std::string());
      // The keys move into the proof; its keys() hands them back once the reading has been waited
      // for.
      if (!keys.empty()) proof.emplace(http, std::move(keys));
    }
  }
  // Scan comes before marking and marking before check, because each step works on the entries the
  // one before it produced; the proof's thread runs alongside the scan.
  scan(*path_);
  mark_for_agents();
  check(*path_, proof ? &*proof : nullptr);
  // The digest file is written when none was kept or any digest was computed afresh: for example,
  // one new file in the revision raises reads() and rewrites the file.
  if (!kept || file_digests::reads() != reads) keep_digests();
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG3,
                  "Product \"%s\" revision \"%s\", %s in %s file%s / %s dir%s, %s memory, %s load time",
                  description_.c_str(), text_.c_str(), runtime::kilobytes(size_, false).c_str(),
                  std::to_string(files_).c_str(), plural(files_), std::to_string(dirs_).c_str(), plural(dirs_),
                  runtime::kilobytes(memory_, false).c_str(), runtime::elapsed_time(start).c_str());
}

void revision_t::impl_t::keep_digests() {
  // Only for the directory as the load saw it; the stamp is taken again after this write of
  // the revision's own.
  if (entries_.empty() || !stamp_.same_as(disk_stamp_t::of(*path_))) return;
  // The paths are made one at a time as the file is written.
  auto next = entries_.begin();
  const auto next_file = [&](std::string& file) {
    while (next != entries_.end() && ((*next)->is_dir() || (*next)->z0())) ++next;
    if (next == entries_.end()) return false;
    file.assign(*path_).append(1, '/').append((*next)->name());
    ++next;
    return true;
  };
  try {
    file_digests::save_kept(*path_ + "/" + k_digests_file, next_file);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_REPOSITORY, "Unable to keep the digests of the revision files because of %s", &e);
    return;
  }
  // Writing the digest file changed the directory, so the stamp is taken again to match what the
  // load now stands for.
  stamp_ = disk_stamp_t::of(*path_);
}

void revision_t::impl_t::mark_for_agents() {
  // With neither list configured, every entry keeps its in-state setting.
  if (!state_only_ && !state_ignore_) return;
  // A list that is present but empty tests nothing: an empty only-list does not exclude every
  // file.
  const bool ignore_test = state_ignore_ && !state_ignore_->empty();
  const bool only_test = state_only_ && !state_only_->empty();
  for (const sh_entry_t& entry : entries_) {
    const char* list = nullptr;
    // The ignore list is tried first, so a file that matches it is logged under ".state-ignore"
    // even when it also falls outside the only-list.
    if (ignore_test && utils::regexp_match(entry, *state_ignore_)) {
      list = ".state-ignore";
    } else if (only_test && !utils::regexp_match(entry, *state_only_)) {
      list = ".state-only";
    }
    if (list == nullptr) continue;
    entry->set_in_state(false);
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "File \"%s\" is excluded from agent updates by \"%.*s\" list",
                    entry->name().c_str(), static_cast<int>(runtime::lstr_t::s_len(list)), list);
  }
}

revision_t::revision_t(const revnum_t& revnum, const std::string& base, const std::string& product,
                       const std::string& description, const runtime::sh_string_t& etc_dir, sh_regexp_list_t state_only,
                       sh_regexp_list_t state_ignore, sh_regexp_list_t sync_always, sh_regexp_list_t sync_only,
                       sh_regexp_list_t sync_ignore, const entry_set_t* known)
    : impl_(std::make_shared<impl_t>(revnum, base, product, description, etc_dir)) {
  impl_->state_only_ = std::move(state_only);
  impl_->state_ignore_ = std::move(state_ignore);
  impl_->sync_always_ = std::move(sync_always);
  impl_->sync_only_ = std::move(sync_only);
  impl_->sync_ignore_ = std::move(sync_ignore);
  // known_ is valid only during load, so it is cleared as soon as load returns.
  impl_->known_ = known;
  impl_->load(base);
  impl_->known_ = nullptr;
}

revision_t::revision_t(bool, bool, const revnum_t& revnum, const std::string& base, const std::string& product,
                       const std::string& description, const runtime::sh_string_t& etc_dir, sh_regexp_list_t state_only,
                       sh_regexp_list_t state_ignore, sh_regexp_list_t sync_always, sh_regexp_list_t sync_only,
                       sh_regexp_list_t sync_ignore, const entry_set_t* known)
    : revision_t(revnum, base, product, description, etc_dir, std::move(state_only), std::move(state_ignore),
                 std::move(sync_always), std::move(sync_only), std::move(sync_ignore), known) {}

revision_t::revision_t(const revnum_t& revnum, const std::string& base, const std::string& product,
                       const std::string& description, const runtime::sh_string_t& etc_dir)
    : impl_(std::make_shared<impl_t>(revnum, base, product, description, etc_dir)) {
  impl_->path_ =
      runtime::sh_string_t(runtime::file_t(runtime::lstr_t(impl_->text()), runtime::lstr_t(base)).full_path());
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG2, "Loading product \"%s\" fake revision \"%s\"", description.c_str(),
                  impl_->text().c_str());
}

revnum_t revision_t::revnum() const { return impl_->revnum_; }

const std::string& revision_t::location() const { return *impl_->path_; }

entry_set_t& revision_t::get_entries() { return impl_->entries_; }

sh_entry_t revision_t::get_entry(const std::string& name) const {
  for (const sh_entry_t& entry : impl_->entries_) {
    // Compared with each entry's lower-case name, so `name` must already be in lower case; null
    // when nothing matches.
    if (entry->namelc() == name) return entry;
  }
  return nullptr;
}

unsigned revision_t::total_files() const { return static_cast<unsigned>(impl_->entries_.size()); }

unsigned revision_t::total_size() const {
  std::uint32_t total = 0;
  // Summed from the entries on each call.
  for (const sh_entry_t& entry : impl_->entries_) total += entry->size();
  return total;
}

int revision_t::get_flags() const { return impl_->flags_; }

// False once anything in the directory has changed since the load or since the revision's own last
// write.
bool revision_t::unchanged_on_disk() const { return impl_->stamp_.same_as(disk_stamp_t::of(*impl_->path_)); }

bool revision_t::checked_against(const std::string& listing) const {
  // False when the revision was never checked against a listing, whatever `listing` holds.
  return !impl_->checked_listing_.empty() && impl_->checked_listing_ == utils::listing_digest(listing);
}

const std::string& revision_t::packed_listing() const noexcept { return impl_->checked_packed_; }

bool revision_t::is_frozen() const { return (impl_->flags_ & frozen) != 0; }

void revision_t::set_flag(int flag) {
  const char* name = marker_name(flag);
  if (name == nullptr) exceptions_namespace::BUG_exception::raise("unknown revision flag: %d", flag);
  const runtime::file_t marker(runtime::lstr_t(name), runtime::lstr_t(*impl_->path_));
  // A marker that already exists is reused; otherwise an empty file is created, and failure raises
  // before the flag is set.
  if (!marker.exists() && !marker.create(std::string())) {
    const std::string reason = last_error();
    io_error_exception::raise("Unable to create file \"%s\" because of %s", marker.full_path().c_str(), reason.c_str());
  }
  // The flag is set in memory only after its marker file exists on disk.
  impl_->flags_ |= flag;
}

// Only removes the ".frozen" marker file; flags_ is not changed here.
void revision_t::approved() { runtime::file_t(runtime::lstr_t(".frozen"), runtime::lstr_t(*impl_->path_)).remove(); }

sh_revision_t revision_t::clone(const revnum_t& revnum, const std::string& path, bool reload) const {
  const impl_t& self = *impl_;
  const std::string new_text = revnum.as_string(revnum_t::fmt_full);
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG2, "Clone revision \"%s\" as revision \"%s\" to %s",
                  self.text().c_str(), new_text.c_str(), path.c_str());
  // The directory tree is built first, so every link below has its parent directory in place.
  create_revision_tree(path, self.entries_);
  // The digests kept beside the files go along with the links, for files that still have the
  // identity they had then.
  const file_digests::sh_kept_t kept = file_digests::load_kept(*self.path_ + "/" + k_digests_file);
  for (const sh_entry_t& entry : self.entries_) {
    if (entry->is_dir()) continue;
    const std::string source = *self.path_ + "/" + entry->name();
    const std::string target = path + "/" + entry->name();
    // The identity is taken before the link, because creating a link changes the source's change
    // time.
    const std::optional<file_digests::identity_t> before = file_digests::identity_t::of(source);
    if (runtime::file_t(runtime::lstr_t(source)).create_hardlink(target)) {
      // The link changes the file's change time, not its bytes: their digest goes along.
      if (before) file_digests::linked(*before, target);
      continue;
    }
    const std::string reason = last_error();
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG, "Unable to create link from \"%s\" to \"%s\" because of %s",
                    source.c_str(), target.c_str(), reason.c_str());
    // If the hard link cannot be made, the file is copied instead, so the clone's contents do not
    // depend on link support.
    runtime::file::copy(source, target, true, false, true, false, false);
  }

  auto copy = std::make_shared<impl_t>(self, revnum, path);
  // With reload the new directory is scanned afresh; otherwise each entry is copied and rooted at
  // the clone's path.
  if (reload) {
    copy->scan(path);
  } else {
    for (const sh_entry_t& entry : self.entries_) {
      copy->entries_.insert(copy->entries_.end(), std::make_shared<entry_t>(*entry, copy->path_));
    }
  }
  return std::shared_ptr<revision_t>(new revision_t(std::move(copy)));
}

void revision_t::move(const std::string& path) {
  const runtime::file_t directory(runtime::lstr_t(*impl_->path_));
  const runtime::file_t target{runtime::lstr_t(path)};
  // Made before the rename, so it judges the directory as the load left it.
  const stamp_keeper_t keeper(*impl_);
  if (!directory.move(path.c_str())) {
    const std::string reason = last_error();
    io_error_exception::raise("unable to rename directory \"%s\" to \"%s\" because of %s",
                              directory.full_path().c_str(), target.full_path().c_str(), reason.c_str());
  }
  // path_ and the entries' roots change only after the rename has succeeded; a failure raises with
  // them unchanged.
  impl_->path_ = runtime::sh_string_t(target.full_path());
  for (const sh_entry_t& entry : impl_->entries_) entry->set_root(impl_->path_);
  keeper.moved();
}

void revision_t::exchange(const std::string& path) {
  const std::string from = runtime::file_t(runtime::lstr_t(*impl_->path_)).full_path();
  const std::string to = runtime::file_t(runtime::lstr_t(path)).full_path();
  const stamp_keeper_t keeper(*impl_);
  const auto fail = [&] {
    const std::string reason = last_error();
    io_error_exception::raise("unable to exchange directory \"%s\" with \"%s\" because of %s", from.c_str(),
                              to.c_str(), reason.c_str());
  };
  // An atomic swap of the two directories; other errors raise at once, while a kernel or
  // filesystem without RENAME_EXCHANGE falls back to three plain renames.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail();
    // With A at `from` and B at `to`: B goes aside, A goes to `to`, and B comes from aside to
    // `from`.
    const std::string aside = runtime::file::unique_path(from + ".aside", 64);
    if (::rename(to.c_str(), aside.c_str()) != 0) fail();
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int error = errno;
      ::rename(aside.c_str(), to.c_str());
      errno = error;
      fail();
    }
    if (::rename(aside.c_str(), from.c_str()) != 0) fail();
  }
  // The revision's files now live at `to`, while the other directory sits at the old path.
  impl_->path_ = runtime::sh_string_t(to);
  for (const sh_entry_t& entry : impl_->entries_) entry->set_root(impl_->path_);
  keeper.moved();
}

void revision_t::show(unsigned log_code) const {
  const std::size_t count = impl_->entries_.size();
  runtime::logging::log(log_code, "  Revision \"%s\" loaded (%s file%s, %s)", impl_->text().c_str(),
                        std::to_string(count).c_str(), plural(count), runtime::kilobytes(total_size(), false).c_str());
  // Per-entry lines only when entry tracing is on.
  if (!debug::ENTRIES) return;
  for (const sh_entry_t& entry : impl_->entries_) {
    runtime::logging::log(log_code, "    Entry %08lu %-32s '%s'", static_cast<unsigned long>(entry->size()),
                          entry->md5().c_str(), entry->name().c_str());
  }
}

void revision_t::cache_all_files() {
  for (const sh_entry_t& entry : impl_->entries_) {
    if (entry->is_dir()) continue;
    if (debug::ENTRIES) {
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Load and store into cache of file \"%s\"",
                      entry->full_path().c_str());
    }
    // Called only to load the file into the cache; the returned content is discarded.
    entry->get_file(0);
  }
}

void revision_t::cache_calc(unsigned& files, unsigned& bytes, unsigned& memory, bool cached_only) const {
  impl_t& self = *impl_;
  // Adds to the caller's counters instead of resetting them, so one set of counters can total
  // several revisions.
  memory +=
      static_cast<unsigned>(self.product_.size() + self.description_.size() + self.script_.size() + sizeof(impl_t));
  for (const sh_entry_t& entry : self.entries_) {
    memory += entry->obj_size();
    // With cached_only, only cached files count toward files and bytes, but every entry's object
    // size counts toward memory.
    if (cached_only && !self.cache_->is_cached(*entry)) continue;
    files += 1;
    bytes += entry->size();
  }
  // Only the platform walk is locked, because platforms are built lazily under lock_ by other
  // callers.
  const runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(self.lock_);
  for (const sh_platform_t& platform : self.platforms_) {
    memory += static_cast<const impl_t::platform_t&>(*platform).memory();
  }
}

// Does nothing with the given time.
void revision_t::clear_cached_data(runtime::timestamp_t) {}

}  // namespace server::repository
