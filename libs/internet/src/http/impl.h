// network::http_t::impl_t: the settings of a client and the state of the request under way.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "curl/handle.h"
#include "internet/http/client.h"
#include "runtime/time/timegap.h"

namespace network {

class http_t::impl_t {
 public:
  impl_t(const std::function<bool()>& interrupted, http::stat_t* stat, runtime::logging::subsystem_t subsystem);
  ~impl_t();

  // One request to one server, with its tries (the transfer loop).
  void talk(if_writer_t& writer, const runtime::lstr_t& server, const runtime::lstr_t& query,
            std::string* address_used, const runtime::lstr_t& body, const runtime::lstr_t& content_type,
            bool head_only);
  // Fills `hints` for the server, or for the proxy when one is set.
  void resolve(const runtime::lstr_t& server);
  // Resolves one host into "host:port:address" entries appended to `list`; a host written as
  // an IPv6 literal gives the one entry "[address]:port".
  void resolve_name0(const runtime::lstr_t& text, std::list<std::string>& list, unsigned default_port);
  // Prepares the handle for one try; a new handle when asked or when there is none. `plain`:
  // the request sends no body and wants the body of the answer.
  void reinit(bool new_handle, bool plain);
  // Everything of the settings that reinit() gives the handle, as one text.
  std::string settings_key() const;
  // The request would carry credentials (of the server, the proxy, or in a secure header line).
  bool sends_credentials() const;

  // Answer processing, bound into the handle's callbacks.
  unsigned on_header(const char* block, unsigned size, if_writer_t& writer);
  unsigned on_data(const char* block, unsigned size, if_writer_t& writer);
  int on_debug(int type, char* block, unsigned size);
  void reset_writer(if_writer_t& writer);
  void assume_ok(if_writer_t& writer);
  void note_status();
  // Empties an answer record; its header lines and values are kept for the next answers.
  void recycle(return_t& record);
  // Starts a new answer within one try: everything but the header lines starts again.
  void restart_answer();

  bool ask_interrupted() const { return interrupted && interrupted(); }
  bool is_http() const { return proto == net_proto::http || proto == net_proto::https; }
  // The timeout in whole seconds; a non-zero limit below a second counts as 1.
  long timeout_seconds() const;

  const char* dns_servers = nullptr;
  http::progress_cb* progress = nullptr;
  std::uint64_t started = 0;
  http::stat_t* stat;
  runtime::timegap_t timeout;
  std::uint32_t resume_at = 0;
  std::uint32_t range_from = 0;
  int max_retry = 5;
  net_proto proto = net_proto::http;
  bool http_one = false;
  bool use_cache = true;
  bool use_cdn = true;
  bool http_two = true;
  cert_mode_t cert_mode = cert_mode_t::valid;
  std::string ca_file;
  std::string crl_file;
  ssh_mode_t ssh_mode = ssh_mode_t::pwd;
  std::string ssh_pubkey;
  std::string ssh_prikey;
  std::string ssh_known_hosts;
  std::string ssh_fingerprint;
  long server_auth_mask;
  long proxy_auth_mask;
  std::string agent_line;
  std::string server_credentials;
  std::string proxy_credentials;
  std::string accept_line;
  std::string modified_line;
  std::string proxy;
  std::list<std::string> user_headers;
  std::list<std::string> secure_headers;
  return_t answer;
  // The nodes of earlier answers' header lines and values, taken again by the next answers: a
  // client that has seen an answer of as many header lines allocates nothing for them.
  std::list<std::string> spare_lines;
  std::list<runtime::lstr_t> spare_values;
  std::vector<return_t::headers_t::node_type> spare_headers;
  bool ok = false;
  bool chunked = false;
  bool own_subsystem;
  std::string url;
  std::string status_note;
  std::function<bool()> interrupted;
  runtime::logging::subsystem_t subsystem;
  std::unique_ptr<curl_t> curl;
  // The handle holds the options of a plain request without credentials, made from the
  // settings `configured_key`.
  bool configured = false;
  std::string configured_key;
  std::string last_server;
  std::list<std::string> proxy_hints;
  std::list<std::string> hints;

  // The server credentials go only to the host the caller named, not to a CDN host.
  bool send_credentials = true;
  // What the caller's progress callback threw during the transfer: raised again, unchanged,
  // once the transfer has returned.
  std::exception_ptr caller_error;
};

}  // namespace network
