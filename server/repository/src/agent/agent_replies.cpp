/*
 * Builds the replies an update client gets about a product: lists of file names, the cumulative
 * metadata of one revision and platform, and install information that also returns the entries it
 * lists. Each reply is resolved in the order product, revision, platform. Every failure on the way
 * throws before the output queue is cleared. uses_twin_meta decides, from the product and the
 * client's platform class and version, whether the LZMA twin metadata is served instead of the
 * plain metadata.
 */
#include "server/repository/agent/agent_replies.h"

#include "network/requests/request_queue.h"
#include "runtime/exceptions/kinds.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/host/client.h"
#include "server/repository/module/globals.h"
#include "server/repository/repository/repository.h"
#include "server/repository/revision/entries_view.h"
#include "utils/log_format.h"

namespace server::repository::utils {
namespace {

using exceptions_namespace::BUG_exception;
using request = network::request_queue::request;

// Clients of this platform class take no twins from protocol 2.15 on.
constexpr unsigned k_platform_class_2 = 2;

}  // namespace

// Appends the names of the non-directory entries of the revision chosen by actual. Names already
// in the deque stay. A null product, or a product without that revision, throws BUG_exception.
void file_list(const sh_product_t& product, std::deque<std::string>& names, bool actual) {
  if (!product) BUG_exception::raise("unable to get product file list because of product is null");
  sh_revision_t revision = product->get_revision(actual);
  if (!revision) BUG_exception::raise("product \"%s\" has no revisions", product->name().c_str());
  for (const sh_entry_t& entry : entries_view_t(std::move(revision))) {
    if (!entry->is_dir()) names.push_back(entry->name());
  }
}

void cumulative_meta(const proto::client_t* client, const sh_product_t& product, const revnum_t& revision,
                     const std::string& platform, network::request_queue& queue) {
  if (!product) BUG_exception::raise("assertion failed: %s", "product");
  const sh_revision_t found = product->get_revision(revision);
  if (!found) {
    exceptions_namespace::missed_product_exception::raise("revision \"%s\" not found in product \"%s\"",
                                                          revision.as_string(revnum_t::fmt_full).c_str(),
                                                          product->name().c_str());
  }
  // Lua products, and the bases product asked for any platform starting with "win" in any letter
  // case, are served from the "win" platform. The error still names the platform the client asked
  // for.
  const bool win = product->lua_product() ||
                   (product->name() == product::id::id_kstbases && runtime::lstr_t(platform).starts_ic("win"));
  const sh_platform_t chosen = find_platform(found->get_platforms(), win ? "win" : platform);
  if (!chosen) {
    exceptions_namespace::update_protocol_exception::raise("platform \"%s\" not found in product \"%s\"",
                                                           platform.c_str(), product->name().c_str());
  }
  // The twin test comes first: it may throw, and the queue stays untouched until all is known.
  const runtime::sh_string_t text = uses_twin_meta(product, client) ? chosen->bases_meta() : chosen->meta();
  queue.clear();
  queue.push_back(request::take(found->revnum().as_cln_string(client), {}));
  // The reply is always two requests: the revision number formatted for this client, then the
  // metadata, or an empty string when the platform has none.
  queue.push_back(text ? request::create_sptr(text, {}) : request::take(std::string(), {}));
}

void cumulative_meta(const proto::client_t* client, repository_t& repository, const std::string& product,
                     const revnum_t& revision, const std::string& platform, network::request_queue& queue) {
  const sh_product_t found = repository.get_product(product);
  if (!found) {
    exceptions_namespace::missed_product_exception::raise("product \"%s\" not found in repository", product.c_str());
  }
  cumulative_meta(client, found, revision, platform, queue);
}

void installex_info(const proto::client_t* client, const sh_product_t& product, const std::string& platform,
                    network::request_queue& queue, file_list_t& files, const revnum_t& revision) {
  if (!product) BUG_exception::raise("unable to get install information because of product is null");
  sh_revision_t found;
  // Revision number 0 means the current revision, and having none is an error. A named revision
  // that is missing is only logged, and queue and files stay as they were.
  if (revision.number == 0) {
    found = product->current_revision();
    if (!found) {
      exceptions_namespace::repository_exception::raise("product \"%s\" has no revisions", product->name().c_str());
    }
  } else {
    found = product->get_revision(revision);
    if (!found) {
      log_line(runtime::logging::SS_REPOSITORY, runtime::logging::msgclass::DEBUG, "Product \"%s\" has no %s revision",
               product->name().c_str(), revision.as_string(revnum_t::fmt_full).c_str());
      return;
    }
  }

  const platform_list_t& platforms = found->get_platforms();
  const sh_platform_t chosen = find_platform(platforms, product->lua_product() ? "win" : platform);
  if (!chosen) {
    exceptions_namespace::repository_exception::raise("product \"%s\" has no requested platform \"%s\"",
                                                      product->name().c_str(), platform.c_str());
  }
  // The chosen platform's index in the revision's list goes into the reply; the scan expects
  // find_platform to return an element of that same list.
  std::size_t index = 0;
  while (platforms[index] != chosen) ++index;

  std::string text = found->revnum().as_cln_string(client) + "\n" + std::to_string(index) + "\n";
  const std::deque<sh_entry_t>& members = chosen->files();
  // Capacity is estimated as each listed name plus 46 bytes, plus 32 spare, so the metadata
  // appends seldom reallocate.
  std::size_t reserve = text.size() + 32;
  for (const sh_entry_t& entry : members) {
    if (!entry->is_dir() && entry->in_state()) reserve += entry->name().size() + 46;
  }
  text.reserve(reserve);
  for (const sh_entry_t& entry : members) {
    if (entry->is_dir() || !entry->in_state()) continue;
    entry->store_meta_info(text, true);
    // files receives exactly the entries written into the text, in the same order.
    files.push_back(entry);
  }
  queue.clear();
  queue.push_back(request::take(std::move(text), {}));
}

bool uses_twin_meta(const sh_product_t& product, const proto::client_t* client) {
  if (!product) BUG_exception::raise("assertion failed: %s", "product");
  // A product without LZMA twins never uses them, and then the client may be null; otherwise a
  // null client throws.
  if (!product->use_lzma_twins()) return false;
  if (client == nullptr) BUG_exception::raise("assertion failed: %s", "client != nullptr");
  const bool class_2 = client->platform_class() == k_platform_class_2;
  // Platform class 2 clients from protocol 2.15 on, and other clients for which is_version(2, 20)
  // holds, take plain metadata. Every other client of a twin product takes the twin metadata.
  if (class_2 && client->at_least(2, 15)) return false;
  if (!class_2 && client->is_version(2, 20)) return false;
  return true;
}

}  // namespace server::repository::utils
