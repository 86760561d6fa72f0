// The differential update: the actual revision turned into the update network's current one by
// the differential listing between the two, in an update directory that starts as a clone of
// the actual revision: files added are fetched, files deleted go, and files patched are made
// from their old content and a bsdiff patch (the decoded content of a ".lzma" file, which is
// encoded again). Every patched file must come out with the size and MD5 the state listing
// gives it, and the finalisation checks the whole revision against that listing; any failure
// leaves to the driver, which goes on with the full update, and the update directory goes
// with it.
//
// Files are never changed in place: a clone's file is a hard link to the actual revision's,
// so a new content is written beside it and renamed over it.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/file_digests.h"
#include "product/product_impl.h"
#include "runtime/codecs/bsdiff.h"
#include "runtime/codecs/lzma.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_io.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/memreader.h"
#include "runtime/hash/digest.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/module/globals.h"
#include "server/repository/state/state_listing.h"
#include "server/repository/update/downloader.h"
#include "server/repository/update/remote_layout.h"
#include "server/repository/utils/filters.h"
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

bool has_patterns(const sh_regexp_list_t& list) { return list && !list->empty(); }

// Which listed entries the update leaves alone: the product's synchronisation lists.
class diff_filter_t {
 public:
  diff_filter_t(const product_t::impl_t& product, const std::string& server) : product_(product), server_(server) {}

  bool skip(const sh_entry_t& entry, bool log) const {
    if (has_patterns(product_.sync_ignore) && utils::regexp_match(entry, *product_.sync_ignore)) {
      if (log) skipped(entry, ".sync-ignore");
      return true;
    }
    if (has_patterns(product_.sync_always) && utils::regexp_match(entry, *product_.sync_always)) return false;
    if (!has_patterns(product_.sync_only) || utils::regexp_match(entry, *product_.sync_only)) return false;
    if (log) skipped(entry, ".sync-only");
    return true;
  }

 private:
  void skipped(const sh_entry_t& entry, const char* list) const {
    log_line(SS_REPOUPDATE, msgclass::DEBUG3,
             "File \"%s\" skipped from differetial update by \"%s\" list (server '%s')", entry->name().c_str(), list,
             server_.c_str());
  }

  const product_t::impl_t& product_;
  const std::string& server_;
};

[[noreturn]] void path_failed(const runtime::file_t& file, const std::string& server) {
  const runtime::error_saver_t saver;
  exceptions_namespace::io_error_exception::raise("unable to create path for file \"%s\" (server '%s') because of %s",
                                                  file.full_path().c_str(), server.c_str(),
                                                  get_last_error(saver).c_str());
}

// The entries of the state listing by their lower-case names.
using listed_t = std::unordered_map<std::string_view, const entry_t*>;

listed_t index_of(const entry_set_t& entries) {
  listed_t index;
  index.reserve(entries.size());
  for (const sh_entry_t& entry : entries) index.emplace(entry->namelc(), entry.get());
  return index;
}

// Rebuilds the file at `path` from its old content and the entry's patch; the entry of the new
// content, which must be the one the state listing names.
sh_entry_t patch_file(const sh_update_cb_t& cb, utils::downloader_t& downloader, const std::string& diff_dir,
                      const sh_entry_t& entry, const std::string& path, const listed_t& listed,
                      const std::string& server) {
  const bool lzma = runtime::lstr_t(entry->name()).ends_ic(".lzma");
  std::string patch;
  std::string address;
  downloader.download_to_string(cb, utils::remote_file_path(diff_dir, entry), patch, entry->z0() || lzma,
                                utils::patch_bound(*entry), address);

  std::string content;
  runtime::file_io_t::restore(path.c_str(), content, false);
  if (lzma) runtime::lzma::decompress(content);
  std::string patched;
  runtime::bsdiff::apply_patch(runtime::lstr_t(content), runtime::lstr_t(patch), patched);
  if (lzma) runtime::lzma::compress(patched);
  runtime::file_io_t::save(path.c_str(), runtime::lstr_t(patched), 0);

  runtime::hash::md5_t digest;
  digest.feed(runtime::lstr_t(patched));
  const std::string md5 = digest.finalize().hex_digest();
  // The digest of the bytes just written: the new revision takes it instead of reading them.
  if (const std::optional<file_digests::identity_t> written = file_digests::identity_t::of(path)) {
    file_digests::moved(*written, path, md5);
  }
  const auto size = static_cast<std::uint32_t>(patched.size());
  const auto it = listed.find(entry->namelc());
  if (it == listed.end() || it->second->size() != size || patched.size() != size ||
      !runtime::lstr_t(it->second->md5()).ic_eq(runtime::lstr_t(md5))) {
    exceptions_namespace::repository_exception::raise("patched file \"%s\" does not match the state file (server '%s')",
                                                      entry->name().c_str(), server.c_str());
  }
  return std::make_shared<entry_t>(entry->root(), entry->name(), md5, size, entry->z0(), entry->action(),
                                   entry->namelc(), entry->lzma(), entry->in_state());
}

}  // namespace

int product_t::impl_t::update_diff(const sh_update_cb_t& cb, utils::downloader_t& downloader, const revnum_t& h) {
  if (!actual_) exceptions_namespace::BUG_exception::raise("diff update called on empty revision");
  update_req_t& req = downloader.request();
  utils::notify_cb(cb, &update_cb_t::start_diff);

  const std::string diff_dir = "diffs/" + utils::revision_name(actual_->revnum()) + "-" + utils::revision_name(h);
  std::string listing;
  std::string diff_server;
  downloader.download_listing(cb, diff_dir + "/diff-state.z0", listing, true, diff_server);
  owner->check_interrupted();
  revnum_t target;
  entry_set_t entries;
  utils::upn_state_2_entries(listing, target, entries, req.keys, true);
  if (target != h) {
    exceptions_namespace::repository_exception::raise(
        "revision %s in diff-file does not match to server revision %s (server '%s')",
        utils::revision_name(target).c_str(), utils::revision_name(h).c_str(), diff_server.c_str());
  }

  const std::string update_dir = owner->create_update_directory(location.full_path(), h);
  utils::scoped_remove_path_t remover(update_dir);
  const std::string work = update_dir + "/" + utils::revision_name(h);
  actual_->clone(h, work, false);
  if (req.may_start && !req.may_start()) {
    log_line(SS_REPOSITORY, msgclass::TRACE, "Differential update of product \"%s\" has been canceled (server '%s')",
             name.c_str(), diff_server.c_str());
    return rc_interrupted;
  }
  try {
    runtime::lstr2file(runtime::lstr_t(work + "/.state-diff"), runtime::lstr_t(listing), 0);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_REPOUPDATE, "Unable to save '.diff-state' file because of %s", &e);
  }
  if (!req.state_packed.empty()) utils::write_packed_note(work, req.state_packed, req.state_listing);
  utils::listing_aside_t full_listing(req.state_listing, work + "/.state-http", update_dir + "/.state-http");

  const diff_filter_t filter(*this, diff_server);
  if (cb) {
    cb->file_number = 1;
    cb->file_count += static_cast<std::uint32_t>(entries.size() + 1);
    std::uint64_t total = 0;
    for (const sh_entry_t& entry : entries) {
      const bool fetched = entry->action() == entry_t::act_add || entry->action() == entry_t::act_patch;
      if (fetched && !entry->is_dir() && !filter.skip(entry, true)) total += entry->size();
    }
    cb->product_size(req.product, total);
  }

  const listed_t listed = index_of(req.remote_entries);
  const std::string target_text = utils::revision_name(h);
  change_set_t changes;
  bool freeze = false;
  unsigned files = 1;
  {
    const utils::settled_downloads_t settled(downloader);
    std::string address;
    for (const sh_entry_t& entry : entries) {
      owner->check_interrupted();
      if (filter.skip(entry, false)) continue;
      if (!freeze && owner->freeze_triggered(entry_list_t{entry})) freeze = true;
      const runtime::file_t file(runtime::lstr_t(entry->name()), runtime::lstr_t(work));
      switch (entry->action()) {
        case entry_t::act_delete:
          if (entry->is_dir()) {
            runtime::file::remove(file.full_path(), false);
          } else if (!file.remove()) {
            const runtime::error_saver_t saver;
            exceptions_namespace::io_error_exception::raise(
                "unable to remove file \"%s\" during differetial update (server '%s') because of %s",
                file.full_path().c_str(), diff_server.c_str(), get_last_error(saver).c_str());
          }
          changes.to_delete.push_back(entry);
          break;
        case entry_t::act_add:
          if (entry->is_dir()) {
            if (runtime::file::create_path(file, 0755) != 0) path_failed(file, diff_server);
          } else if (file.exists()) {
            file.remove();
          } else if (runtime::file::create_path_to_file(file, 0755) != 0) {
            path_failed(file, diff_server);
          }
          changes.to_add.push_back(entry);
          if (entry->is_dir()) break;
          downloader.download_deferred(cb, utils::remote_file_path(target_text, entry), file.full_path(), entry->z0(),
                                       entry->md5(), entry->size(), address);
          ++files;
          break;
        case entry_t::act_patch:
          changes.to_replace.push_back(
              patch_file(cb, downloader, diff_dir, entry, file.full_path(), listed, diff_server));
          ++files;
          break;
        default:
          break;
      }
    }
    downloader.finish();
  }
  owner->log_download_completed(files, "differential");
  if (freeze) runtime::file_t(runtime::lstr_t(".frozen"), runtime::lstr_t(work)).create(std::string());
  req.record.changes = std::move(changes);
  owner->notify_changes(cb, req.record.changes);
  owner->check_interrupted();
  return commit_revision(cb, req, update_dir, h, freeze, full_listing);
}

}  // namespace server::repository
