// The update data a central server sends a client: the contents of the files of one platform
// of a product revision that the client asks for, chained into one request queue.
//
// The request text is "<revision> <platform index> <map>": one map character per file, '1'
// to send it and '0' not to. The first character belongs to the revision's "script.rexx" on a
// Windows platform, the others to the platform's files for agents in their order; a client
// that takes twins gets the unpacked twin of each ".lzma" file, and its "win/..." files take
// no map character. The resume text "<map position>:<offset>" asks for one file from an
// offset.
#pragma once

#include <memory>
#include <string>

#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"
#include "server/repository/entries/entry.h"
#include "server/repository/product/product.h"
#include "server/repository/revision/revision.h"

namespace network {
class request_queue;
}  // namespace network

namespace server::proto {
class client_t;
}  // namespace server::proto

namespace server::repository {

class lzma_twin_t;

// Files and bytes sent to clients, counted while statistics are on.
namespace stat::update::client {
extern runtime::atomic::value64u_t files;
extern runtime::atomic::value64u_t bytes;
}  // namespace stat::update::client

namespace utils {

// Replaces the output's content by the files the request asks for. Throws before the output is
// touched: BUG_exception for an empty product handle, the number-format error for a revision or
// platform index that is not a number, missed_revision_exception for a revision the product
// does not have, update_protocol_exception for a platform index out of range, a bad map or
// resume text, repository_exception for a twin that cannot be had, and the content cache's
// errors for a file that is gone or changed.
void srs_update_data(const proto::client_t* client, const sh_product_t& product, runtime::lstr_t request,
                     network::request_queue& output, const std::string& resume);

// Handles the map character of the file at map position `position`: appends its content (of
// the twin when there is one; from `resume_offset` on when it is the file to resume, which
// clears `resume`) for '1', nothing for '0'.
void append_update_file(char map, network::request_queue& output, const sh_revision_t& revision,
                        const sh_entry_t& entry, const std::shared_ptr<lzma_twin_t>& twin, bool& resume,
                        unsigned resume_position, unsigned resume_offset, unsigned position);

}  // namespace utils
}  // namespace server::repository
