// The product list of the update network: the signed text "products" under the base path,
// fetched server by server until one copy passes its checks.
#include <memory>
#include <vector>

#include "network/exceptions/kinds.h"
#include "runtime/exceptions/kinds.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/errors/result_codes.h"
#include "server/repository/update/downloader.h"
#include "server/repository/utils/classification.h"
#include "repository/repository_impl.h"

namespace server::repository {
namespace {

using utils::update_exception_t;

const char* const k_products_file = "products";

// The names of a checked list: its words; a name that may not name a directory refuses the
// whole list.
strset_t read_names(const std::string& text) {
  std::vector<runtime::lstr_t> words;
  runtime::lstr_t(text).trim().split(words, runtime::consts::lstr_WS, true);
  strset_t names;
  for (const runtime::lstr_t& word : words) {
    if (!utils::is_product_word(word)) {
      update_exception_t::raise(rc_invalid_product,
                                "invalid 'products' file because of incorrect product name \"%.*s\"",
                                static_cast<int>(word.length), word.data);
    }
    names.insert(word.to_string());
  }
  return names;
}

}  // namespace

void metainfo_t::get_upn_products(const sh_update_cb_t& callback, utils::downloader_t& downloader,
                                  strset_t& names) const {
  if (servers.empty()) exceptions_namespace::repository_exception::raise("no servers to update");
  update_req_t& request = downloader.request();
  utils::set_req_connopts(request, connopts);
  std::string errors;
  bool failed = false;  // some server failed otherwise than by its list

  // Whether the server gave a list.
  const auto fetch = [&](const std::string& server) {
    if (interrupted && interrupted()) update_exception_t::raise(rc_interrupted, "update has been interrupted");
    downloader.set_server(server);
    std::string address;
    const auto add_piece = [&](const char* reason) {
      if (!errors.empty()) errors += "; ";
      errors += "unable to get product list from \"" + (server.empty() ? downloader.base_path() : server) + "\" (" +
                address + ") because of " + reason;
    };
    try {
      std::string text;
      downloader.download_listing(callback, k_products_file, text, false, address);
      try {
        utils::verify_sign(text, request.keys);
      } catch (const exceptions_namespace::parse_exception::shell& e) {
        update_exception_t::raise_because(e, rc_invalid_product, "invalid 'products' file because of %s", e.what());
      }
      strset_t listed = read_names(text);
      if (listed.empty()) return false;
      names.merge(listed);
      return true;
    } catch (const update_exception_t::shell& e) {
      if (utils::is_fatal_rc(e.rc())) throw;
      add_piece(e.what());
      if (e.rc() != rc_invalid_product) failed = true;
    } catch (const std::exception& e) {
      add_piece(e.what());
      failed = true;
    }
    return false;
  };

  bool listed = false;
  if (request.connopts.proto == network::net_proto::file) {
    listed = fetch(std::string());
  } else {
    for (const std::string& server : servers) {
      if ((listed = fetch(server))) break;
    }
  }
  if (listed) return;
  if (errors.empty()) errors = "unknown error";
  if (failed) exceptions_namespace::http_exception::raise("%s", errors.c_str());
  // What each server's list was refused for stays with the error as its reason.
  try {
    update_exception_t::raise(rc_invalid_product, "%s", errors.c_str());
  } catch (const update_exception_t::shell& refusals) {
    update_exception_t::raise_because(refusals, rc_invalid_product, "Invalid 'products' file on all servers");
  }
}

void repository_t::get_upn_products(const sh_update_cb_t& callback, server_t& server, strset_t& names) {
  const std::shared_ptr<metainfo_t> content = impl_->get_content();
  if (!content) return;
  update_req_t request(std::string(), server, nullptr);
  repository_downloader_t downloader(*impl_, request, {std::string(), *content->base, content->auth},
                                     content->interrupted);
  content->get_upn_products(callback, downloader, names);
}

}  // namespace server::repository
