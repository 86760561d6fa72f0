// The mirror builder: lays out, in a download directory, a copy of the update network's own
// remote layout that can itself serve as an update source. Per product the mirror keeps the
// network's "current" file, the full state listing "state.z0" of the current revision and that
// revision's files as the network serves them; beside the products the signed product list
// "products".
//
// A new revision is built in the work directory "<location>/.shadow" from files the mirror
// already holds (hard links), from binary patches against the previous revision and from
// whole downloads, each checked against the listing, and then takes the product directory's
// place in one atomic exchange: at any moment the product directory holds the old mirror or
// the new one, complete. The update servers are tried in turn; one that answered stays first.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "server/repository/update/update_cb.h"

class server_t;

namespace server::repository {
class entry_t;
}  // namespace server::repository

namespace loader {

class mirror_builder_t {
 public:
  // Reads the settings files of `location` (".proto", ".servers", ".auth" ...), prepares the
  // work directory and indexes what the mirror already holds; files that do not match their
  // listing are removed. `load_products` has no effect. Throws when the work directory cannot
  // be made and for the errors of the update request and the downloader.
  mirror_builder_t(server_t& host, const std::string& location, bool load_products);
  mirror_builder_t(const mirror_builder_t&) = delete;
  mirror_builder_t& operator=(const mirror_builder_t&) = delete;
  // Saves the product list when it verified, and removes the work directory.
  ~mirror_builder_t();

  // The product names of the update network's list; 0, or the result code of the failure.
  int list(std::set<std::string>& products);
  // Brings one product of the mirror up to the network's current revision: 1 when it was up
  // to date, 2 when it was updated, else the result code of the failure. Failing file
  // operations throw.
  int update(const std::string& product, const server::repository::sh_update_cb_t& callback);

  // "10-kstbases" -> "kstbases"; a name without '-' is its own directory.
  static std::string product_directory(const std::string& product);
  // The entry's name as the network serves it: ".z0" appended for a packed entry.
  static std::string remote_name(const server::repository::entry_t& entry);
  // Packed, or named "*.lzma" in any letter case.
  static bool is_compressed(const server::repository::entry_t& entry);

  class fetcher_t;
  struct mirrored_product_t;

 private:
  struct impl_t;
  std::unique_ptr<impl_t> impl_;
};

}  // namespace loader
