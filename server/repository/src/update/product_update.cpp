// The product update driver: whether anything is to be done, the update network's "current"
// file and state listing fetched and checked, the update chosen, and every failure turned into
// a result code.
#include <string>

#include "internet/http/client.h"
#include "product/product_impl.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/module/globals.h"
#include "server/repository/state/compare.h"
#include "server/repository/state/state_listing.h"
#include "server/repository/update/downloader.h"
#include "server/repository/update/remote_layout.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
using runtime::logging::SS_REPOUPDATE;
using utils::log_line;
using utils::update_exception_t;
namespace msgclass = runtime::logging::msgclass;

// The server of the attempt as messages name it: the base path stands in for the file
// protocol, which has none.
const std::string& server_name(const utils::downloader_t& downloader) {
  return downloader.server().empty() ? downloader.base_path() : downloader.server();
}

// The code of the entries debug switch when DEBUG of "Repository" is logged, else 0.
unsigned entries_debug_code() {
  // The nonzero value is the logging code that is_logged returns, and the dump calls below take it
  // as their output code; 0 turns the dumps off.
  return debug::ENTRIES ? runtime::logging::is_logged(SS_REPOSITORY, msgclass::DEBUG) : 0;
}

}  // namespace

void product_t::impl_t::remove_update_leftovers() const {
  // No other update of the product runs meanwhile (one batch at a time per repository, one
  // program at a time per repository directory), so an update directory that is there belongs
  // to an update that was killed.
  const runtime::directory_t listing(location);
  for (const runtime::file_t* entry : listing.files) {
    // The prefix is matched without regard to case; every other entry of the product directory is
    // left alone.
    if (!runtime::lstr_t(entry->get_name()).starts_ic(runtime::lstr_t(".update-"))) continue;
    log_line(SS_REPOSITORY, msgclass::DEBUG3, "Update cache \"%s\" will be removed", entry->get_name().c_str());
    runtime::file::remove(*entry, true);
  }
}

// Checks whether an update is needed and chooses between differential and full. Failures leave as
// update_exception_t, and product_t::update turns them into result codes. The order is: refusals,
// removal of leftovers, the signed "current" file, the state listing, then a differential update,
// and failing that a full one.
int product_t::impl_t::run_update(const sh_update_cb_t& cb, utils::downloader_t& downloader) {
  update_req_t& req = downloader.request();
  // An on-demand product returns before req.record is reset, so the record of an earlier attempt
  // stays as it was.
  if (on_demand) {
    log_line(SS_REPOUPDATE, msgclass::TRACE2, "On-demand product \"%s\" will not updated now", name.c_str());
    return rc_disabled;
  }
  // Each attempt starts a fresh record: from is the actual revision, or a default revnum_t when
  // there is none, and to equals from until the server's current revision is known.
  req.record = update_record_t();
  req.record.time = runtime::timestamp_t::now();
  req.record.product = req.product;
  req.record.from = actual_ ? actual_->revnum() : revnum_t();
  req.record.to = req.record.from;
  const std::string& from_server = server_name(downloader);
  log_line(SS_REPOUPDATE, msgclass::TRACE2, "Updating \"%s\" from \"%s\"", name.c_str(), from_server.c_str());

  if (sync_off) update_exception_t::raise(rc_disabled, "Update is disabled for '%s' product", name.c_str());
  // interrupted is a callable that may be empty, so it is tested before it is called.
  if (interrupted && interrupted()) {
    update_exception_t::raise(rc_concurrent, "Unable to update repository right now because of reload required");
  }
  if (actual_ && actual_->is_frozen()) {
    // The record's from names the revision that was in place before the freeze, taken from
    // pre_frozen, which a freezing commit sets. When pre_frozen is empty, the current revision is
    // used.
    req.record.from = !pre_frozen.empty() ? revnum_t(runtime::lstr_t(pre_frozen), 0)
                      : current_          ? current_->revnum()
                                          : revnum_t();
    update_exception_t::raise(rc_frozen, "Product '%s' revision %s is frozen", name.c_str(),
                              utils::revision_name(actual_->revnum()).c_str());
  }

  // This runs only after every early refusal, so a refused attempt touches no directories.
  remove_update_leftovers();

  std::string current_text;
  std::string answered;
  try {
    downloader.download_listing(cb, utils::k_current_file, current_text, false, answered);
  } catch (const update_exception_t::shell& e) {
    // Not on this server.
    if (downloader.http().result.code != 404) throw;
    update_exception_t::raise_because(e, req.selected || req.listed ? rc_not_on_upn : rc_not_on_upn_info, "%s",
                                      e.what());
  }
  revnum_t h;
  try {
    // The signature is checked against the request's keys before the trimmed text is parsed as a
    // revision. A parse failure or a number-format failure both become rc_invalid_product.
    utils::verify_sign(current_text, req.keys);
    h = revnum_t(runtime::lstr_t(current_text).trim(), 0);
  } catch (const exceptions_namespace::parse_exception::shell& e) {
    update_exception_t::raise_because(e, rc_invalid_product, "invalid '%s' product 'current' file because of %s",
                                      name.c_str(), e.what());
  } catch (const exceptions_namespace::number_format_exception::shell& e) {
    update_exception_t::raise_because(e, rc_invalid_product, "invalid '%s' product 'current' file because of %s",
                                      name.c_str(), e.what());
  }

  // A server that is behind the actual revision changes nothing locally. Equal revisions go on to
  // the listing check.
  if (actual_ && actual_->revnum() > h) {
    log_line(SS_REPOUPDATE, msgclass::WARNING,
             "UPN server \"%s\" contains earlier revision %s of product \"%s\", there is \"%s\" (server '%s')",
             from_server.c_str(), utils::revision_name(h).c_str(), description.c_str(),
             utils::revision_name(actual_->revnum()).c_str(), answered.c_str());
    return rc_up_to_date;
  }
  log_line(SS_REPOUPDATE, msgclass::DEBUG3,
           "Product \"%s\" actual revision is \"%s\", UPN server \"%s\" current is \"%s\" (server '%s')", name.c_str(),
           actual_ ? utils::revision_name(actual_->revnum()).c_str() : "none", from_server.c_str(),
           utils::revision_name(h).c_str(), answered.c_str());
  req.record.to = h;

  // The body that unpacked to the listing the actual revision was checked against is not
  // unpacked again: it says nothing new.
  static const std::string none;
  // The static empty string keeps the reference valid when there is no matching actual revision.
  const std::string& known = actual_ && actual_->revnum() == h ? actual_->packed_listing() : none;
  const bool unpacked = downloader.download_packed_listing(cb, utils::state_path(h), req.state_listing, known,
                                                           req.state_packed, req.state_server);
  owner->check_interrupted();
  // The very listing, byte for byte, that the actual revision was checked against when it was
  // loaded: its signature and its entries were found right then, and it says nothing new.
  if (!unpacked || (actual_ && actual_->revnum() == h && actual_->checked_against(req.state_listing))) {
    log_line(SS_REPOUPDATE, msgclass::DEBUG3, "Product \"%s\" revision %s is consistent (server '%s')",
             description.c_str(), utils::revision_name(h).c_str(), answered.c_str());
    return rc_up_to_date;
  }
  revnum_t listed;
  try {
    // Any parse failure of the state listing becomes rc_invalid_product. The revision inside the
    // listing must then equal the one from "current", or the listing is treated as corrupt.
    utils::upn_state_2_entries(req.state_listing, listed, req.remote_entries, req.keys, false);
  } catch (const std::exception& e) {
    update_exception_t::raise(rc_invalid_product, "unable to parse http state file (server '%s') because of %s",
                              req.state_server.c_str(), exceptions::impl::what(e).c_str());
  }
  if (listed != h) {
    update_exception_t::raise(rc_invalid_product,
                              "corrupt http state file, revision numbers is different (server '%s')",
                              req.state_server.c_str());
  }

  // With no actual revision the local set is empty, so the comparison sees every remote entry as
  // new.
  const entry_set_t& local = actual_ ? actual_->get_entries() : empty_entry_set;
  if (const unsigned code = entries_debug_code()) {
    utils::dump_entry_set(req.remote_entries,
                          runtime::d_format("%s/%s UPN state", name.c_str(), utils::revision_name(h).c_str()).c_str(),
                          code);
    if (actual_) {
      utils::dump_entry_set(local, runtime::d_format("%s/%s actual state", name.c_str(), actual_->revnum().text.c_str()).c_str(),
                            code);
    }
  }

  // A differential update is tried only when there is an actual revision older than h. If it
  // throws, the failure is logged at TRACE and the code falls through to the full comparison.
  if (actual_ && actual_->revnum() < h) {
    log_line(SS_REPOSITORY, msgclass::DEBUG3, "Try differential update of product \"%s\"", name.c_str());
    try {
      const int status = update_diff(cb, downloader, h);
      log_line(SS_REPOUPDATE, msgclass::TRACE,
               "Differential update of product \"%s\" completed (status %d, server '%s')", name.c_str(), status,
               answered.c_str());
      return status;
    } catch (const std::exception& e) {
      log_line(SS_REPOUPDATE, msgclass::TRACE,
               "Unable to complete differential update product \"%s\" from \"%s\" (server '%s') because of %s",
               req.product.c_str(), from_server.c_str(), answered.c_str(), exceptions::impl::what(e).c_str());
    }
  }

  // The comparison is filtered by the product's sync_always, sync_only and sync_ignore settings.
  req.record.changes =
      utils::compare_entries(local, req.remote_entries, sync_always.get(), sync_only.get(), sync_ignore.get());
  if (const unsigned code = entries_debug_code()) {
    utils::dump_change_set(req.record.changes, ("Update: " + name + "/" + utils::revision_name(h)).c_str(), code);
  }
  // When the revision is unchanged but the local entries differ from the listing, the same
  // revision is rebuilt by a full update.
  if (actual_ && actual_->revnum() == h) {
    if (req.record.changes.empty()) {
      log_line(SS_REPOUPDATE, msgclass::DEBUG3, "Product \"%s\" revision %s is consistent (server '%s')",
               description.c_str(), utils::revision_name(h).c_str(), answered.c_str());
      return rc_up_to_date;
    }
    log_line(SS_REPOUPDATE, msgclass::DEBUG3, "Updating product \"%s\" revision %s (server '%s')", description.c_str(),
             utils::revision_name(h).c_str(), answered.c_str());
  } else {
    log_line(SS_REPOUPDATE, msgclass::DEBUG3, "Updating product \"%s\" from \"%s\" to \"%s\" revision (server '%s')",
             description.c_str(), actual_ ? utils::revision_name(actual_->revnum()).c_str() : "",
             utils::revision_name(h).c_str(), answered.c_str());
  }
  return update_full(cb, downloader, h);
}

int product_t::update(const sh_update_cb_t& cb, utils::downloader_t& downloader) {
  update_req_t& req = downloader.request();
  std::string message;
  int code = rc_error;
  // Records the code and the message of a failure. The call stack is printed only when TRACE of
  // "Repository" is logged.
  const auto failed = [&](int with, const std::exception& e) {
    code = with;
    message = exceptions::impl::what(e);
    if (const unsigned trace = runtime::logging::is_logged(SS_REPOSITORY, msgclass::TRACE)) {
      const std::string text = std::string("Update completed with error \"") + utils::update_message(code) +
                               "\" (code=" + std::to_string(code) + ") because of " + message;
      exceptions::pretty_print(nullptr, 0, 0, trace, "%s", text.c_str(), &e);
    }
  };
  try {
    code = impl_->run_update(cb, downloader);
    // A returned rc_frozen means a revision was committed but held back. The record's time is
    // moved ahead by delay_time, or by 3650 * 24 = 87600 when delay_time is 0xFFFFFFFF, and the
    // attempt is reported as rc_updated.
    if (code == rc_frozen) {
      // A new revision in place, held back until its delay has passed.
      const std::int64_t hours = impl_->delay_time == 0xFFFFFFFFu ? 3650 * 24 : impl_->delay_time;
      req.record.time = runtime::timestamp_t::now() + runtime::timegap_t(hours, 2);
      code = rc_updated;
    }
  } catch (const update_exception_t::shell& e) {
    // Catch order matters: update exceptions keep their own code, I/O errors become rc_io_error,
    // and any other std::exception becomes rc_error.
    failed(e.rc(), e);
  } catch (const exceptions_namespace::io_error_exception::shell& e) {
    failed(rc_io_error, e);
  } catch (const std::exception& e) {
    failed(rc_error, e);
  }
  // Only the failure handler sets message. Texts from successive attempts are joined into
  // req.message with "; ", so two failed servers leave two texts.
  if (!message.empty()) {
    const std::string text = runtime::d_format("Unable to update product \"%s\" from \"%s\" because of %s",
                                               impl_->name.c_str(), server_name(downloader).c_str(), message.c_str());
    if (!req.message.empty()) req.message += "; ";
    req.message += text;
    // Codes below rc_error are logged at TRACE, all others at ERROR.
    log_line(SS_REPOSITORY, code < rc_error ? msgclass::TRACE : msgclass::ERROR, "%s", text.c_str());
  }
  return code;
}

}  // namespace server::repository
