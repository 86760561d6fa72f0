/*
 * Implements the repository object on top of its impl_t. The constructor creates the directory and
 * runs a forced first reload. Queries fetch the published metainfo_t through get_content() and
 * hold its spinlock only to look up or copy the product map. Update batches and reloads are
 * admitted through flags tested under impl_t::lock. deactivate() sets the shared maintenance flag,
 * waits on both idle events and then empties the product map. Cache clearing applies one time
 * limit to every product and to the repository cache.
 */
#include "server/repository/repository/repository.h"

#include <utility>

#include "network/requests/request_queue.h"
#include "runtime/fs/directory.h"
#include "runtime/sync/guards.h"
#include "runtime/time/timegap.h"
#include "server/repository/cache/lzma_twin.h"
#include "server/repository/host/server.h"
#include "server/repository/module/globals.h"
#include "repository/repository_impl.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;
using guard_t = runtime::syncers::xlock_guard<runtime::syncers::spinlock>;

// How long a content stays in memory after its last use when cached data is cleared.
constexpr std::int64_t k_keep_seconds = 90;
// How long unpacked LZMA twins stay.
constexpr unsigned k_twin_days = 3;

}  // namespace

metainfo_t::metainfo_t(std::string location, runtime::sh_string_t etc_dir, server::sh_file_cache_t file_cache,
                       is_interrupted interrupted)
    : location(std::move(location)), etc_dir(std::move(etc_dir)), file_cache(std::move(file_cache)),
      interrupted(std::move(interrupted)) {}

// Builds new product_t objects from the other's products, so changes made on the copy (an update
// batch) do not touch the products that readers of the published content hold. The lock is
// default-constructed, not copied.
metainfo_t::metainfo_t(const metainfo_t& other)
    : location(other.location), base(other.base), etc_dir(other.etc_dir), file_cache(other.file_cache),
      auth(other.auth), servers(other.servers), connopts(other.connopts), interrupted(other.interrupted),
      revs(other.revs) {
  // snapshot() takes the other content's lock only while it collects the pointers, so each
  // product_t copy runs without that lock held.
  for (const sh_product_t& product : other.snapshot()) {
    products.emplace(product->name(), std::make_shared<product_t>(*product));
  }
}

sh_product_t metainfo_t::find(const std::string& name) const {
  const guard_t guard(lock);
  const auto found = products.find(name);
  return found == products.end() ? nullptr : found->second;
}

std::vector<sh_product_t> metainfo_t::snapshot() const {
  std::vector<sh_product_t> out;
  const guard_t guard(lock);
  out.reserve(products.size());
  for (const auto& [name, product] : products) out.push_back(product);
  return out;
}

void metainfo_t::insert(const sh_product_t& product, bool replace) {
  sh_product_t replaced;  // goes after the lock is released
  const guard_t guard(lock);
  auto [position, inserted] = products.emplace(product->name(), product);
  // emplace leaves an existing entry in place. With `replace` the old pointer is exchanged into
  // `replaced`; without it the new product is dropped and the map is unchanged.
  if (!inserted && replace) replaced = std::exchange(position->second, product);
}

repository_t::impl_t::impl_t(server_t& server, const std::string& location, network::http::stat_t* stat,
                             const is_interrupted& interrupted)
    : cache(repo_cache), location(location), var_dir(server.var_dir()), etc_dir(server.etc_dir()),
      file_cache(server.file_cache()), host_service(server.host_service()), stat(stat),
      interrupted([maintenance = maintenance_flag, caller = interrupted] {
        return maintenance->load() || (caller && caller());
      }) {}

const char* repository_t::impl_t::start_update() {
  const guard_t guard(lock);
  // The test and the set happen in one lock hold, so two batches cannot both see `updating` clear.
  // A running reload also refuses a batch.
  if (updating) return "concurrent update in progress";
  if (reloading) return "reload in progress";
  updating = true;
  // Unsignalled while the batch runs, so deactivate() blocks on it until end_update() signals.
  update_idle.reset();
  return nullptr;
}

std::unique_ptr<network::http_t> repository_t::impl_t::take_client() {
  const guard_t guard(lock);
  // Moving out leaves idle_client_ null, so only one downloader holds the client at a time; later
  // callers get null until it is kept again.
  return std::move(idle_client_);
}

void repository_t::impl_t::keep_client(std::unique_ptr<network::http_t> client) {
  std::unique_ptr<network::http_t> replaced;  // goes after the lock is released
  const guard_t guard(lock);
  replaced = std::exchange(idle_client_, std::move(client));
}

void repository_t::impl_t::end_update() {
  {
    const guard_t guard(lock);
    updating = false;
  }
  // Signalled outside the lock. With automatic reset, each signal releases one waiter.
  update_idle.signal();
}

repository_t::repository_t(server_t& server, const std::string& location, network::http::stat_t* stat,
                           const is_interrupted& interrupted, bool lazy) {
  // The location directory is made first so the initial reload has a directory to read.
  runtime::directory_t::create(location.c_str(), false, false);
  impl_ = std::make_unique<impl_t>(server, location, stat, interrupted);
  // Forced, so a batch does not defer it; with cleanup and no product name, a whole new content is
  // read, and `lazy` skips the product directories.
  impl_->reload(true, std::string(), true, lazy);
}

repository_t::~repository_t() {
  try {
    // A null cache is skipped, and any exception from clearing is swallowed so the destructor does
    // not throw.
    if (impl_->cache) impl_->cache->clear_all();
  } catch (...) {
    // The cache is left as it is.
  }
}

// Not forced, so it is deferred while a batch runs; an empty product name reloads the whole
// content.
void repository_t::reload(server_t&, const std::string& product) { impl_->reload(false, product, false, false); }

void repository_t::revision_approved(server_t& server, const std::string& product, revnum_t revision) {
  const sh_product_t found = get_product(product);
  // An unknown product is ignored; otherwise the approval is recorded on the product before that
  // product alone is reloaded.
  if (!found) return;
  found->revision_approved(revision);
  reload(server, product);
}

void repository_t::deactivate() {
  impl_t& self = *impl_;
  {
    guard_t guard(self.lock);
    if (self.maintenance()) {
      // The guard is released before logging, so the spinlock is not held during the log call.
      guard.release();
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG1, "Repository is already deactivated for maintenance tasks");
      return;
    }
    // Setting the flag makes `interrupted` true for running work; the pending reload is dropped
    // and load_count is zeroed under the same lock hold.
    self.maintenance_flag->store(true);
    self.reload_pending = false;
    load_count.store(0);
  }
  // Waits until the running reload and batch, which see the flag through `interrupted`, have
  // finished. Each wait consumes the auto-reset signal, which is why both events are signalled
  // again at the end.
  self.reload_idle.wait();
  self.update_idle.wait();
  if (const std::shared_ptr<metainfo_t> content = self.get_content()) {
    std::map<std::string, sh_product_t> dropped;  // destroyed after the lock is released
    const guard_t guard(content->lock);
    // The content object stays published, but from here on readers find no products in it.
    dropped.swap(content->products);
  }
  // Restores both events to signalled so later waits and batches are not blocked.
  self.reload_idle.signal();
  self.update_idle.signal();
}

bool repository_t::deactivated() const {
  const guard_t guard(impl_->lock);
  return impl_->maintenance();
}

bool repository_t::in_maintenance() const {
  const guard_t guard(impl_->lock);
  // Reports a running batch or reload, not the maintenance flag; deactivated() answers that.
  return impl_->updating || impl_->reloading;
}

repository_t::repo_state_t repository_t::get_state() const {
  const guard_t guard(impl_->lock);
  // When both flags are set, the batch is reported.
  if (impl_->updating) return repo_updating;
  return impl_->reloading ? repo_reloading : repo_idle;
}

const std::string& repository_t::location() const { return impl_->location; }

sh_product_t repository_t::get_product(const std::string& name) const {
  const std::shared_ptr<metainfo_t> content = impl_->get_content();
  return content ? content->find(name) : nullptr;
}

void repository_t::get_all_products(strset_t& names) const {
  const std::shared_ptr<metainfo_t> content = impl_->get_content();
  if (!content) return;
  {
    const guard_t guard(content->lock);
    // Names are added to the caller's set rather than replacing it; the two fixed ids below are
    // added only when a content exists.
    for (const auto& entry : content->products) names.insert(entry.first);
  }
  names.insert(product::id::id_ksthashdb);
  names.insert(product::id::id_kstappcntl);
}

strset_t repository_t::get_repo_products() const {
  strset_t names;
  enum_products([&names](const sh_product_t& product) { names.insert(product->name()); });
  return names;
}

void repository_t::enum_products(const product_func& func) const {
  const std::shared_ptr<metainfo_t> content = impl_->get_content();
  if (!content) return;
  // Iterates a snapshot, so `func` runs without the content's lock held.
  for (const sh_product_t& product : content->snapshot()) func(product);
}

void repository_t::get_file(const std::string& product, const std::string& file, network::request_queue& queue,
                            bool by_basename, bool actual) const {
  const sh_product_t found = get_product(product);
  if (!found) return;
  // With an unknown product or no requests, nothing is assigned and the queue keeps what it had.
  if (const network::sh_request_queue requests = found->get_file(file, by_basename, actual)) {
    queue.assign(std::move(*requests));
  }
}

connopts_t repository_t::get_connopts() const {
  const std::shared_ptr<metainfo_t> content = impl_->get_content();
  return content ? content->connopts : connopts_t();
}

void repository_t::get_stat(internals::repo_cache::stat_t& out) {
  if (repo_cache) repo_cache->get_stat(out);
}

void repository_t::cache_all_files() {
  enum_products([](const sh_product_t& product) { product->cache_all_files(); });
}

void repository_t::cache_calc(const cache_calc_func& func, bool cached_only) {
  enum_products([&](const sh_product_t& product) {
    // The counters start at zero for each product, are filled by cache_calc, and are then reported
    // under the product's name.
    unsigned files = 0, bytes = 0, memory = 0;
    product->cache_calc(files, bytes, memory, cached_only);
    func(product->name(), files, bytes, memory);
  });
}

void repository_t::cache_enum(const cache_enum_func& func) { impl_->cache->cache_enum(func); }

void repository_t::keep_cached_data() { impl_->cache->keep_cached_data(); }

void repository_t::clear_cached_data(bool all) {
  // With `all`, the limit is the cache's k_forever tick value. Otherwise it is 90 seconds before
  // now: at 12:00:00 the limit is 11:58:30.
  const runtime::timestamp_t limit =
      all ? runtime::timestamp_t::from_ticks(static_cast<std::int64_t>(internals::repo_cache_t::k_forever))
          : runtime::timestamp_t::now() - runtime::timegap_t(k_keep_seconds, 0);
  // The twins are cleared by age in days, independently of `all`; products are cleared before the
  // repository cache.
  twin_cache.clear(k_twin_days);
  enum_products([limit](const sh_product_t& product) { product->clear_cached_data(limit); });
  impl_->cache->clear_cached_data(limit);
}

void repository_t::import(server_t&, const std::string&, int, int, const std::string&, const std::string&,
                          import_result_t&) {}

void repository_t::approve_frozen_if_needed(server_t&) {}

int repository_t::regenerate_appctl_dbs() { return 1; }

}  // namespace server::repository
