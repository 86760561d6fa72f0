// The full update: the new revision built from the state listing in an update directory of the
// product (a clone of the actual revision, less what is gone or changed, plus what is new or
// changed), then handed to the finalisation.
//
// The update directory <product>/.update-<REV>[.N] holds the new revision under its own name,
// <REV>, so that the revision can be loaded and checked there before it is put in place.
#include <algorithm>
#include <optional>
#include <string>

#include "product/product_impl.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "server/repository/module/globals.h"
#include "server/repository/state/compare.h"
#include "server/repository/update/downloader.h"
#include "server/repository/update/remote_layout.h"
#include "server/repository/utils/remove_path.h"
#include "state/packed_note.h"
#include "update/listing_aside.h"
#include "update/notify.h"
#include "update/settled_downloads.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
using runtime::logging::SS_REPOUPDATE;
using utils::log_line;
namespace msgclass = runtime::logging::msgclass;

entry_list_t joined(const entry_list_t& first, const entry_list_t& second) {
  entry_list_t out(first);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Removes the files of the entries from the directory; directories stay.
void remove_files(const std::string& directory, const entry_list_t& entries, const std::string& server) {
  for (const sh_entry_t& entry : entries) {
    if (entry->is_dir()) continue;
    const runtime::file_t file(runtime::lstr_t(entry->name()), runtime::lstr_t(directory));
    if (!file.exists() || file.remove()) continue;
    const runtime::error_saver_t saver;
    utils::update_exception_t::raise(rc_io_error, "Unable to delete file \"%s\" (server '%s') because of %s",
                                     file.full_path().c_str(), server.c_str(), get_last_error(saver).c_str());
  }
}

}  // namespace

int product_t::impl_t::update_full(const sh_update_cb_t& cb, utils::downloader_t& downloader, const revnum_t& h) {
  update_req_t& req = downloader.request();
  utils::notify_cb(cb, &update_cb_t::start_full);
  const bool consistent = actual_ && req.record.changes.empty();
  if (consistent) {
    log_line(SS_REPOUPDATE, msgclass::TRACE, "Product \"%s\" revision %s is consistent and actual (server '%s')",
             description.c_str(), utils::revision_name(h).c_str(), req.state_server.c_str());
  }

  const std::string update_dir = owner->create_update_directory(location.full_path(), h);
  utils::scoped_remove_path_t remover(update_dir);
  const std::string work = update_dir + "/" + utils::revision_name(h);
  if (actual_) {
    const sh_revision_t clone = actual_->clone(h, work, true);
    req.record.changes = utils::compare_entries(clone->get_entries(), req.remote_entries, sync_always.get(),
                                                sync_only.get(), sync_ignore.get());
    if (debug::ENTRIES) {
      if (const unsigned code = runtime::logging::is_logged(SS_REPOSITORY, msgclass::DEBUG)) {
        utils::dump_entry_set(clone->get_entries(),
                              ("Full update: Cloned: " + name + "/" + utils::revision_name(clone->revnum())).c_str(),
                              code);
        utils::dump_change_set(req.record.changes, ("Full update: " + name + "/" + utils::revision_name(h)).c_str(),
                               code);
      }
    }
  }
  const change_set_t& changes = req.record.changes;
  // The lists of files to fetch and to take away go before the commit: they hold a handle of
  // every entry fetched, as many as the files of a new product.
  bool freeze = false;
  std::optional<utils::listing_aside_t> listing;
  {
    const entry_list_t fetch = joined(changes.to_add, changes.to_replace);
    const entry_list_t removal = joined(changes.to_delete, changes.to_replace);
    if (fetch.empty() && removal.empty() && !consistent) {
      log_line(SS_REPOUPDATE, msgclass::TRACE, "Product \"%s\" is up-to-date (server '%s')", name.c_str(),
               req.state_server.c_str());
      return rc_up_to_date;
    }
    if (req.may_start && !req.may_start()) {
      log_line(SS_REPOSITORY, msgclass::TRACE, "Product \"%s\" update was canceled (server '%s')", name.c_str(),
               req.state_server.c_str());
      return rc_interrupted;
    }
    if (cb) {
      cb->file_number = 1;
      cb->file_count = static_cast<std::uint32_t>(fetch.size() + 1);
      std::uint64_t total = 0;
      for (const sh_entry_t& entry : fetch) {
        if (!entry->is_dir()) total += entry->size();
      }
      cb->product_size(req.product, total);
    }

    // Only a clone of the actual revision has files to take away; a new directory is empty.
    if (actual_) {
      remove_files(work, fetch, req.state_server);
      remove_files(work, removal, req.state_server);
      for (const sh_entry_t& entry : removal) {
        if (!entry->is_dir()) continue;
        const runtime::file_t directory(runtime::lstr_t(entry->name()), runtime::lstr_t(work));
        if (directory.exists()) {
          runtime::directory_t::remove_tree(runtime::lstr_t(directory.full_path()), false, true, 0);
        }
      }
    }
    create_revision_directories(work, fetch);
    if (!req.state_packed.empty()) utils::write_packed_note(work, req.state_packed, req.state_listing);
    listing.emplace(req.state_listing, work + "/.state-http", update_dir + "/.state-http");

    unsigned files = 1;
    {
      const utils::settled_downloads_t settled(downloader);
      std::string address;
      for (const sh_entry_t& entry : fetch) {
        owner->check_interrupted();
        if (entry->is_dir()) continue;
        downloader.download_deferred(cb, utils::remote_file_path(h.text, entry), work + "/" + entry->name(),
                                     entry->z0(), entry->md5(), entry->size(), address);
        ++files;
      }
      downloader.finish();
    }
    owner->log_download_completed(files, "full");
    owner->notify_changes(cb, changes);

    freeze = owner->freeze_triggered(fetch) || owner->freeze_triggered(removal);
  }
  if (freeze) runtime::file_t(runtime::lstr_t(".frozen"), runtime::lstr_t(work)).create(std::string());
  const int result = commit_revision(cb, req, update_dir, h, freeze, *listing);
  return result;
}

}  // namespace server::repository
