// The update batch: one request turned into the update of its products, one after another and
// each from the servers in turn, on a copy of the repository's content that is published as a
// whole when the batch has run to its end; and the batch of one product alone.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "repository/repository_impl.h"
#include "runtime/exceptions/callstack.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file_ops.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/module/globals.h"
#include "server/repository/update/downloader.h"
#include "server/repository/utils/classification.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOUPDATE;
using utils::log_line;
using utils::update_exception_t;
namespace msgclass = runtime::logging::msgclass;
using guard_t = runtime::syncers::xlock_guard<runtime::syncers::spinlock>;

// The failure of a whole batch: logged, and told to `updated` with an empty product name.
int report_failure(const update_req_t& request, const updated_func& updated, int code, const std::string& text) {
  // The caller's request is copied, so it stays unchanged. An empty product name tells `updated`
  // that the failure concerns the whole batch.
  log_line(SS_REPOUPDATE, msgclass::CRIT, "Unable to update repository because of %s", text.c_str());
  update_req_t copy(request);
  copy.product.clear();
  copy.rc = code;
  copy.message = text;
  if (updated) updated(copy);
  return code;
}

// "Unable to ..." joined with the reason of a failure, logged with its call stack.
std::string failure_text(const char* what, const std::exception* e) {
  std::string text = what;
  // With no exception, the general error text stands as the reason, and a call stack captured here
  // plus the loaded modules are printed instead.
  exceptions::exception_push_because_and_reason(text, e != nullptr ? exceptions::impl::what(*e).c_str()
                                                                   : exceptions::EX_general_error);
  if (const unsigned code = runtime::logging::is_logged(SS_REPOUPDATE, msgclass::ERROR)) {
    if (e != nullptr) {
      exceptions::pretty_print(nullptr, 0, 0, code, "%s", text.c_str(), e);
    } else {
      const exceptions::callstack_t::uptr stack = exceptions::callstack_t::create(0);
      exceptions::pretty_print(stack.get(), 0, 0, code, "%s", text.c_str(), nullptr);
      exceptions::print_loaded_modules(0, code);
    }
  }
  return text;
}

// One running batch: the content it works on, what it updated, and its end.
class batch_t {
 public:
  // The batch works on its own copy of the metadata. Products it changes are not seen by others
  // until the destructor publishes the copy through set_content.
  batch_t(repository_t::impl_t& repo, const metainfo_t& content, update_req_t& request)
      : repo_(repo), content_(std::make_shared<metainfo_t>(content)), request_(request) {
    log_line(SS_REPOUPDATE, msgclass::DEBUG3, "Batch update started");
  }
  batch_t(const batch_t&) = delete;
  batch_t& operator=(const batch_t&) = delete;
  // Publishes the content when the batch ran to its end.
  ~batch_t();

  metainfo_t& content() { return *content_; }
  void succeeded() { success_ = true; }
  // The attempts on one product, with re-updates as asked for; its result code.
  int attempts(const sh_update_cb_t& cb, utils::downloader_t& downloader);

 private:
  // The product updated from the servers in turn.
  int rotate(const sh_update_cb_t& cb, utils::downloader_t& downloader);

  repository_t::impl_t& repo_;
  std::shared_ptr<metainfo_t> content_;
  update_req_t& request_;
  // Names of products that ended updated or frozen; a name can appear once per re-update.
  std::vector<std::string> updated_;
  // One pair per call of attempts that got past the maintenance check.
  std::vector<std::pair<std::string, int>> results_;
  bool success_ = false;
};

batch_t::~batch_t() {
  log_line(SS_REPOUPDATE, msgclass::DEBUG3, "Batch update finished %ssuccesfully", success_ ? "" : "un");
  // Without succeeded() nothing is published, and the repository keeps its old content.
  if (!success_) return;
  try {
    bool pending = false;
    {
      const guard_t guard(repo_.lock);
      repo_.current.clear();
      pending = repo_.reload_pending;
    }
    // When a repository reload became pending meanwhile, the per-product reloads are skipped, but
    // the content is still published.
    if (!pending) {
      for (const std::string& name : updated_) content_->reload_product(name, request_.revs);
    }
    repo_.set_content(std::move(content_));
    if (const unsigned code = runtime::logging::is_logged(SS_REPOUPDATE, msgclass::DEBUG3)) {
      std::string names;
      for (const std::string& name : updated_) names += (names.empty() ? "" : ", ") + name;
      runtime::logging::log(code, "Batch update finalyzed for %lu product%s (%s)",
                            static_cast<unsigned long>(updated_.size()), updated_.size() == 1 ? "" : "s",
                            names.c_str());
      runtime::logging::log(code, "Batch update result codes list (%lu product%s)",
                            static_cast<unsigned long>(results_.size()), results_.size() == 1 ? "" : "s");
      for (const auto& [name, rc] : results_) runtime::logging::log(code, "  \"%s\" -> %d", name.c_str(), rc);
    }
  } catch (const std::exception& e) {
    // Failures are only logged, because the destructor must not throw.
    exceptions::impl::log(0, SS_REPOUPDATE, "Unable to finalyze batch update process because of %s", &e);
  } catch (...) {
    exceptions::impl::log(0, SS_REPOUPDATE, "Unable to finalyze batch update process because of %s", nullptr);
  }
}

int batch_t::attempts(const sh_update_cb_t& cb, utils::downloader_t& downloader) {
  update_req_t& req = downloader.request();
  {
    guard_t guard(repo_.lock);
    // A refusal for maintenance returns rc_concurrent without an entry in results_.
    if (repo_.maintenance()) {
      guard.release();
      log_line(SS_REPOUPDATE, msgclass::TRACE,
               "Repository is temporarily unavailable because of maintenance task is in progress");
      return rc_concurrent;
    }
    repo_.current = req.product;
  }
  req.reupdate = false;
  int rc = rc_error;
  // rotate runs at most reupdate_retry_num times, and at least once. With 3: run, re-update
  // requested, left 2, run, left 1, run, then the loop stops because left <= 1.
  for (unsigned left = tunables::reupdate_retry_num;;) {
    if (req.reupdate) {
      log_line(SS_REPOUPDATE, msgclass::TRACE, "Re-update for product \"%s\" requested, %u attempt%s left",
               req.product.c_str(), left, left == 1 ? "" : "s");
      // Before each re-update, the product is reloaded into the batch content with the content's
      // revision settings.
      content_->reload_product(req.product, content_->revs);
      req.reupdate = false;
    }
    rc = rotate(cb, downloader);
    req.rc = rc;
    if (rc == rc_updated || rc == rc_frozen) updated_.push_back(req.product);
    if (!req.reupdate || left <= 1) break;
    --left;
  }
  results_.emplace_back(req.product, rc);
  return rc;
}

int batch_t::rotate(const sh_update_cb_t& cb, utils::downloader_t& downloader) {
  update_req_t& req = downloader.request();
  const std::string& name = req.product;
  // The candidate is a copy of the product, so the batch content keeps the old product until a
  // successful update inserts the candidate.
  const sh_product_t before = content_->find(name);
  sh_product_t candidate;
  try {
    if (before) {
      candidate = std::make_shared<product_t>(*before);
    } else {
      // The name becomes a directory: only a product word may.
      if (!utils::is_product_word(runtime::lstr_t(name))) {
        exceptions_namespace::repository_exception::raise("product name \"%s\" is not allowed", name.c_str());
      }
      const std::string location = content_->location + "/" + name;
      if (!runtime::file::exists(location.c_str())) runtime::directory_t::create(location.c_str(), false, false);
      candidate = std::make_shared<product_t>(name, location, content_->etc_dir, content_->file_cache, true,
                                              downloader.interrupted(), req.revs);
    }
  } catch (const std::exception& e) {
    failure_text(("Unable to create product repository \"" + name + "\"").c_str(), &e);
    return rc_error;
  } catch (...) {
    failure_text(("Unable to create product repository \"" + name + "\"").c_str(), nullptr);
    return rc_error;
  }

  // The file protocol needs no server list: it gets one attempt with an empty server, and messages
  // then name the base path.
  const bool local = content_->connopts.proto == network::net_proto::file;
  if (content_->servers.empty() && !local) {
    log_line(SS_REPOUPDATE, msgclass::ERROR, "Unable to update product \"%s\" because of no servers to sync with",
             name.c_str());
    return rc_no_servers;
  }
  int rc = rc_communication;
  utils::set_req_connopts(req, content_->connopts);
  const auto check_interrupted = [&] {
    // The interruption raises an update exception that leaves rotate uncaught; it is not turned
    // into a code here.
    if (downloader.interrupted() && downloader.interrupted()()) {
      update_exception_t::raise(rc_interrupted, "update has been interrupted");
    }
  };
  if (local) {
    check_interrupted();
    downloader.set_server(std::string());
    rc = candidate->update(cb, downloader);
  } else {
    for (const std::string& server : content_->servers) {
      check_interrupted();
      downloader.set_server(server);
      rc = candidate->update(cb, downloader);
      // Success, rc_concurrent, rc_frozen or rc_interrupted stop the rotation. Any other code
      // clears the record and the next server is tried.
      if (is_success_rc(rc) || rc == rc_concurrent || rc == rc_frozen || rc == rc_interrupted) break;
      req.record = update_record_t();
    }
  }
  // Only rc_updated makes the candidate visible and inserts it into the batch content.
  if (rc == rc_updated) {
    candidate->show();
    content_->insert(candidate, true);
  }
  return rc;
}

}  // namespace

void repository_t::update_all(const sh_update_cb_t& cb, const update_req_t& request, const updated_func& updated) {
  impl_t& repo = *impl_;
  // A refused start is reported as rc_concurrent. From here on end_t calls end_update on every
  // return.
  if (const char* refused = repo.start_update()) {
    report_failure(request, updated, rc_concurrent, refused);
    return;
  }
  struct end_t {
    impl_t& repo;
    ~end_t() { repo.end_update(); }
  } end{repo};

  if (request.keys.empty()) {
    report_failure(request, updated, rc_no_update_key, utils::update_message(rc_no_update_key));
    return;
  }
  // The pending-reload flag is cleared only outside maintenance, under the repository lock.
  if (!repo.maintenance()) {
    const guard_t guard(repo.lock);
    repo.reload_pending = false;
  }
  const std::shared_ptr<metainfo_t> current = repo.get_content();
  if (!current) {
    report_failure(request, updated, rc_error, "no meta information is available at this time");
    return;
  }

  update_req_t req(request);
  repository_downloader_t downloader(repo, req,
                                     {std::string(), current->base ? *current->base : std::string(), current->auth},
                                     current->interrupted);
  batch_t batch(repo, *current, req);

  strset_t products;
  strset_t listed;
  if (!request.product.empty()) {
    // Explicit names are split on ';' and empty words are skipped, so "a;;b" yields "a" and "b".
    for (runtime::lstr_t names(request.product); names.length != 0;) {
      const runtime::lstr_t word = names.word(';', false);
      if (word.length != 0) products.insert(word.to_string());
    }
  } else {
    {
      const guard_t guard(repo.lock);
      repo.current = "product list";
    }
    std::string error;
    try {
      if (cb) cb->get_upn_products();
      // The network's list is kept in listed, then the known products are added to the set.
      current->get_upn_products(cb, downloader, products);
      listed = products;
      get_all_products(products);
    } catch (const update_exception_t::shell& e) {
      // Fatal codes and rc_invalid_product end the batch. Other failures fall back on the known
      // products, and rc_communication is reported only when none are known.
      if (utils::is_fatal_rc(e.rc()) || e.rc() == rc_invalid_product) {
        report_failure(request, updated, e.rc(), e.what());
        return;
      }
      error = e.what();
    } catch (const std::exception& e) {
      error = failure_text("Unable to get product list", &e);
    } catch (...) {
      error = failure_text("Unable to get product list", nullptr);
    }
    if (!error.empty()) {
      get_all_products(products);
      if (products.empty()) {
        report_failure(request, updated, rc_communication, error);
        return;
      }
      log_line(SS_REPOUPDATE, msgclass::INFO, "Product list is not available on UPN, using currently known one");
    }
  }
  if (cb) cb->product_count += static_cast<std::uint32_t>(products.size() + 1);

  for (const std::string& name : products) {
    const sh_product_t known = get_product(name);
    const std::string description = known ? known->description() : name;
    if (cb) cb->product_begin(name, description);
    // Reports req.rc at scope exit, even if attempts throws.
    struct product_end_t {
      const sh_update_cb_t& cb;
      const std::string& name;
      const std::string& description;
      const update_req_t& req;
      ~product_end_t() {
        if (cb) cb->product_end(name, description, req.rc);
      }
    } product_end{cb, name, description, req};
    if (!known) {
      log_line(SS_REPOUPDATE, msgclass::WARNING, "Updating product \"%s\" not found in the repository", name.c_str());
    }
    req.product = name;
    // Without a network list, every product counts as listed; run_update uses this to choose its
    // "not on server" code.
    req.listed = listed.empty() || listed.count(name) != 0;
    req.rc = batch.attempts(cb, downloader);
    // A false answer from `updated`, or an interruption, ends the loop; the batch is still marked
    // as succeeded and published.
    if ((updated && !updated(req)) || req.rc == rc_interrupted) {
      log_line(SS_REPOUPDATE, msgclass::INFO, "All products update was canceled");
      break;
    }
    if (!known) log_line(SS_REPOUPDATE, msgclass::WARNING, "Reload product \"%s\" after update", name.c_str());
  }
  // An exception that escapes the loop skips this call, so nothing is published.
  batch.succeeded();
}

// Updates one product on its own: unlike update_all there is no start_update or end_update here,
// and the request itself receives the result.
int repository_t::update(const sh_update_cb_t& cb, update_req_t& request) {
  impl_t& repo = *impl_;
  if (request.keys.empty()) {
    return report_failure(request, nullptr, rc_no_update_key, utils::update_message(rc_no_update_key));
  }
  const std::shared_ptr<metainfo_t> current = repo.get_content();
  if (!current) return report_failure(request, nullptr, rc_error, "no meta information is available at this time");

  repository_downloader_t downloader(repo, request,
                                     {std::string(), current->base ? *current->base : std::string(), current->auth},
                                     current->interrupted);
  batch_t batch(repo, *current, request);
  request.rc = batch.attempts(cb, downloader);
  batch.succeeded();
  return request.rc;
}

}  // namespace server::repository
