/*
 * Runs the download and product-listing commands for both the repository and the mirror, each
 * written once over a worker type (repo_loader_t or mirror_builder_t). Each command builds a
 * server_t host from config and a worker on the download directory, then collects a product set,
 * either from config or from the worker's list plus the built-in listed products. A download then
 * updates each product in turn and, in archive runs, zips the pack directory. Results become
 * process exit codes, and exceptions are logged under SS_UPN_MIRROR and give exit_failure.
 */
#include "loader/drivers.h"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "loader/config.h"
#include "loader/ipc.h"
#include "loader/mirror_builder.h"
#include "loader/products.h"
#include "loader/repo_loader.h"
#include "loader/settings_files.h"
#include "loader/startup.h"
#include "loader/subsystems.h"
#include "runtime/codecs/zip.h"
#include "runtime/exceptions/exception.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/errors/result_codes.h"
#include "server/repository/host/server.h"

namespace loader {

namespace {

namespace repo = server::repository;

using product_set_t = std::set<std::string>;

server_t::settings_t host_settings() {
  server_t::settings_t settings;
  settings.work_dir = config.work_dir;
  // The work directory goes with the run's directories, its marker last (loader/directories.h).
  settings.remove_work_dir = false;
  // Made afresh for this run (under the destination it holds locked, or as a new temporary
  // directory): nothing else writes in it.
  settings.own_work_dir = true;
  // The host gets the proxy settings from config.
  settings.proxy_host = config.proxy_host;
  settings.proxy_port = config.proxy_port;
  settings.proxy_user = config.proxy_user;
  settings.proxy_password = config.proxy_password;
  return settings;
}

// The update network's list and the built-in products marked for it.
template <class Worker>
int check_out_list(Worker& worker, product_set_t& products) {
  // If the list fails, its code is returned before any built-in product is added.
  const int code = worker.list(products);
  if (!repo::is_success_rc(code)) return code;
  for (const product_row_t& row : product_table)
    if (row.listed) products.insert(row.id);
  return code;
}

// Updates the run's products one by one; `count` receives the number that succeeded. Returns
// the exit code.
template <class Worker>
int update_products(server_t& host, unsigned& count) {
  const settings_files_t files;
  Worker worker(host, config.download_dir, true);
  const auto printer = std::make_shared<ipc_t>();
  try {
    product_set_t products;
    // Configured products replace the network's list entirely, and only those whose update flag is
    // set are taken.
    if (!config.products.empty()) {
      for (const auto& [name, update] : config.products)
        if (update) products.insert(name);
    } else {
      report_checking_out();
      if (const int code = check_out_list(worker, products); !repo::is_success_rc(code)) return exit_code(code);
    }
    // The always-updated products are added in both cases. The std::set removes duplicates and
    // orders the names alphabetically.
    for (const product_row_t& row : product_table)
      if (row.always_update) products.insert(row.id);
    for (const std::string& name : products) report_product_name(name);

    // Example: with products A, B and C, where A fails with code X, B succeeds and C fails with Y,
    // the result is exit_success. If all three fail, the result is exit_code(X).
    std::optional<int> first_failure;
    for (const std::string& name : products) {
      const int code = worker.update(name, printer);
      // An interruption ends the loop at once, whatever earlier products returned.
      if (code == repo::rc_interrupted) return exit_interrupted;
      if (repo::is_success_rc(code)) {
        ++count;
        continue;
      }
      if (!first_failure) first_failure = code;
      // Strict runs stop at the first failed critical product. Otherwise the loop carries on with
      // the remaining products.
      if (config.strict && is_critical_product(runtime::lstr_t(name))) return exit_code(code);
    }
    // A run in which nothing succeeded is no success.
    return count == 0 && first_failure ? exit_code(*first_failure) : exit_success;
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to update products: %s", &e);
  } catch (...) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to update products: %s", nullptr);
  }
  // Reached only through one of the catch blocks above.
  return exit_failure;
}

template <class Worker>
int download(const char* zip_comment) {
  server_t host(host_settings());
  unsigned count = 0;
  const int result = update_products<Worker>(host, count);
  // Nothing is zipped or reported unless at least one product was updated. An empty product set
  // yields exit_success with no zip.
  if (result == exit_success && count != 0) {
    if (config.archive) {
      report_packing();
      // This creates the directories above the zip file, which may not exist yet.
      runtime::file::create_path_to_file(runtime::lstr_t(config.download_path), 0755);
      runtime::zip_all(config.pack_dir.c_str(), config.download_path.c_str(), zip_comment);
    }
    report_checked_out(config.download_path);
  }
  return result;
}

template <class Worker>
int list_products() {
  server_t host(host_settings());
  const settings_files_t files;
  Worker worker(host, config.download_dir, false);
  try {
    report_checking_out();
    product_set_t products;
    if (const int code = check_out_list(worker, products); !repo::is_success_rc(code)) return exit_code(code);
    for (const std::string& name : products) report_product_name(name);
    return exit_success;
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to check-out products: %s", &e);
  } catch (...) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to check-out products: %s", nullptr);
  }
  return exit_failure;
}

}  // namespace

// The zip comment is what distinguishes a repository archive from a mirror archive.
int download_repository() { return download<repo_loader_t>("=== KESTREL VALID REPOSITORY ZIP ==="); }

int list_repository_products() { return list_products<repo_loader_t>(); }

int download_mirror() { return download<mirror_builder_t>("=== KESTREL VALID MIRROR ZIP ==="); }

int list_mirror_products() { return list_products<mirror_builder_t>(); }

}  // namespace loader
