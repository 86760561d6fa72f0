// The worker of repository mode: the repository library's repository opened in the download
// directory, updating one product at a time or listing the update network's products.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "server/repository/update/update_cb.h"

class server_t;

namespace loader {

class repo_loader_t {
 public:
  // Opens the repository at `location`; with `load_products` false only its top-level files
  // are read (listing runs).
  repo_loader_t(server_t& host, const std::string& location, bool load_products);
  repo_loader_t(const repo_loader_t&) = delete;
  repo_loader_t& operator=(const repo_loader_t&) = delete;
  ~repo_loader_t();

  // The update network's products replace `products`: 2, or the result code of the failure
  // (`products` then stays as it was).
  int list(std::set<std::string>& products);
  // Updates one product: its result code.
  int update(const std::string& product, const server::repository::sh_update_cb_t& callback);

 private:
  struct state_t;
  std::unique_ptr<state_t> state_;
};

}  // namespace loader
