/*
 * Puts a repository object behind a private state for the loader. `list` fetches the product names
 * on the update network, and `update` updates one product. Both turn the repository's exceptions
 * into result codes.
 */
#include "loader/repo_loader.h"

#include "internet/http/client.h"
#include "loader/interrupt.h"
#include "loader/subsystems.h"
#include "network/exceptions/kinds.h"
#include "runtime/exceptions/exception.h"
#include "server/repository/errors/result_codes.h"
#include "server/repository/repository/repository.h"
#include "server/repository/update/update_req.h"

namespace loader {

namespace repo = server::repository;

// `stat` is declared before `repository` so that it already exists when its address is handed to
// the repository's constructor.
struct repo_loader_t::state_t {
  state_t(server_t& host, const std::string& location, bool load_products)
      : host(&host), repository(host, location, &stat, repo::is_interrupted(is_interrupted), !load_products) {}

  server_t* host;
  network::http::stat_t stat{};
  repo::repository_t repository;
};

repo_loader_t::repo_loader_t(server_t& host, const std::string& location, bool load_products)
    : state_(std::make_unique<state_t>(host, location, load_products)) {}

repo_loader_t::~repo_loader_t() = default;

int repo_loader_t::list(std::set<std::string>& products) {
  try {
    repo::strset_t fresh;
    state_->repository.get_upn_products(nullptr, *state_->host, fresh);
    // The caller's set changes only after a successful check-out and keeps its old contents on
    // failure.
    products.swap(fresh);
    return repo::rc_updated;
  } catch (const repo::utils::update_exception_t::shell& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to check-out product's list: %s", &e);
    return e.rc();
  } catch (const exceptions_namespace::http_exception::shell& e) {
    // No server could be asked: the text holds what each of them failed with.
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to check-out product's list: %s", &e);
    return repo::rc_communication;
  }
}

int repo_loader_t::update(const std::string& product, const repo::sh_update_cb_t& callback) {
  const repo::update_req_t request(product, *state_->host, repo::may_start_func());
  // The batch works on a copy of the request and hands each outcome to this function.
  int result = repo::rc_error;
  try {
    // The callback keeps the code of each outcome it receives, so the last one wins. If the batch
    // reports none, `rc_error` is returned.
    state_->repository.update_all(callback, request, [&result](const repo::update_req_t& done) {
      result = done.rc;
      return true;
    });
  } catch (const repo::utils::update_exception_t::shell& e) {
    return e.rc();
  }
  return result;
}

}  // namespace loader
