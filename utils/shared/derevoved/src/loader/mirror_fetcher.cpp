/*
 * Fetches everything a mirror update needs from the update servers and keeps what it saves in a
 * work directory named .shadow under the mirror. Construction clears and recreates that directory
 * and reads connection options, server list and base path from dotfiles in the mirror's root. It
 * then builds the downloader over them. Each download goes through rotate, which tries the servers
 * in turn. fetch adds optional saving of the raw bytes, unpacking and signature checking, and the
 * fetch_ methods build the remote names of the product list, current revision, state and diff
 * listings, patches and files.
 */
#include "mirror_fetcher.h"

#include <exception>

#include "loader/config.h"
#include "loader/directories.h"
#include "loader/interrupt.h"
#include "loader/subsystems.h"
#include "runtime/codecs/lzma.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_io.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "server/repository/errors/result_codes.h"
#include "server/repository/settings/settings_files.h"
#include "server/repository/sign/verify_sign.h"
#include "server/repository/state/state_listing.h"
#include "server/repository/update/remote_layout.h"
#include "server/repository/utils/classification.h"

namespace loader {

namespace {

namespace repo = server::repository;
using repo::utils::update_exception_t;

// The text without its leading and trailing '/'.
std::string strip_slashes(const std::string& text) {
  // For example, "//update/" gives "update"; an empty text, or one of slashes only, gives the
  // empty string.
  const std::size_t first = text.find_first_not_of('/');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of('/') - first + 1);
}

template <class Load>
void load_if_file(const std::string& location, const char* name, Load load) {
  const runtime::file_t file{runtime::lstr_t(name), runtime::lstr_t(location)};
  if (file.is_file()) load(file);
}

}  // namespace

// Hex MD5 text, the form compared with the md5 of listing entries.
std::string md5_of(const std::string& data) {
  runtime::hash::md5_t md5;
  md5.feed(runtime::lstr_t(data));
  return md5.finalize().hex_digest();
}

mirror_builder_t::fetcher_t::work_dir_t::work_dir_t(std::string path) : path(std::move(path)) {
  // Whatever an earlier run left in the work directory is removed before it is created again, so
  // leftovers never mix with what is built.
  remove_work_directory(this->path);
  create_work_directory(this->path);
}

mirror_builder_t::fetcher_t::work_dir_t::~work_dir_t() { discard_work_directory(path); }

// read_settings fills request_.connopts and servers_, so both must be constructed before
// update_server_ in declaration order; downloader_ comes after request_ and update_server_, which
// it is built from.
mirror_builder_t::fetcher_t::fetcher_t(server_t& host, const std::string& location)
    : work_dir_(join_path(location, ".shadow")),
      request_(std::string(), host, repo::may_start_func()),
      update_server_(read_settings(location, host)),
      downloader_(request_, update_server_, is_interrupted, nullptr) {}

mirror_builder_t::fetcher_t::~fetcher_t() = default;

repo::utils::update_server_t mirror_builder_t::fetcher_t::read_settings(const std::string& location, server_t& host) {
  repo::utils::update_server_t server;
  repo::connopts_t& options = request_.connopts;
  std::string url, version;
  using options_loader_t = void (*)(const runtime::file_t&, repo::connopts_t&);
  static constexpr std::pair<const char*, options_loader_t> options_files[] = {
      {".proto", repo::utils::load_connopts_proto},         {".cdn-mode", repo::utils::load_connopts_cdn},
      {".cert-mode", repo::utils::load_connopts_cert_mode}, {".cert-file", repo::utils::load_connopts_cert_file},
      {".ssh-mode", repo::utils::load_connopts_ssh_mode},   {".ssh-pubkey", repo::utils::load_connopts_ssh_pubkey},
      {".ssh-prikey", repo::utils::load_connopts_ssh_prikey},
  };
  load_if_file(location, ".auth", [&](const runtime::file_t& f) { repo::utils::load_auth_file(f, server.auth); });
  for (const auto& file : options_files)
    load_if_file(location, file.first, [&](const runtime::file_t& f) { file.second(f, options); });
  load_if_file(location, ".servers", [&](const runtime::file_t& f) { repo::utils::load_servers_file(f, servers_); });
  load_if_file(location, ".url", [&](const runtime::file_t& f) { repo::utils::load_setting_file(f, "URL", url); });
  load_if_file(location, ".version",
               [&](const runtime::file_t& f) { repo::utils::load_setting_file(f, "VERSION", version); });

  // In these two modes the certificate file follows from the host and overrides any .cert-file
  // setting loaded above.
  if (options.cert_mode == network::cert_mode_t::valid) options.cert_file = repo::utils::cert_file(host);
  if (options.cert_mode == network::cert_mode_t::kestrel) options.cert_file = repo::utils::kestrel_cert_file(host);

  // With no .servers file the default server is used. With the file protocol the list is one empty
  // name, so rotate makes a single attempt.
  if (servers_.empty()) servers_.emplace_back(default_server);
  if (options.proto == network::net_proto::file) servers_.assign(1, std::string());

  // The defaults give the base path "/update/12.00/"; a .url of "/mirror/" with no .version gives
  // "/mirror/12.00/", and a part that is empty after stripping adds nothing.
  if (url.empty()) url = "/update";
  if (version.empty()) version = "12.00";
  server.base_path = "/";
  for (const std::string& part : {strip_slashes(url), strip_slashes(version)})
    if (!part.empty()) server.base_path += part + "/";
  return server;
}

// Tries each server at most once, starting with the front one, and moves the front server to the
// back before every retry. With A, B, C, where A fails and B succeeds, the order becomes B, C, A,
// so the next call starts with B. Returns 0 on success, otherwise the code of the last failure:
// the rc of an update_exception_t, else rc_error.
int mirror_builder_t::fetcher_t::rotate(const std::string& what, const std::function<void()>& attempt) {
  const auto failed = [&what](const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to fetch %s: %s", static_cast<const void*>(what.c_str()), &e);
  };
  int code = repo::rc_error;
  for (std::size_t tries = 0; tries < servers_.size(); ++tries) {
    if (tries != 0) {
      servers_.push_back(std::move(servers_.front()));
      servers_.pop_front();
    }
    downloader_.set_server(servers_.front());
    try {
      attempt();
      return 0;
    } catch (const update_exception_t::shell& e) {
      code = e.rc();
      failed(e);
    } catch (const std::exception& e) {
      code = repo::rc_error;
      failed(e);
    }
  }
  return code;
}

int mirror_builder_t::fetcher_t::download(const repo::sh_update_cb_t& callback, const std::string& remote_name,
                                          bool listing, std::uint64_t max_size, std::string& text) {
  std::string address;
  return rotate(remote_name, [&] {
    // Cleared on each attempt, so bytes from a server that failed midway are not kept ahead of the
    // next server's.
    text.clear();
    // Listings take no size bound here; every other download is bounded by max_size.
    if (listing) {
      downloader_.download_listing(callback, remote_name, text, false, address);
    } else {
      downloader_.download_to_string(callback, remote_name, text, false, max_size, address);
    }
  });
}

// Steps run in order: download, save the raw bytes under work_dir/remote_name, unpack within
// k_max_listing_size, verify the signature. Saving before unpacking keeps state.z0 packed on disk,
// as index_revision expects when it reads it back. A failed save returns rc_io_error; failed
// unpacking or verification returns rc_invalid_product.
int mirror_builder_t::fetcher_t::fetch(const repo::sh_update_cb_t& callback, const std::string& remote_name, bool save,
                                       bool unpack, bool verify, std::string& text) {
  if (const int code = download(callback, remote_name, true, 0, text)) return code;
  try {
    if (save)
      runtime::file_io_t::save(join_path(work_dir(), remote_name).c_str(), runtime::lstr_t(text),
                               runtime::file_io_t::SAVE_MAKE_PATH);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to save file: %s", &e);
    return repo::rc_io_error;
  }
  try {
    if (unpack) runtime::lzma::decompress(text, repo::utils::k_max_listing_size);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to unpack data: %s", &e);
    return repo::rc_invalid_product;
  }
  try {
    if (verify) repo::utils::verify_sign(text, request_.keys);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to verify signature: %s", &e);
    return repo::rc_invalid_product;
  }
  return 0;
}

int mirror_builder_t::fetcher_t::parse_entries(const std::string& text, const std::string& revision,
                                               repo::entry_set_t& entries, bool differential) {
  try {
    repo::revnum_t listed;
    repo::utils::upn_state_2_entries(text, listed, entries, request_.keys, differential);
    // A listing of any revision other than the one asked for is refused.
    if (listed != repo::revnum_t(runtime::lstr_t(revision), 0))
      exceptions_namespace::parse_exception::raise("the listing is of revision %s, not of %s",
                                                   listed.as_string(repo::revnum_t::fmt_full).c_str(),
                                                   revision.c_str());
    return 0;
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to parse UPN entries: %s", &e);
    return repo::rc_invalid_product;
  }
}

int mirror_builder_t::fetcher_t::fetch_products(const repo::sh_update_cb_t& callback, std::set<std::string>& products,
                                                std::string& text, bool& verified) {
  // Stays false unless the signature check below passes, so the builder's destructor never saves a
  // list that failed or was not checked.
  verified = false;
  if (const int code = fetch(callback, "products", false, false, false, text)) return code;
  runtime::lstr_t names(text);
  try {
    repo::utils::verify_sign(names, request_.keys);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to verify signature: %s", &e);
    return repo::rc_invalid_product;
  }
  verified = true;
  // The signed text is split on whitespace, and each name is added to products, which is not
  // cleared first.
  while (names.length != 0) {
    const runtime::lstr_t name = names.word(runtime::lstr_t(" \t\r\n\f\v"), false).trim();
    if (name.length != 0) products.insert(name.to_string());
  }
  return 0;
}

int mirror_builder_t::fetcher_t::fetch_current(const repo::sh_update_cb_t& callback, const std::string& dir,
                                               std::string& revision) {
  std::string text;
  // Saved as work_dir/dir/current and checked against the signature; the revision is the trimmed
  // text.
  if (const int code = fetch(callback, dir + "/current", true, false, true, text)) return code;
  revision = runtime::lstr_t(text).trim().to_string();
  return 0;
}

int mirror_builder_t::fetcher_t::fetch_state(const repo::sh_update_cb_t& callback, const std::string& dir,
                                             const std::string& revision, repo::entry_set_t& entries) {
  std::string text;
  // Saved packed and not verified by fetch; parse_entries hands the request's keys to
  // upn_state_2_entries.
  if (const int code = fetch(callback, dir + "/" + revision + "/state.z0", true, true, false, text)) return code;
  return parse_entries(text, revision, entries, false);
}

int mirror_builder_t::fetcher_t::fetch_diff_state(const repo::sh_update_cb_t& callback, const std::string& dir,
                                                  const std::string& from, const std::string& to,
                                                  repo::entry_set_t& entries) {
  std::string text;
  // Not saved, so the diff listing never becomes part of the built product.
  if (const int code = fetch(callback, dir + "/diffs/" + from + "-" + to + "/diff-state.z0", false, true, false, text))
    return code;
  return parse_entries(text, to, entries, true);
}

int mirror_builder_t::fetcher_t::fetch_patch(const repo::sh_update_cb_t& callback, const std::string& dir,
                                             const std::string& from, const std::string& to,
                                             const repo::entry_t& entry, std::string& patch) {
  // The patch of a packed entry comes packed: its body within what packing the bound may take.
  const std::uint64_t bound = repo::utils::patch_bound(entry);
  // Judged by is_compressed, so .lzma files take the packed path as well.
  const bool packed = is_compressed(entry);
  if (const int code = download(callback, dir + "/diffs/" + from + "-" + to + "/" + remote_name(entry), false,
                                packed ? repo::utils::packed_bound(bound) : bound, patch))
    return code;
  try {
    if (packed) runtime::lzma::decompress(patch, static_cast<std::uint32_t>(bound));
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to unpack data: %s", &e);
    return repo::rc_invalid_product;
  }
  return 0;
}

int mirror_builder_t::fetcher_t::fetch_file(const repo::sh_update_cb_t& callback, const std::string& dir,
                                            const std::string& revision, const repo::entry_t& entry) {
  const std::string name = dir + "/" + revision + "/" + remote_name(entry);
  // Inside the built revision of the work directory; its parent directories are created first.
  const std::string target = join_path(work_dir(), name);
  runtime::file::create_path_to_file(runtime::lstr_t(target), 0755);
  std::string address;
  // Streamed to its place and checked by the downloader, a plain file kept in the file cache; a
  // packed one is kept as served, once what it unpacks to matched the listing.
  return rotate(name, [&] {
    if (entry.z0()) {
      downloader_.download_packed(callback, name, target, entry.md5(), entry.size(), address);
    } else {
      downloader_.download(callback, name, target, false, entry.md5(), entry.size(), address);
    }
  });
}

}  // namespace loader
