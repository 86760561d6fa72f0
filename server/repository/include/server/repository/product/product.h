// One product directory of the repository ("10-kstbases", "20-kstagent" ...) in memory: its
// control settings and the revisions found in it, with the two that matter, the actual one
// (the newest usable) and the current one (the one served).
//
// Layout of a product directory:
//   .description                 the product's description (free text)
//   .sync-off .on-demand .deleted .is-sync-off-in .is-sync-off-out
//                                presence flags
//   .delay-config                "delay <hours|approval|off>; usefilter <yes|1|...>"
//   .delay-only .sync-always .sync-only .sync-ignore .state-only .state-ignore
//   .notify-only .notify-ignore  pattern lists, one per line ("qr{pattern}flags" or a
//                                case-insensitive pattern)
//   .rev-to-keep                 how many further revisions stay available (3)
//   <revision>/                  revision directories, named by their revision number
//   .update-<revision>[.N]/      the temporary directories of updates in progress
//   .kscp-sync/                  the inter-server update cache
// Names of control files compare without regard to case. The meta product ("05-kstmeta")
// reads only its description.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/time/timestamp.h"
#include "runtime/utils/sh_string.h"
#include "server/repository/revision/revision.h"
#include "server/repository/revision/revnum.h"
#include "server/repository/update/update_req.h"
#include "server/repository/utils/filters.h"

class server_t;

namespace network {
class request_queue;
using sh_request_queue = std::shared_ptr<request_queue>;
}  // namespace network

namespace server {
class file_cache_t;
using sh_file_cache_t = std::shared_ptr<file_cache_t>;
}  // namespace server

namespace server::proto {
class client_t;
}  // namespace server::proto

namespace server::repository {

namespace utils {
class downloader_t;
}  // namespace utils

struct change_set_t;
class update_cb_t;
using sh_update_cb_t = std::shared_ptr<update_cb_t>;

// One revision directory as the product loader found it, in the order of the listing.
struct revision_rec_t {
  revnum_t number;
  std::string dir;
  int flags = 0;  // revision_t::rev_flags_t bits
};

class product_t : public std::enable_shared_from_this<product_t> {
 public:
  // Loads the product directory `location`: its control files, then its revisions, choosing
  // the actual and the current one (opened at once) and the set of available ones. `cleanup`
  // names leftovers in the log and is handed to the revisions. Throws for an unreadable
  // directory (read_io_error_exception), a list that does not compile (config_exception), a
  // bad delay and control files that cannot be read; a revision that cannot be opened is
  // logged and the product is built without it.
  // `previous`, an earlier object of the same directory, lends the revisions it opened that
  // are unchanged on disk, when the revisions would be read the same way (description,
  // agent and synchronisation lists, etc directory): those are not read again.
  product_t(const std::string& name, const std::string& location, const runtime::sh_string_t& etc_dir,
            const server::sh_file_cache_t& file_cache, bool cleanup, const is_interrupted& interrupted,
            const utils::product_revs_t& revs, const product_t* previous = nullptr);
  // The same state and revision objects with lists shared; cached listings and revisions opened
  // on demand are not copied.
  product_t(const product_t& other);
  product_t& operator=(const product_t&) = delete;
  ~product_t();

  const std::string& name() const noexcept;
  const std::string& description() const noexcept;
  const std::string& location() const noexcept;
  // The frozen revision's text, "0" when none.
  const std::string& frozen_revision() const noexcept;
  const sh_revision_t& actual_revision() const noexcept;
  const sh_revision_t& current_revision() const noexcept;
  // The actual (true) or current (false) revision; the same choice in every `actual` below.
  sh_revision_t get_revision(bool actual) const;
  bool deleted() const noexcept;
  bool is_meta() const noexcept;
  bool is_no_is_sync_in() const noexcept;
  bool is_no_is_sync_out() const noexcept;
  bool is_on_demand() const noexcept;
  bool lua_product() const noexcept;
  bool sync_off() const noexcept;
  // Agents may take the unpacked twins of its ".lzma" files: the bases product.
  bool use_lzma_twins() const noexcept;
  // An empty number, 0 files, 0 bytes and an empty path when there is no such revision.
  revnum_t revnum(bool actual) const;
  unsigned total_files(bool actual) const;
  unsigned total_size(bool actual) const;
  std::string get_location(bool actual) const;

  // The available revision the key names: the equal one, or for a key without version part
  // the greatest of its date; an empty number when none.
  revnum_t contains(const revnum_t& key) const;
  // The revision of that number, opened on first request and kept; null when it is not
  // available or cannot be opened (logged).
  sh_revision_t get_revision(const revnum_t& key);
  // Opens one revision (an empty path: the product directory); null when it is marked for late
  // deletion. A synthetic revision is one of an on-demand product that has none on disk.
  // `known`: entries that the revision's files may take (see revision_t).
  sh_revision_t load_revision(bool cleanup, const revnum_t& number, const std::string& path, bool synthetic = false,
                              const entry_set_t* known = nullptr);
  // The content of a file, named by its path or (by_basename) by its last component, without
  // regard to case. BUG_exception when there is no revision or no such file.
  network::sh_request_queue get_file(const std::string& path, sh_revision_t revision, bool by_basename) const;
  network::sh_request_queue get_file(const std::string& path, bool by_basename, bool actual) const;
  // The revision's inter-server state listing ("REV\n", "md5 size name\n" per entry, the MD5 of
  // all that), built once and shared; `number` takes the revision's number.
  void intsrv_state_2_queue(const proto::client_t* client, network::request_queue& queue, revnum_t& number,
                            bool actual);
  // Whether `rev` may be handed out as the actual revision at time `limit` under the delay.
  bool treat_as_actual(const revnum_t& rev, runtime::timestamp_t limit, bool actual) const;
  // The frozen actual revision was approved: its ".frozen" goes.
  void revision_approved(const revnum_t& number);
  void clear_cached_data(runtime::timestamp_t limit);
  void cache_all_files();
  void cache_calc(unsigned& files, unsigned& bytes, unsigned& memory, bool cached_only) const;
  // The report (TRACE2 of "Repository").
  void show() const;
  // Nothing: the on-demand flag changes only when the product is built again.
  void reset_on_demand(server_t& host);

  // Whether a new revision with these changed files is frozen by the update delay.
  bool freeze_triggered(const entry_list_t& changed) const;
  // The ".notify-only" and ".notify-ignore" lists (either may be null).
  void notify_excludes(sh_regexp_list_t& only, sh_regexp_list_t& ignore) const;

  // One attempt to bring the product to the revision the downloader's server offers as
  // current: the result code (1 up to date, 2 updated or newly frozen, 4 disabled, 5 and 106 not
  // on the server, 101 to 110 the failures). Nothing derived from std::exception leaves it; a
  // failure's text is appended to the request's message.
  int update(const sh_update_cb_t& cb, utils::downloader_t& downloader);

  // Services of the product update.
  // update_exception_t 108 "update has been interrupted" when the run is to stop.
  void check_interrupted() const;
  // A new directory <base>/.update-<revision>[.N]; io_error_exception when it cannot be made.
  std::string create_update_directory(const std::string& base, revnum_t number) const;
  // Reports the deleted, added and patched files of a change set.
  void notify_changes(const sh_update_cb_t& cb, const change_set_t& changes) const;
  void log_download_completed(unsigned files, const char* procedure) const;
  // Makes a new revision directory (its parent must exist) and the directories its entries
  // need. io_error_exception "unable to clone revision because of %s" for the revision
  // directory, the runtime's errors for the others.
  static void create_revision_directories(const std::string& path, const entry_list_t& entries);

  class impl_t;
  // The state itself, for the product update.
  impl_t& impl() const noexcept { return *impl_; }

 private:
  std::shared_ptr<impl_t> impl_;
};

using sh_product_t = std::shared_ptr<product_t>;

// The file-tracking hook of a server: nothing to track here.
struct filetrack_t {
  static bool save(server_t&) { return false; }
};

}  // namespace server::repository
