// The state of a repository (repository.cpp: the object, its queries, deactivation and cache
// control; loading.cpp: loading and reloading). The update code works on it directly.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internet/http/client.h"
#include "runtime/sync/event.h"
#include "runtime/sync/spinlock.h"
#include "runtime/utils/sh_string.h"
#include "server/repository/repository/repository.h"
#include "server/repository/settings/settings_files.h"
#include "server/repository/update/downloader.h"

namespace runtime {
class file_t;
}  // namespace runtime

namespace server {
class host_service_t;
}  // namespace server

namespace server::repository::utils {
class downloader_t;
}  // namespace server::repository::utils

namespace server::repository {

// One content of the repository: its settings, its servers and its products. Published
// contents are shared by readers; a change is made on a copy (an update batch) or, for the
// product set, under `lock`.
struct metainfo_t {
  metainfo_t(std::string location, runtime::sh_string_t etc_dir, server::sh_file_cache_t file_cache,
             is_interrupted interrupted);
  // Every field, with a copy of every product (product_t's copy constructor) and a lock of
  // its own.
  metainfo_t(const metainfo_t& other);
  metainfo_t& operator=(const metainfo_t&) = delete;

  // The product of exactly that name; null when none.
  sh_product_t find(const std::string& name) const;
  // The products in name order, taken under the lock.
  std::vector<sh_product_t> snapshot() const;
  // Puts the product in, replacing one of the same name when `replace`.
  void insert(const sh_product_t& product, bool replace);

  // Reads the directory into this new content: the settings files, the meta information
  // product's directory, the product directories (not with `lazy`), the servers and the base
  // path; then reports. Products of `previous` (may be null) lend their unchanged revisions.
  // Failures are logged; what was read so far stays.
  void load_directory(bool cleanup, bool lazy, const metainfo_t* previous);
  // Reads one product again and puts it in place of the one of that name; an empty product
  // is taken too. A product that cannot be read is logged and the content stays as it was.
  void reload_product(const std::string& name, const utils::product_revs_t& product_revs);

  // Adds the names of the update network's product list to `names`: from the first server (in
  // the order of `servers`; the one place of the file protocol) whose "products" passes the
  // signature check and names at least one product. The downloader's request gives the keys
  // and takes the connection options. Throws repository_exception without servers,
  // update_exception_t 108 when interrupted (tested before each server), 107 when every
  // server's list was refused, http_exception with every server's failure otherwise.
  void get_upn_products(const sh_update_cb_t& callback, utils::downloader_t& downloader, strset_t& names) const;

  std::string location;
  runtime::sh_string_t base;  // the path of the update network's files on every server
  runtime::sh_string_t etc_dir;
  server::sh_file_cache_t file_cache;
  auth_settings_t auth;
  mutable runtime::syncers::spinlock lock;  // guards products
  std::map<std::string, sh_product_t> products;
  std::deque<std::string> servers;
  connopts_t connopts;
  is_interrupted interrupted;
  utils::product_revs_t revs;

 private:
  // The steps of load_directory.
  void ensure_meta_directory() const;
  void load_setting(const runtime::file_t& file, std::string& url, std::string& version);
  void load_product(const std::string& name, bool cleanup, const metainfo_t* previous);
  // The product read from its directory, lending it the revisions of `previous` (may be null);
  // null, logged, when it cannot be read.
  sh_product_t make_product(const std::string& name, bool cleanup, const utils::product_revs_t& product_revs,
                            const sh_product_t& previous) const;
  void build_base(const std::string& url, const std::string& version);
  void report() const;
};

class repository_t::impl_t {
 public:
  impl_t(server_t& server, const std::string& location, network::http::stat_t* stat, const is_interrupted& interrupted);
  impl_t(const impl_t&) = delete;
  impl_t& operator=(const impl_t&) = delete;

  std::shared_ptr<metainfo_t> get_content() const { return content.load(); }
  void set_content(std::shared_ptr<metainfo_t> next) { content.store(std::move(next)); }

  // A reload: refused while one runs, and (unless `force`) deferred while a batch runs. With a
  // product name and a content, that product only; else a new content read from the directory
  // (`cleanup` handed to the products, `lazy`: no product directories).
  void reload(bool force, const std::string& product, bool cleanup, bool lazy);

  // Marks an update batch as running, as one step with the test for a batch or a reload that
  // runs already: null when it may start, else the reason ("concurrent update in progress",
  // "reload in progress").
  const char* start_update();
  // The batch has ended, however: clears the mark and lets deactivate() go on.
  void end_update();

  bool maintenance() const noexcept { return maintenance_flag->load(); }

  // The transfer client the downloaders of this repository hand on to one another, so that
  // the connections it holds open serve the next product and the next batch: the one kept
  // (null when there is none, or a downloader holds it), and the one to keep.
  std::unique_ptr<network::http_t> take_client();
  void keep_client(std::unique_ptr<network::http_t> client);

  internals::sh_repo_cache_t cache;
  // Guards the flags, `current` and the maintenance flag's changes.
  mutable runtime::syncers::spinlock lock;
  std::atomic<std::shared_ptr<metainfo_t>> content;
  std::string location;
  std::string var_dir;
  // The product the batch works on, "product list" while the list is fetched, else empty.
  std::string current;
  runtime::sh_string_t etc_dir;
  server::sh_file_cache_t file_cache;
  bool reload_pending = false;
  bool reloading = false;
  bool updating = false;
  // Read without the lock, by `interrupted` too.
  std::shared_ptr<std::atomic<bool>> maintenance_flag = std::make_shared<std::atomic<bool>>(false);
  // Signalled while no reload (no batch) runs; automatic reset.
  runtime::syncers::event reload_idle{true, false};
  runtime::syncers::event update_idle{true, false};
  std::weak_ptr<server::host_service_t> host_service;
  network::http::stat_t* stat;
  // Maintenance, or the owner's predicate.
  is_interrupted interrupted;

 private:
  std::unique_ptr<network::http_t> idle_client_;  // under `lock`

  void load(const std::string& product, bool cleanup, bool lazy);
};

// A downloader working with the repository's kept transfer client, which goes back to the
// repository with the downloader.
class repository_downloader_t : public utils::downloader_t {
 public:
  repository_downloader_t(repository_t::impl_t& repo, update_req_t& request, const utils::update_server_t& server,
                          is_interrupted interrupted)
      : downloader_t(request, server, std::move(interrupted), repo.stat, repo.take_client()), repo_(repo) {}
  ~repository_downloader_t() { repo_.keep_client(take_client()); }
  repository_downloader_t(const repository_downloader_t&) = delete;
  repository_downloader_t& operator=(const repository_downloader_t&) = delete;

 private:
  repository_t::impl_t& repo_;
};

}  // namespace server::repository
