// The mirror builder's connection to the update network: its work directory, the update
// request and downloader set up from the mirror's settings files, and the update servers in
// the order they are tried. Every fetch returns a result code (0 on success), never throws for
// the network's failures, and goes to the next server when one fails.
#pragma once

#include <deque>
#include <functional>
#include <set>
#include <string>

#include "loader/mirror_builder.h"
#include "server/repository/entries/entry.h"
#include "server/repository/update/downloader.h"
#include "server/repository/update/update_req.h"

namespace loader {

class mirror_builder_t::fetcher_t {
 public:
  fetcher_t(server_t& host, const std::string& location);
  fetcher_t(const fetcher_t&) = delete;
  fetcher_t& operator=(const fetcher_t&) = delete;
  ~fetcher_t();

  const std::string& work_dir() const noexcept { return work_dir_.path; }
  const server::repository::gost_keys_t& keys() const noexcept { return request_.keys; }

  // Fetches the signed text `remote_name` (relative to the base path) into `text`; then, each
  // when asked, saves it as received under the same name in the work directory (103 on
  // failure), unpacks it (107) and checks and cuts its signature trailer (107). Neither the text
  // as fetched nor as unpacked may pass the downloader's bound of signed texts (107).
  int fetch(const server::repository::sh_update_cb_t& callback, const std::string& remote_name, bool save,
            bool unpack, bool verify, std::string& text);
  // The signed product list: `text` receives it as fetched, trailer included; `verified` tells
  // whether its signature held; the names of a verified list go into `products`.
  int fetch_products(const server::repository::sh_update_cb_t& callback, std::set<std::string>& products,
                     std::string& text, bool& verified);
  // <dir>/current, saved and verified; `revision` receives its text trimmed.
  int fetch_current(const server::repository::sh_update_cb_t& callback, const std::string& dir,
                    std::string& revision);
  // <dir>/<revision>/state.z0, saved, unpacked and parsed.
  int fetch_state(const server::repository::sh_update_cb_t& callback, const std::string& dir,
                  const std::string& revision, server::repository::entry_set_t& entries);
  // <dir>/diffs/<from>-<to>/diff-state.z0, unpacked and parsed.
  int fetch_diff_state(const server::repository::sh_update_cb_t& callback, const std::string& dir,
                       const std::string& from, const std::string& to, server::repository::entry_set_t& entries);
  // <dir>/<revision>/<remote name> whole into the same place in the work directory, checked
  // against the entry's size and MD5 (of the unpacked content for a packed entry).
  int fetch_file(const server::repository::sh_update_cb_t& callback, const std::string& dir,
                 const std::string& revision, const server::repository::entry_t& entry);
  // The patch <dir>/diffs/<from>-<to>/<remote name> into memory, unpacked when the entry is
  // compressed; as served and unpacked within the bound of a patch of the entry.
  int fetch_patch(const server::repository::sh_update_cb_t& callback, const std::string& dir,
                  const std::string& from, const std::string& to, const server::repository::entry_t& entry,
                  std::string& patch);
  // A listing (its trailer checked) of `revision` (of the revision it leads to when
  // differential) into entries; 107 when it does not parse or is of another revision.
  int parse_entries(const std::string& text, const std::string& revision, server::repository::entry_set_t& entries,
                    bool differential);

 private:
  // Makes the work directory and removes it again, whatever happens later.
  struct work_dir_t {
    explicit work_dir_t(std::string path);
    work_dir_t(const work_dir_t&) = delete;
    work_dir_t& operator=(const work_dir_t&) = delete;
    ~work_dir_t();
    std::string path;
  };

  // Runs `attempt` against the servers in turn until one succeeds; 0 or the last failure's
  // code. `what` names the file in the log.
  int rotate(const std::string& what, const std::function<void()>& attempt);
  // `remote_name` into memory from the servers in turn: a signed text (`listing`) within the
  // downloader's bound of them, a patch within `max_size` bytes.
  int download(const server::repository::sh_update_cb_t& callback, const std::string& remote_name, bool listing,
               std::uint64_t max_size, std::string& text);
  // Reads the settings files of the download directory into the request's connection options
  // and the server list; returns the update server.
  server::repository::utils::update_server_t read_settings(const std::string& location, server_t& host);

  work_dir_t work_dir_;
  server::repository::update_req_t request_;
  std::deque<std::string> servers_;
  server::repository::utils::update_server_t update_server_;
  server::repository::utils::downloader_t downloader_;
};

// The lower-case hexadecimal MD5 of the bytes.
std::string md5_of(const std::string& data);

}  // namespace loader
