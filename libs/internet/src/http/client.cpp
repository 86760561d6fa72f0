/*
 * Holds the answer record's helpers and the public http_t front end, which forwards to impl_t. The
 * setters only store values in impl_t. use_proto is the one that also reaches an existing transfer
 * handle, to point its logging at the protocol's subsystem. The stored settings are read when
 * reinit() prepares the handle for a try. The answer fields that swap() exchanges are the ones
 * that recycle() resets.
 */
#include <curl/curl.h>

#include "http/auth_mask.h"
#include "http/impl.h"
#include "internet/http/writers.h"
#include "module/setup_internal.h"
#include "module/traces.h"
#include "network/setup/subsystems.h"
#include "runtime/exceptions/kinds.h"

namespace network {

void http_t::return_t::swap(return_t& other) noexcept {
  lines.swap(other.lines);
  std::swap(code, other.code);
  text.swap(other.text);
  headers.swap(other.headers);
  std::swap(expected, other.expected);
  std::swap(received, other.received);
}

// For a repeated header this is the first value received; an absent name, or one with no values,
// gives an empty view.
runtime::lstr_t http_t::return_t::header(const runtime::lstr_t& name) const {
  const auto found = headers.find(name);
  return found == headers.end() || found->second.empty() ? runtime::lstr_t() : found->second.front();
}

// A subsystem of 0 selects SS_CURL_HTTP and lets use_proto switch it per protocol; a non-zero one
// is marked own and kept.
http_t::impl_t::impl_t(const std::function<bool()>& predicate, http::stat_t* statistics,
                       runtime::logging::subsystem_t log_subsystem)
    : stat(statistics),
      timeout(static_cast<std::int64_t>(detail::default_timeout), 0),
      server_auth_mask(static_cast<long>(CURLAUTH_ANY)),
      proxy_auth_mask(static_cast<long>(CURLAUTH_ANY)),
      own_subsystem(log_subsystem != 0),
      interrupted(predicate),
      subsystem(log_subsystem != 0 ? log_subsystem : runtime::logging::SS_CURL_HTTP.id) {
  detail::debug_trace(subsystem, "%p: impl created", static_cast<void*>(this));
}

http_t::impl_t::~impl_t() { detail::debug_trace(subsystem, "%p: impl destroyed", static_cast<void*>(this)); }

long http_t::impl_t::timeout_seconds() const { return static_cast<long>(timeout.getround(0, 0)); }

http_t::http_t(const std::function<bool()>& interrupted, http::stat_t* stat, runtime::logging::subsystem_t subsystem)
    : impl_(std::make_unique<impl_t>(interrupted, stat, subsystem)) {}

http_t::~http_t() = default;

// An unchanged protocol returns at once; a caller-given subsystem is kept, and any other protocol
// maps to its own log subsystem or raises.
void http_t::use_proto(net_proto proto) {
  if (proto == impl_->proto) return;
  impl_->proto = proto;
  if (impl_->own_subsystem) return;
  using namespace runtime::logging;
  subsystem_t subsystem = 0;
  switch (proto) {
    case net_proto::http: subsystem = SS_CURL_HTTP; break;
    case net_proto::https: subsystem = SS_CURL_HTTPS; break;
    case net_proto::ftp: subsystem = SS_CURL_FTP; break;
    case net_proto::ftps: subsystem = SS_CURL_FTPS; break;
    case net_proto::sftp: subsystem = SS_CURL_SFTP; break;
    case net_proto::scp: subsystem = SS_CURL_SCP; break;
    case net_proto::file: subsystem = SS_CURL_FILE; break;
    case net_proto::smb: subsystem = SS_CURL_SMB; break;
    case net_proto::smbs: subsystem = SS_CURL_SMBS; break;
    default:
      exceptions_namespace::BUG_exception::raise("unknown network transfer protocol #%u", static_cast<unsigned>(proto));
  }
  impl_->subsystem = subsystem;
  // A handle that already exists logs under the new subsystem too.
  if (impl_->curl) impl_->curl->subsystem = subsystem;
}

net_proto http_t::get_proto() const { return impl_->proto; }

void http_t::use_proxy(const runtime::lstr_t& proxy) {
  impl_->proxy.clear();
  impl_->proxy_hints.clear();
  if (proxy.length == 0) return;
  impl_->proxy = proxy.to_string();
  // Only a text without a colon gets the port; one with a colon, a scheme's too, is kept as it
  // stands. An IPv6 literal holds colons of its own within its brackets: a port follows them.
  const std::uint32_t bracket = proxy.r_find(']');
  const runtime::lstr_t after =
      bracket == 0xFFFFFFFFu ? proxy : runtime::lstr_t(proxy.data + bracket + 1, proxy.length - bracket - 1);
  if (!after.contain(':')) impl_->proxy += ":3128";
}

// Stored as "user:password"; an empty user clears the credentials, whatever the password is.
void http_t::proxy_auth(const runtime::lstr_t& user, const runtime::lstr_t& password) {
  impl_->proxy_credentials.clear();
  if (user.length != 0) impl_->proxy_credentials = user.to_string() + ":" + password.to_string();
}

// Takes the "user:password" text as given; an empty one clears the credentials.
void http_t::proxy_auth(const runtime::lstr_t& credentials) { impl_->proxy_credentials = credentials.to_string(); }

void http_t::proxy_auth_mode(unsigned long mode) { impl_->proxy_auth_mask = http::auth_mask(mode); }

void http_t::server_auth(const runtime::lstr_t& user, const runtime::lstr_t& password) {
  impl_->server_credentials.clear();
  if (user.length != 0) impl_->server_credentials = user.to_string() + ":" + password.to_string();
}

void http_t::server_auth(const runtime::lstr_t& credentials) { impl_->server_credentials = credentials.to_string(); }

void http_t::server_auth_mode(unsigned long mode) { impl_->server_auth_mask = http::auth_mask(mode); }

// A null path keeps the earlier value, so this call cannot clear a path.
void http_t::ssl_mode(cert_mode_t mode, const char* ca_file, const char* crl_file) {
  impl_->cert_mode = mode;
  if (ca_file != nullptr) impl_->ca_file = ca_file;
  if (crl_file != nullptr) impl_->crl_file = crl_file;
}

void http_t::ssh_mode(ssh_mode_t mode, const char* public_key_file, const char* private_key_file) {
  impl_->ssh_mode = mode;
  if (public_key_file != nullptr) impl_->ssh_pubkey = public_key_file;
  if (private_key_file != nullptr) impl_->ssh_prikey = private_key_file;
}

void http_t::ssh_host_key(const char* known_hosts, const char* fingerprint) {
  if (known_hosts != nullptr) impl_->ssh_known_hosts = known_hosts;
  if (fingerprint != nullptr) {
    const runtime::lstr_t text(fingerprint);
    // The 7-character "SHA256:" prefix is dropped: "SHA256:abc" is stored as "abc"; other texts
    // are stored as they are.
    impl_->ssh_fingerprint = text.starts("SHA256:") ? std::string(fingerprint + 7) : std::string(fingerprint);
  }
}

namespace {

// An empty value clears the stored line; otherwise the line is the name followed by the value.
void set_line(std::string& line, const char* name, const runtime::lstr_t& value) {
  if (value.length == 0) line.clear();
  else line = name + value.to_string();
}

}  // namespace

void http_t::user_agent(const runtime::lstr_t& agent) { set_line(impl_->agent_line, "User-Agent: ", agent); }

void http_t::accept_content(const runtime::lstr_t& types) { set_line(impl_->accept_line, "Accept: ", types); }

void http_t::if_modified_since(const runtime::lstr_t& date) {
  set_line(impl_->modified_line, "If-Modified-Since: ", date);
}

// Empty lines are ignored; secure ones are also listed in secure_headers, which on_debug compares
// with outgoing lines to hide them.
void http_t::user_header(const runtime::lstr_t& line, bool secure) {
  if (line.length == 0) return;
  impl_->user_headers.push_back(line.to_string());
  if (secure) impl_->secure_headers.push_back(line.to_string());
}

// secure_headers is left as it is.
void http_t::clear_user_headers() { impl_->user_headers.clear(); }

// Zero or a negative count sets 5.
void http_t::max_retry(int tries) { impl_->max_retry = tries > 0 ? tries : 5; }

void http_t::set_timeout(int seconds) {
  // Zero or a negative count sets detail::default_timeout.
  impl_->timeout = runtime::timegap_t(seconds > 0 ? seconds : static_cast<std::int64_t>(detail::default_timeout), 0);
}

void http_t::use_cache(bool on) { impl_->use_cache = on; }
void http_t::use_cdn(bool on) { impl_->use_cdn = on; }
void http_t::use_http_one(bool on) { impl_->http_one = on; }
void http_t::use_http_two(bool on) { impl_->http_two = on; }
// on_data calls it for each body block.
void http_t::set_progress(http::progress_cb* progress) { impl_->progress = progress; }

void http_t::set_dns_servers(const char* servers) {
  // Only the pointer is stored, so the caller's text must stay valid while the client uses it.
  impl_->dns_servers = servers;
  detail::debug_trace(impl_->subsystem, "Set DHS servers to '%s'", servers != nullptr ? servers : "");
}

void http_t::interrupted(const std::function<bool()>& predicate) { impl_->interrupted = predicate; }

// False when no predicate is set.
bool http_t::interrupted() const { return impl_->ask_interrupted(); }
bool http_t::is_http_one() const { return impl_->http_one; }
// http_one wins over http_two.
bool http_t::is_http_two() const { return impl_->http_two && !impl_->http_one; }

}  // namespace network
