// The downloader: fetches the files of one update server for a batch of product updates, into
// a product revision on disk (through the file cache) or into memory, checks every file's size
// and MD5 against its listing, reports to the update callback, and turns every failure into an
// update exception with its result code.
//
// A file reaches its destination only after its size and MD5 matched (of the unpacked content
// for a file the server keeps LZMA-packed under its name + ".z0"): the body goes into the file
// cache's download file of that content, which a later attempt resumes after a failed
// transfer; it is checked there, moved (or unpacked) into place and stored in the file cache.
// Where the file cache lies in the run's own work directory (server_t::own_work_dir), which
// holds no download of an earlier run to resume, a plain file of up to 256 KiB comes into
// memory instead: its check digests the bytes and writes them into the download file only once
// size and MD5 matched, off the caller's thread; a transfer of it that fails leaves nothing.
// A body longer than the file can be is cut off and fails the file with 103, like a wrong size
// or digest; the file cache then forgets the download, so that nothing resumes from it. A
// signed text fetched into memory is cut off at k_max_listing_size, as served and unpacked.
//
// Server credentials go to the server the owner set only: after a CDN redirect the later
// transfers go to the CDN host, without them.
//
// Notifications of one file, in order: download_start, file_progress while data arrives,
// download_ip, download_stop (2 and an empty message, or the failure's code and text). A file
// linked from the file cache sends none; an interruption sends no download_stop.
//
// Everything runs on the caller's thread, except the checks of deferred downloads: those run
// on the downloader's checking threads while the caller goes on with the next transfer, and
// their download_stop comes (on the caller's thread) at a later call of the downloader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/repository/settings/settings_files.h"
#include "server/repository/update/update_cb.h"
#include "server/repository/update/update_req.h"

namespace network {
class http_t;
namespace http {
struct stat_t;
}  // namespace http
}  // namespace network

namespace server::repository::utils {

// The update server a downloader starts with.
struct update_server_t {
  std::string host;       // may carry ":port"; empty when the owner sets it later, and for files
  std::string base_path;  // the update path on the server, ending in "/"
  auth_settings_t auth;   // the server's credentials
};

class downloader_t {
 public:
  // The file cache is the request's host's. `stat` (may be null) counts the transfers.
  downloader_t(update_req_t& request, const update_server_t& server, is_interrupted interrupted,
               network::http::stat_t* stat);
  // The same with the transfer client that an earlier downloader of the same owner handed back
  // (take_client), with the connections it holds open: configured anew and owned from now on
  // (it counts into the statistics block it was made with). Null: a client of its own.
  downloader_t(update_req_t& request, const update_server_t& server, is_interrupted interrupted,
               network::http::stat_t* stat, std::unique_ptr<network::http_t> client);
  // Waits for the checks still running; their outcomes are dropped.
  ~downloader_t();
  downloader_t(const downloader_t&) = delete;
  downloader_t& operator=(const downloader_t&) = delete;

  // Sets the transfer client up for the request's product and connection options. Transfers
  // do it again by themselves when the product or the options changed since.
  void configure();

  // Puts the file `name` (relative to the product's directory on the server; ".z0" already
  // appended when `packed`) at `destination`, whose directory must exist, and into the file
  // cache. `address` receives the address of the server that answered. Throws
  // update_exception_t: 103 (size or MD5 wrong, body too long), 105 (transfer failed, or a
  // status outside 2xx), 108 (interrupted), 110 (TLS or certificate failure); errors of the
  // file system and of the unpacking pass as they are. Files of earlier deferred downloads are
  // checked first.
  void download(const sh_update_cb_t& callback, const std::string& name, const std::string& destination, bool packed,
                const std::string& md5, std::uint32_t size, std::string& address);
  // The same for a file the server keeps packed, placed at `destination` as it was served (as a
  // mirror keeps it) once what it unpacks to has the listed size and MD5. Its body has the
  // same bound and goes to disk the same way; it neither comes from nor goes into the file
  // cache, which holds contents unpacked.
  void download_packed(const sh_update_cb_t& callback, const std::string& name, const std::string& destination,
                       const std::string& md5, std::uint32_t size, std::string& address);
  // The same, but returns once the body is in: the check and the placing of the file go on
  // beside the next transfers. A failure of an earlier deferred file is thrown by a later call
  // (once every check still running has ended), at the latest by finish().
  void download_deferred(const sh_update_cb_t& callback, const std::string& name, const std::string& destination,
                         bool packed, const std::string& md5, std::uint32_t size, std::string& address);
  // Waits for the checks of deferred downloads and throws the first failure among them.
  void finish();
  // Fetches `name` into memory; with `lzma` the body is LZMA-alone data and `text` gets it
  // unpacked. `max_size` bounds what `text` may hold (and, packed, the body): the transfer, or
  // the unpacking, stops as soon as it is passed. The same codes as download(); a body beyond
  // its bound or 1 GiB fails with 105.
  void download_to_string(const sh_update_cb_t& callback, const std::string& name, std::string& text, bool lzma,
                          std::uint64_t max_size, std::string& address);
  // The same for a signed text of the update network (the product list, a "current" file, a
  // state or differential listing): neither the body nor the unpacked text may pass
  // k_max_listing_size. The transfer, or the unpacking, stops as soon as one does; that and
  // a body that does not unpack fail with 107 (with download_stop).
  void download_listing(const sh_update_cb_t& callback, const std::string& name, std::string& text, bool lzma,
                        std::string& address);
  // The same for a packed listing that may be one unpacked before: `packed` gets the digest of
  // the body as served (listing_digest of it). When that is `known` (not empty), the body is not
  // unpacked: `text` is left empty and the result is false. Otherwise `text` gets the unpacked
  // text and the result is true.
  bool download_packed_listing(const sh_update_cb_t& callback, const std::string& name, std::string& text,
                               const std::string& known, std::string& packed, std::string& address);

  // The server of the following transfers: the one the owner set, or the CDN host a redirect
  // named since.
  const std::string& server() const noexcept;
  // Sets the server, and the host that gets the credentials.
  void set_server(const std::string& server);
  const std::string& base_path() const noexcept;
  update_req_t& request() const noexcept;
  const is_interrupted& interrupted() const noexcept;
  // The transfer client, for what the options do not set (its time limit) and for the status
  // of the last answer.
  network::http_t& http() noexcept;
  // Hands the transfer client over, with its open connections, for a later downloader (the
  // checks of deferred downloads do not use it). Nothing may be fetched through this downloader
  // afterwards.
  std::unique_ptr<network::http_t> take_client() noexcept;

 private:
  struct impl_t;
  std::unique_ptr<impl_t> impl_;
};

}  // namespace server::repository::utils
