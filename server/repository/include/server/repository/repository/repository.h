// The repository: the one object through which a host works on a repository directory (the
// settings files at its top, the meta information product and the product directories).
//
// What was loaded from the directory is one content, shared and replaced as a whole: readers
// take the current content and keep a consistent view of it for as long as they hold it, while
// a reload or an update batch builds another one and publishes it in one step. A reload and an
// update batch never run at once (a reload asked for during a batch waits for a later one,
// unless forced), and deactivation for maintenance waits for both to end.
//
// A reload reads only what changed on disk: a revision that a product of the current content
// opened and whose directory is unchanged is taken over, not read and checked again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/repository/cache/content_cache.h"
#include "server/repository/product/product.h"
#include "server/repository/revision/revnum.h"
#include "server/repository/settings/connopts.h"

class server_t;

namespace network {
class request_queue;
namespace http {
struct stat_t;
}  // namespace http
}  // namespace network

namespace server::repository {

// Product names in byte order, each once.
using strset_t = std::set<std::string>;
// Product names in the caller's order.
using strings_t = std::vector<std::string>;
using product_func = std::function<void(const sh_product_t& product)>;
using cache_calc_func =
    std::function<void(const std::string& product, unsigned files, unsigned bytes, unsigned memory)>;
// What a central server's import reports; nothing imports here.
struct import_result_t;

class repository_t {
 public:
  enum repo_state_t { repo_idle = 0, repo_updating = 1, repo_reloading = 2 };

  // Opens the repository at `location` (made when missing; its parent must exist) and loads it.
  // With `lazy` only the settings files are read, no product directory. Throws
  // dir_create_exception when the directory cannot be made; failures of the load are logged
  // and leave a partial or empty content. `stat` (may be null) counts the transfers of the
  // updates; `interrupted` (may be empty) stops long operations.
  repository_t(server_t& server, const std::string& location, network::http::stat_t* stat,
               const is_interrupted& interrupted, bool lazy);
  // Drops everything the process-wide content cache holds.
  ~repository_t();
  repository_t(const repository_t&) = delete;
  repository_t& operator=(const repository_t&) = delete;

  // Reads the whole repository again (an empty name) or one product into the current content.
  // Runs at once unless a reload already runs (nothing happens) or an update batch runs (the
  // reload is noted for the batch's end and nothing happens now). Clears maintenance. Never
  // throws for the content: failures are logged.
  void reload(server_t& server, const std::string& product);
  // The product's frozen revision is approved, then the product is read again.
  void revision_approved(server_t& server, const std::string& product, revnum_t revision);

  // Maintenance: every later interruption check answers true, every product attempt of a batch
  // is refused, and the content's products are dropped once the running reload and batch have
  // ended (waited for). The next reload ends it.
  void deactivate();
  bool deactivated() const;
  // A batch or a reload runs.
  bool in_maintenance() const;
  repo_state_t get_state() const;
  const std::string& location() const;

  // Queries of the current content; empty answers without content.
  // The product of exactly that name.
  sh_product_t get_product(const std::string& name) const;
  // The content's products and the two that are always known ("15-ksthashdb",
  // "15-kstappcntrl").
  void get_all_products(strset_t& names) const;
  strset_t get_repo_products() const;
  // Calls `func` for each product in name order, on a copy of the product set taken under the
  // content's lock (the call holds no lock).
  void enum_products(const product_func& func) const;
  // The content of a file of the product's actual (`actual`) or current revision, named by its
  // path or its last component (`by_basename`); `queue` is left as it is when the product is
  // unknown. BUG_exception when the product has no such file.
  void get_file(const std::string& product, const std::string& file, network::request_queue& queue, bool by_basename,
                bool actual) const;
  // The content's connection options; the defaults without content.
  connopts_t get_connopts() const;

  // Adds the names the update network lists in its signed product list, from the first server
  // that gives a good one; nothing without content. Throws repository_exception "no servers to
  // update", utils::update_exception_t 108 (interrupted) or 107 (every server's list refused:
  // a bad signature or a name that cannot be a product), and http_exception holding every
  // server's failure when some server could not be asked.
  void get_upn_products(const sh_update_cb_t& callback, server_t& server, strset_t& names);

  // One update batch: the products the request names (several separated by ';'), or with an
  // empty name every product the update network lists and every product the repository knows,
  // updated one after another, each from the servers in turn. Each product is reported through
  // the callback (begin and end) and, with its result code, through `updated`, whose false
  // cancels the rest. The content with the updated products is published once the batch ran to
  // its end. A batch that cannot run (another batch or a reload runs: 101; no update key: 111;
  // no content: 100; no product list and no known product: 105; a refused product list: 107)
  // reaches only `updated`, with an empty product name. An interruption leaves as an
  // update_exception_t 108.
  void update_all(const sh_update_cb_t& cb, const update_req_t& request, const updated_func& updated);

  // The content cache and the revisions' cached data.
  static void get_stat(internals::repo_cache::stat_t& out);
  void cache_all_files();
  void cache_calc(const cache_calc_func& func, bool cached_only);
  void cache_enum(const cache_enum_func& func);
  void keep_cached_data();
  // Drops the contents not used within the last 90 seconds (`all`: every one no request is
  // sending) and the unpacked LZMA twins older than 3 days.
  void clear_cached_data(bool all);

  // What a backup takes besides the settings files at the top and the products' own dot-files.
  enum backup_area_t {
    backup_all = 0,       // every revision directory
    backup_current = 1,   // the current and stable revisions (a product without either: its last one)
    backup_settings = 2,  // no revision, nor the products' ".cache" and state listings
  };
  // Packs the products named (all when none is) into "<directory>/<UTC time, 17 digits>.zip",
  // then, unless `keep` is 0, removes the oldest files of that name form until `keep` are left.
  // The zip is written under another name and renamed once complete. Never throws: false, with
  // the reason logged, when no backup was written or an old one could not be removed.
  bool backup(const std::string& directory, unsigned keep, const strings_t& products, backup_area_t area);

  // Operations of a central server that have nothing to do here.
  void import(server_t& server, const std::string& product, int kind, int flags, const std::string& source,
              const std::string& target, import_result_t& result);
  void approve_frozen_if_needed(server_t& server);
  int regenerate_appctl_dbs();

  class impl_t;
  // The state itself, for the update code.
  impl_t& impl() const noexcept { return *impl_; }

 private:
  // One product, the request's `product` as it stands (not split), updated as a batch of its
  // own: the maintenance gate and the attempts on the servers in turn, then the content
  // published; its result code, also left in the request's `rc`. It calls no product callback
  // and runs whatever other batch or reload runs. A batch that cannot run reports as update_all
  // does, without `updated`: 111 without an update key, 100 without content.
  int update(const sh_update_cb_t& cb, update_req_t& request);
  // The tests reach the single-product update through it.
  friend struct single_update_access;

  std::unique_ptr<impl_t> impl_;
};

}  // namespace server::repository
