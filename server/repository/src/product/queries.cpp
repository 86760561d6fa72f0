/*
 * Answers queries on a loaded product and serves its files. Most accessors read impl_t fields
 * directly; per-revision ones pick current_ or actual_ through impl_t::revision and return zero or
 * empty when that revision is null. Other revisions are found by number in the kept set and loaded
 * on demand into loaded_revisions under revisions_lock. The inter-server state text of each of the
 * two revisions is built once under state_lock and reused until clear_cached_data drops it. The
 * rest are helpers for the product update: interruption checks, the update directory, change
 * notification and logging.
 */
#include <sys/stat.h>

#include <cerrno>

#include "network/requests/request_queue.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "runtime/regex/regexp.h"
#include "runtime/sync/guards.h"
#include "product/product_impl.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/errors/result_codes.h"
#include "server/repository/module/globals.h"
#include "server/repository/revision/entries_view.h"
#include "server/repository/state/compare.h"
#include "server/repository/update/update_cb.h"

namespace server::repository {
namespace {

using exceptions_namespace::BUG_exception;
using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;

// The largest signed 64-bit value; a time limit with these ticks means no limit in
// treat_as_actual.
constexpr std::int64_t k_greatest_time = 0x7FFFFFFFFFFFFFFFll;

}  // namespace

const std::string& product_t::name() const noexcept { return impl_->name; }
const std::string& product_t::description() const noexcept { return impl_->description; }
const std::string& product_t::location() const noexcept { return impl_->location.full_path(); }
const std::string& product_t::frozen_revision() const noexcept { return impl_->frozen_revision; }
const sh_revision_t& product_t::actual_revision() const noexcept { return impl_->actual_; }
const sh_revision_t& product_t::current_revision() const noexcept { return impl_->current_; }
sh_revision_t product_t::get_revision(bool actual) const { return impl_->revision(actual); }
bool product_t::deleted() const noexcept { return impl_->deleted; }
bool product_t::is_meta() const noexcept { return impl_->meta; }
bool product_t::is_no_is_sync_in() const noexcept { return impl_->no_is_sync_in; }
bool product_t::is_no_is_sync_out() const noexcept { return impl_->no_is_sync_out; }
bool product_t::is_on_demand() const noexcept { return impl_->on_demand; }
bool product_t::lua_product() const noexcept { return impl_->lua_product; }
bool product_t::sync_off() const noexcept { return impl_->sync_off; }
bool product_t::use_lzma_twins() const noexcept { return impl_->lzma_twins; }

// These per-revision queries fall back to an empty revnum, zero or an empty string when the chosen
// revision is null.
revnum_t product_t::revnum(bool actual) const {
  const sh_revision_t& revision = impl_->revision(actual);
  return revision ? revision->revnum() : revnum_t();
}

unsigned product_t::total_files(bool actual) const {
  const sh_revision_t& revision = impl_->revision(actual);
  return revision ? revision->total_files() : 0;
}

unsigned product_t::total_size(bool actual) const {
  const sh_revision_t& revision = impl_->revision(actual);
  return revision ? revision->total_size() : 0;
}

std::string product_t::get_location(bool actual) const {
  const sh_revision_t& revision = impl_->revision(actual);
  return revision ? revision->location() : std::string();
}

// An exact match wins. Only a key whose version_base is 0 is also matched by number alone, and
// then the greatest kept revnum with that number is returned. Any other miss gives an empty
// revnum, whose number is 0.
revnum_t product_t::contains(const revnum_t& key) const {
  const auto found = impl_->revisions.find(key);
  if (found != impl_->revisions.end()) return *found;
  if (key.version_base != 0) return revnum_t();
  revnum_t best;
  for (const revnum_t& number : impl_->revisions) {
    if (number.number == key.number) best = number;  // ascending: the last is the greatest
  }
  return best;
}

sh_revision_t product_t::get_revision(const revnum_t& key) {
  try {
    // The two open revisions are checked first, without taking revisions_lock.
    if (impl_->actual_ && impl_->actual_->revnum() == key) return impl_->actual_;
    if (impl_->current_ && impl_->current_->revnum() == key) return impl_->current_;
    const revnum_t found = contains(key);
    // Number 0 means contains found nothing, so the revision is not among the kept ones.
    if (found.number == 0) return nullptr;
    // The lock covers both the cache search and the load. Two callers asking for the same revision
    // therefore load it only once, and the second finds it in the cache.
    const runtime::syncers::xlock_guard<runtime::syncers::mutex> guard(impl_->revisions_lock);
    for (const sh_revision_t& revision : impl_->loaded_revisions) {
      if (revision->revnum() == found) return revision;
    }
    sh_revision_t revision = load_revision(false, found, std::string());
    // A null result (late-deletion flag) is not cached, so the next request tries to load it
    // again. Entries are only ever added here, never removed.
    if (revision) impl_->loaded_revisions.push_back(revision);
    return revision;
  } catch (const std::exception& e) {
    // Any failure, including non-standard exceptions, is logged and turns into a null result.
    exceptions::impl::log(0, SS_REPOSITORY, "Unable to get revision because of %s", &e);
  } catch (...) {
    exceptions::impl::log(0, SS_REPOSITORY, "Unable to get revision because of %s", nullptr);
  }
  return nullptr;
}

sh_revision_t product_t::load_revision(bool cleanup, const revnum_t& number, const std::string& path, bool synthetic,
                                       const entry_set_t* known) {
  const impl_t& self = *impl_;
  // An empty path means the product's own directory.
  const std::string& base = path.empty() ? self.location.full_path() : path;
  sh_revision_t revision;
  // A synthetic revision is built from the number, location and names alone, without the regexp
  // lists or the known entry set.
  if (synthetic) {
    revision = std::make_shared<revision_t>(number, base, self.name, self.description, self.etc_dir);
  } else {
    revision = std::make_shared<revision_t>(self.meta, cleanup, number, base, self.name, self.description, self.etc_dir,
                                            self.state_only, self.state_ignore, self.sync_always, self.sync_only,
                                            self.sync_ignore, known);
  }
  // A revision marked for late deletion is discarded and reported as null.
  if ((revision->get_flags() & revision_t::delete_later) != 0) {
    utils::log_line(SS_REPOSITORY, msgclass::TRACE, "Ignore product \"%s\" revision \"%s\" due to late deletion flag",
                    self.description.c_str(), number.as_string(revnum_t::fmt_full).c_str());
    return nullptr;
  }
  return revision;
}

network::sh_request_queue product_t::get_file(const std::string& path, sh_revision_t revision, bool by_basename) const {
  if (!revision) {
    BUG_exception::raise("unable to get file \"%s\" because of product \"%s\" has no revisions", path.c_str(),
                         impl_->name.c_str());
  }
  const runtime::lstr_t wanted(path);
  // Walks the revision's entries in order and returns the first hit. Names match without regard to
  // case; with by_basename an entry also matches by its basename. A path with no match raises a
  // BUG_exception, as does a null revision.
  for (const sh_entry_t& entry : utils::entries_view_t(revision)) {
    if ((by_basename && wanted.ic_eq(entry->basename())) || wanted.ic_eq(runtime::lstr_t(entry->name()))) {
      return entry->get_file(0);
    }
  }
  BUG_exception::raise("unable to get file \"%s\" because of its not in product \"%s\"", path.c_str(),
                       impl_->name.c_str());
}

network::sh_request_queue product_t::get_file(const std::string& path, bool by_basename, bool actual) const {
  return get_file(path, impl_->revision(actual), by_basename);
}

void product_t::intsrv_state_2_queue(const proto::client_t* client, network::request_queue& queue, revnum_t& number,
                                     bool actual) {
  // The spinlock guards both the cached text and its first build, so concurrent callers build it
  // once.
  const runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(impl_->state_lock);
  const sh_revision_t& revision = impl_->revision(actual);
  if (!revision) BUG_exception::raise("product \"%s\" has no revisions", impl_->name.c_str());
  runtime::sh_string_t& state = impl_->state_text[actual ? 1 : 0];
  // The text is a header line with the revision number formatted for the requesting client, then
  // each entry's meta information, then the MD5 hex digest of all that. It is cached per revision
  // only, so later clients receive the header built for the first one until clear_cached_data
  // runs.
  if (!state) {
    std::string text = revision->revnum().as_srv_string(client) + "\n";
    // The reserve is an estimate: 48 bytes beyond the header plus 46 bytes and the name length per
    // entry, so the appends seldom reallocate.
    std::size_t reserve = text.size() + 48;
    for (const sh_entry_t& entry : revision->get_entries()) reserve += entry->name().size() + 46;
    text.reserve(reserve);
    runtime::hash::md5_t digest;
    digest.feed(text);
    for (const sh_entry_t& entry : utils::entries_view_t(revision)) {
      const std::size_t start = text.size();
      entry->store_meta_info(text, false);
      // Only the bytes this entry just appended are fed, so the digest covers the header and every
      // entry exactly once, and never the digest itself.
      digest.feed(runtime::lstr_t(text.data() + start, static_cast<std::uint32_t>(text.size() - start)));
    }
    text += digest.finalize().hex_digest();
    text.shrink_to_fit();
    state = runtime::sh_string_t(std::move(text));
  }
  // The queue gets the shared cached string itself, and number reports which revision the text
  // describes.
  queue.assign(network::request_queue::request::create_sptr(state, network::request_queue::request::callback_type()));
  number = revision->revnum();
}

// rev counts as actual when it is kept and no other kept revision between it and the chosen
// revision is older than the limit. With kept numbers 10, 20 and 30, current 30 and a limit whose
// number is 25: rev 20 gives true, since 30 is not below 25; rev 10 gives false, because 20 is.
bool product_t::treat_as_actual(const revnum_t& rev, runtime::timestamp_t limit, bool actual) const {
  if (rev.number == 0) return false;
  if (limit.ticks() == k_greatest_time) return true;
  const revnum_t current = revnum(actual);
  const revnum_t at_limit(limit, 0);
  if (rev.number >= at_limit.number) return true;
  const std::set<revnum_t>& revisions = impl_->revisions;
  // A rev older than every kept revision cannot be actual.
  if (!revisions.empty() && revisions.begin()->number > rev.number) return false;
  bool answer = false;
  for (const revnum_t& number : revisions) {
    if (number < rev || current < number) continue;
    if (number == rev) {
      answer = true;
    } else if (number.number < at_limit.number) {
      return false;
    }
  }
  return answer;
}

void product_t::revision_approved(const revnum_t&) {
  // Approves whatever actual_ holds and clears pre_frozen; nothing happens when there is no actual
  // revision.
  if (!impl_->actual_) return;
  impl_->actual_->approved();
  impl_->pre_frozen.clear();
}

void product_t::clear_cached_data(runtime::timestamp_t limit) {
  if (impl_->current_) impl_->current_->clear_cached_data(limit);
  if (impl_->actual_) impl_->actual_->clear_cached_data(limit);
  // Dropping both texts makes the next intsrv_state_2_queue call rebuild them from the revisions.
  const runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(impl_->state_lock);
  impl_->state_text[0].reset();
  impl_->state_text[1].reset();
}

// Only the current revision is cached or counted by these two calls; actual_ is left out.
void product_t::cache_all_files() {
  if (impl_->current_) impl_->current_->cache_all_files();
}

void product_t::cache_calc(unsigned& files, unsigned& bytes, unsigned& memory, bool cached_only) const {
  if (impl_->current_) impl_->current_->cache_calc(files, bytes, memory, cached_only);
}

void product_t::show() const {
  // Writes nothing unless TRACE2 messages of the repository are logged. The lists report a null
  // list ("not specified") apart from an empty one.
  const unsigned code = runtime::logging::is_logged(SS_REPOSITORY, msgclass::TRACE2);
  if (code == 0) return;
  const impl_t& self = *impl_;
  const std::size_t count = self.revisions.size();
  runtime::logging::log(code, "Product \"%s\" (%s) has %lu revision%s", self.name.c_str(), self.description.c_str(),
                        static_cast<unsigned long>(count), count == 1 ? "" : "s");
  if (self.meta) {
    runtime::logging::log(code, "  Critical server data");
  } else {
    runtime::logging::log(code, "  %s set to %s", "Synchonization disabled", self.sync_off ? "ON" : "OFF");
    runtime::logging::log(code, "  %s set to %s", "On-demand flag", self.on_demand ? "ON" : "OFF");
    const struct {
      const sh_regexp_list_t& list;
      const char* label;
    } lists[] = {{self.delay_only, "Delay only"},
                 {self.sync_always, "UPN synchronization always"},
                 {self.sync_only, "UPN synchronization only"},
                 {self.sync_ignore, "UPN synchronization ignore"},
                 {self.state_only, "Client update only"},
                 {self.state_ignore, "Client update ignore"},
                 {self.notify_only, "Notify only"},
                 {self.notify_ignore, "Notify ignore"}};
    for (const auto& l : lists) {
      if (!l.list) {
        runtime::logging::log(code, "  %s list is not specified", l.label);
      } else if (l.list->empty()) {
        runtime::logging::log(code, "  %s list is empty", l.label);
      } else {
        runtime::logging::log(code, "  %s list contains %s expression%s", l.label,
                              std::to_string(l.list->size()).c_str(), l.list->size() == 1 ? "" : "s");
        for (const auto& expression : *l.list) {
          runtime::logging::log(code, "    \"%s\" 0x%02x", expression->pattern().c_str(),
                                runtime::regexp_t::trans_opts_back(expression->options()));
        }
      }
    }
  }
  if (self.current_) {
    self.current_->show(code);
  } else {
    runtime::logging::log(code, "  No any revisions");
  }
}

void product_t::reset_on_demand(server_t&) {}

void product_t::check_interrupted() const {
  // A null callback means the update can never be interrupted; otherwise a true answer aborts it
  // with rc_interrupted.
  if (impl_->interrupted && impl_->interrupted()) {
    utils::update_exception_t::raise(rc_interrupted, "update has been interrupted");
  }
}

std::string product_t::create_update_directory(const std::string& base, revnum_t number) const {
  // The directory is made exclusively, for the update alone (0700): a name another update took
  // meanwhile is passed over. The revision it comes to hold leaves it by a rename.
  const std::string path = base + "/.update-" + number.as_string(revnum_t::fmt_full);
  runtime::file::create_path(base, 0755);
  // The bare name is tried first, then the suffixes .0 to .127, 129 names in all. Any error other
  // than EEXIST fails at once, and when every name is taken a read_io_error exception is raised.
  for (int n = -1; n < 128; ++n) {
    const std::string candidate = n < 0 ? path : path + "." + std::to_string(n);
    if (::mkdir(candidate.c_str(), 0700) == 0) return runtime::file_t(runtime::lstr_t(candidate)).full_path();
    if (errno != EEXIST) {
      exceptions_namespace::io_error_exception::raise("unable to create temporary update directory \"%s\"",
                                                      candidate.c_str());
    }
  }
  exceptions_namespace::read_io_error_exception::raise("unable to create unique path \"%s\"", path.c_str());
}

void product_t::notify_changes(const sh_update_cb_t& cb, const change_set_t& changes) const {
  // Deletions are reported first, then additions, then patched files; without a callback nothing
  // is reported.
  if (!cb) return;
  for (const sh_entry_t& entry : changes.to_delete) cb->file_deleted(entry->name());
  for (const sh_entry_t& entry : changes.to_add) cb->file_added(entry->name());
  for (const sh_entry_t& entry : changes.to_replace) cb->file_patched(entry->name());
}

void product_t::log_download_completed(unsigned files, const char* procedure) const {
  // The files count is printed as unsigned long so it matches the %lu format.
  utils::log_line(runtime::logging::SS_REPOUPDATE, msgclass::DEBUG3,
                  "Product \"%s\" download completed, %lu file%s (%s update procedure)", impl_->description.c_str(),
                  static_cast<unsigned long>(files), files == 1 ? "" : "s", procedure);
}

}  // namespace server::repository
