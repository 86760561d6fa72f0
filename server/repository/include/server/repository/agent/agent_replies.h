// The replies a central server gives its agents from a product revision: the meta text of a
// platform (the revision line, then the platform's own text), the install information (the
// revision line, the platform's index and a "size md5 name" line per file for agents) and the
// names of a revision's files.
//
// A product that keeps unpacked twins of its ".lzma" files (the bases product) hands most agents
// the platform's second text in place of its meta text (uses_twin_meta).
#pragma once

#include <deque>
#include <string>

#include "server/repository/entries/entry.h"
#include "server/repository/product/product.h"
#include "server/repository/revision/revnum.h"

namespace network {
class request_queue;
}  // namespace network

namespace server::proto {
class client_t;
}  // namespace server::proto

namespace server::repository {
class repository_t;
}  // namespace server::repository

namespace server::repository::utils {

// The entries an install information describes, in its order.
using file_list_t = std::deque<sh_entry_t>;

// Appends the relative names of the files (not directories) of the actual or the current
// revision. BUG_exception for an empty product handle or a product without that revision.
void file_list(const sh_product_t& product, std::deque<std::string>& names, bool actual);

// Replaces the queue's content by the revision line for the client and the platform's meta
// text. The bases product gives every "win..." platform the text of "win", a one-platform
// product always that of "win". missed_product_exception for a revision the product does not
// have, update_protocol_exception for a platform it does not have; the queue is then untouched.
void cumulative_meta(const proto::client_t* client, const sh_product_t& product, const revnum_t& revision,
                     const std::string& platform, network::request_queue& queue);

// The same for the product of that name in the repository; missed_product_exception when the
// repository has none.
void cumulative_meta(const proto::client_t* client, repository_t& repository, const std::string& product,
                     const revnum_t& revision, const std::string& platform, network::request_queue& queue);

// Replaces the queue's content by the install information of the platform ("win" for a
// one-platform product) and appends its entries to `files`. A revision number with date part 0
// stands for the current revision (repository_exception when there is none); a revision the
// product does not have leaves both untouched. BUG_exception for an empty product handle,
// repository_exception for a platform the revision does not have.
void installex_info(const proto::client_t* client, const sh_product_t& product, const std::string& platform,
                    network::request_queue& queue, file_list_t& files, const revnum_t& revision);

// Whether the client gets the twins of the product's ".lzma" files: never for a product
// without twins (the only case in which the client may be null), nor for clients of platform
// class 2 from protocol 2.15 on, nor for other clients of exactly protocol 2.20.
bool uses_twin_meta(const sh_product_t& product, const proto::client_t* client);

}  // namespace server::repository::utils
