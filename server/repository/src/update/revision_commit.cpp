// The finalisation of an update: the new revision, complete in the update directory, gets its
// state listing, is loaded and checked against it there, and only then takes its place in the
// product directory, in one rename. A revision of the same number that was there already
// exchanges names with it in one step and leaves with the update directory. Whenever the
// process ends, the product directory holds the old revision or the new one, complete.
#include <string>
#include <utility>

#include "product/product_impl.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/memreader.h"
#include "runtime/fs/stat.h"
#include "server/repository/cache/file_cache.h"
#include "server/repository/module/globals.h"
#include "server/repository/update/remote_layout.h"
#include "update/listing_aside.h"
#include "update/notify.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOUPDATE;
using utils::log_line;
namespace msgclass = runtime::logging::msgclass;

// The revision's number in its full form; empty for none.
std::string revision_text(const sh_revision_t& revision) {
  return revision ? utils::revision_name(revision->revnum()) : std::string();
}

}  // namespace

int product_t::impl_t::commit_revision(const sh_update_cb_t& cb, update_req_t& request, const std::string& directory,
                                       const revnum_t& h, bool freeze, utils::listing_aside_t& listing) {
  const std::string text = utils::revision_name(h);
  const std::string work = directory + "/" + text;
  const std::string target = location.full_path() + "/" + text;

  // The file cache lies in the run's work directory and goes with it: the links it holds to
  // the files fetched for the revision go now, so that its end does not change the files'
  // identity, by which the digests of the revision's files are known later.
  for (const entry_list_t* fetched : {&request.record.changes.to_add, &request.record.changes.to_replace}) {
    for (const sh_entry_t& entry : *fetched) {
      if (!entry->is_dir()) file_cache->release(work + "/" + entry->name(), entry->md5(), entry->size());
    }
  }
  // The listing is part of the revision already (listing_aside_t): the load reads it from there.
  utils::notify_cb(cb, &update_cb_t::reload_revision);
  // The files whose bytes are what the listing says are held by the listing's entries.
  const sh_revision_t revision = owner->load_revision(false, h, directory, false, &request.remote_entries);
  if (!revision || revision->get_entries().empty()) {
    exceptions_namespace::BUG_exception::raise("product \"%s\" new revision \"%s\" is not valid (it is empty after update)",
                                               name.c_str(), text.c_str());
  }
  runtime::fs::stat_t st;
  if (runtime::fs::lstat(target.c_str(), st)) {
    // The same revision rebuilt: the old one goes with the update directory.
    revision->exchange(target);
  } else {
    revision->move(target);
  }
  listing.placed();

  const runtime::sh_string_t root(revision->location());
  for (const sh_entry_t& entry : request.record.changes.to_replace) entry->set_root(root);
  for (const sh_entry_t& entry : request.record.changes.to_add) entry->set_root(root);
  // What the cache gave up at the start of the commit goes back to it on loan, from where the
  // files are now: another product of the run that needs a content links it from here.
  for (const entry_list_t* fetched : {&request.record.changes.to_add, &request.record.changes.to_replace}) {
    for (const sh_entry_t& entry : *fetched) {
      if (!entry->is_dir()) file_cache->lend(*root, entry->name(), entry->md5(), entry->size());
    }
  }

  const sh_revision_t previous = actual_;
  const std::string previous_text = previous ? utils::revision_name(previous->revnum()) : std::string("0");
  actual_ = revision;
  // A rebuilt revision's old object has lost its directory to the new one.
  if (current_ && current_->revnum() == h) current_ = revision;
  if (!freeze) {
    // A revision marked as served stays served.
    if (!current_ || (current_->get_flags() & revision_t::current) == 0) current_ = revision;
    log_line(SS_REPOUPDATE, msgclass::TRACE, "Product \"%s\" has been successfully updated (%s -> %s)",
             description.c_str(), previous_text.c_str(), text.c_str());
  } else {
    pre_frozen = previous ? utils::revision_name(previous->revnum()) : std::string();
    log_line(SS_REPOUPDATE, msgclass::TRACE, "Product \"%s\" has been frozen (%s -> %s [F])", description.c_str(),
             pre_frozen.empty() ? "0" : pre_frozen.c_str(), text.c_str());
  }
  if (cb) cb->new_revisions(revision_text(current_), revision_text(actual_));
  return freeze ? rc_frozen : rc_updated;
}

}  // namespace server::repository
