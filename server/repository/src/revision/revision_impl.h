// The shared implementation of revision_t: its members and the steps of loading, scanning,
// checking and building platform data (revision.cpp, scan.cpp, check.cpp, platforms.cpp,
// vdb_info.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/fs/file.h"
#include "runtime/logging/log.h"
#include "runtime/sync/mutex.h"
#include "runtime/sync/spinlock.h"
#include "server/repository/cache/content_cache.h"
#include "server/repository/module/globals.h"
#include "server/repository/revision/parallel.h"
#include "server/repository/revision/revision.h"
#include "server/repository/sign/verify_sign.h"
#include "revision/disk_stamp.h"
#include "utils/log_format.h"

namespace server::repository {

class listing_proof_t;

// The file of a revision directory that keeps the digests of its files for later processes.
inline constexpr const char* k_digests_file = ".digests";

class revision_t::impl_t {
 public:
  class platform_t;
  class entry_job_t;
  class scan_walk_t;

  impl_t(const revnum_t& revnum, const std::string& base, const std::string& product, const std::string& description,
         const runtime::sh_string_t& etc_dir);
  // The clone's object: everything but the entries, the platform data and the virus bases.
  impl_t(const impl_t& source, const revnum_t& revnum, const std::string& path);
  impl_t(const impl_t&) = delete;
  impl_t& operator=(const impl_t&) = delete;
  // Removes the directory of a revision marked for late deletion, unless it is current or stable.
  ~impl_t();

  // Listing, scan, agent marking and check of the revision directory under `base`.
  void load(const std::string& base);
  // Clears the entries and counters and reads them from the directory (marker flags are added).
  void scan(const std::string& path);
  // The revision against the state listing kept in its directory: an invalid revision is
  // emptied and marked for late deletion. `proof`, when given, has read ".state-http".
  void check(const std::string& path, listing_proof_t* proof);

  // Platform data, built under lock_ by the operation that needs them.
  void build_tree();
  void build_lists();
  void build_meta(platform_t& platform);

  void get_vdb_info(vdb_info_lst_t& list);

  // The revision number's full form, the text log lines name a revision by.
  const std::string& text() const noexcept { return text_; }

  sh_regexp_list_t state_only_;
  sh_regexp_list_t state_ignore_;
  sh_regexp_list_t sync_always_;
  sh_regexp_list_t sync_only_;
  sh_regexp_list_t sync_ignore_;
  internals::sh_repo_cache_t cache_;
  revnum_t revnum_;
  runtime::sh_string_t path_;
  std::string product_;
  std::string description_;
  entry_set_t entries_;
  runtime::syncers::spinlock lock_;
  platform_list_t platforms_;
  std::string script_;
  sh_entry_t script_entry_;
  std::uint32_t files_ = 0;
  std::uint32_t dirs_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t memory_ = 0;
  int flags_ = 0;
  bool lua_ = false;
  bool tree_built_ = false;
  bool lists_built_ = false;
  bool bases_ = false;
  bool agent_ = false;
  runtime::sh_string_t etc_dir_;
  std::unique_ptr<vdb_info_lst_t> vdb_cache_;
  runtime::syncers::mutex vdb_lock_;
  // The directory as load() found it; invalid for revisions that were not read from disk.
  disk_stamp_t stamp_;
  // The digest of the kept state listing the revision was found to hold at its load; empty when
  // it was not checked against one.
  std::string checked_listing_;
  // The digest of the packed body that listing came in, as the revision's note gives it; empty
  // when not known.
  std::string checked_packed_;
  // While the revision is loaded: entries of no revision yet that scanned files may take.
  const entry_set_t* known_ = nullptr;
  // While the revision is scanned: its entries in the order they come, a set once all came.
  std::vector<sh_entry_t> scanned_;

 private:
  // One directory of the scan and, in turn, its subdirectories; what it finds goes to `walk`.
  // Called on the scanning thread and on the thread that scans subdirectories beside it: of the
  // revision's members it changes only `flags_`, for the marker files of the top directory,
  // which the scanning thread lists.
  void load_entries(const std::string& path, const std::string& base, parallel_t& parallel, scan_walk_t& walk);
  // Queues a job of the scan; waits for those queued once there are many.
  void add_job(parallel_t& parallel, parallel_t::sh_job job, scan_walk_t& walk);
  // Waits for the queued jobs and hands their entries to `walk`.
  void settle(parallel_t& parallel, scan_walk_t& walk);
  // Writes the digests of the revision's files beside them for later processes.
  void keep_digests();
  // Takes a scanned entry, in the order the scan found them.
  void entry_done(const sh_entry_t& entry);
  // The entry of `known_` that equals the scanned one in every field and belongs to no revision,
  // moved to this one; else the scanned entry itself.
  sh_entry_t known_or(const sh_entry_t& scanned) const;
  void mark_for_agents();
  // Reads ".state-http", else ".state-kscp"; false when there is neither. `matched` tells that
  // the listing names exactly the revision's entries (read a piece at a time, with no entries
  // of its own); otherwise it is read whole and its entries go to `state`.
  // `listing` gets the digest (listing_digest) of a ".state-http" whose signature held and that
  // names this revision; it stays empty otherwise.
  bool read_state(const std::string& path, entry_set_t& state, bool& matched, std::string& listing,
                  listing_proof_t* proof);
  // The listing file read a piece at a time: true when its trailer holds (the signature with
  // `keys`, the MD5 text without) and its lines are the revision's entries one for one;
  // `listed` gets its revision number and `listing`, when given, the digest of the whole file
  // (listing_digest). False for anything else, a file that cannot be read so included.
  // With `proof`, the signature is the one it found when it read this very file.
  bool state_agrees(const std::string& file, const gost_keys_t* keys, revnum_t& listed, std::string* listing,
                    listing_proof_t* proof) const;
  void report(const entry_list_t& list, const char* label) const;
  void clear();

  std::string text_;
};

// A platform of a revision: a top-level directory, whose files agents of that platform take.
class revision_t::impl_t::platform_t : public server::repository::platform_t {
 public:
  platform_t(std::string name, impl_t& owner) : name_(std::move(name)), owner_(&owner) {}

  const std::string& name() const override { return name_; }
  bool is_windows() const override;
  runtime::sh_string_t meta() override;
  runtime::sh_string_t bases_meta() override;
  std::deque<sh_entry_t>& files() override;
  bool less(const server::repository::platform_t& other) const override;

  // The memory it holds, for the revision's report.
  std::uint32_t memory() const noexcept;

  std::string name_;
  runtime::sh_string_t meta_;
  runtime::sh_string_t bases_meta_;
  std::deque<sh_entry_t> files_;
  impl_t* owner_;
  platform_t* parent_ = nullptr;
};

// The log code of the entry traces (KSTCSD_DEBUG_REPO_ENTRIES, class DEBUG); 0 when off.
inline unsigned entries_debug_code() {
  return debug::ENTRIES ? runtime::logging::is_logged(runtime::logging::SS_REPOSITORY, runtime::logging::msgclass::DEBUG)
                        : 0;
}

// "" for a count of 1, "s" otherwise.
inline const char* plural(unsigned long count) noexcept { return count == 1 ? "" : "s"; }

}  // namespace server::repository
