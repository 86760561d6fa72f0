// Preparing the transfer handle for one try: header lines and options of the request.
#include <curl/curl.h>

#include <cstdlib>

#include "http/impl.h"
#include "internet/module/tunables.h"
#include "module/traces.h"
#include "network/address/host_port.h"
#include "network/exceptions/kinds.h"
#include "runtime/platform/platform.h"

namespace network {

namespace {

using detail::debug_trace;

// "user:hidden": the credentials as trace lines show them.
std::string hidden(const std::string& credentials) {
  // Only the text after the first colon is replaced, e.g. "ann:pw1" gives "ann:hidden"; a text
  // without a colon is returned as it is.
  const std::size_t colon = credentials.find(':');
  return colon == std::string::npos ? credentials : credentials.substr(0, colon + 1) + "hidden";
}

}  // namespace

// Builds a text that differs whenever any setting that reinit writes into the handle differs;
// reinit compares it with configured_key to decide whether a handle may be reused untouched. The
// first field packs the protocol number, the four flags and the timeout, e.g. "0-2c-z:30" for
// protocol 0 with HTTP/2, cache, no CDN, compression and a 30 s timeout.
std::string http_t::impl_t::settings_key() const {
  // NUL never occurs in these texts: the fields cannot run into each other.
  std::string key;
  key.reserve(256);
  const auto add = [&key](const std::string& text) {
    key += text;
    key += '\0';
  };
  add(std::to_string(static_cast<int>(proto)) + (http_one ? "1" : "-") + (http_two ? "2" : "-") +
      (use_cache ? "c" : "-") + (use_cdn ? "d" : "-") + (http::use_compression ? "z" : "-") + ":" +
      std::to_string(timeout_seconds()));
  // A null server list and an empty one both give an empty field, so they produce the same key.
  add(dns_servers != nullptr ? dns_servers : "");
  add(agent_line);
  add(accept_line);
  add(modified_line);
  add(proxy);
  // User headers go in as listed, so the same headers in another order count as other settings.
  for (const std::string& line : user_headers) add(line);
  return key;
}

// True when reinit would put credentials into the handle: server credentials only with a mask, a
// non-empty text and send_credentials set (talk sets it only for the caller's own host), proxy
// credentials with a mask and a text, or any secure header.
bool http_t::impl_t::sends_credentials() const {
  return (server_auth_mask != 0 && !server_credentials.empty() && send_credentials) ||
         (proxy_auth_mask != 0 && !proxy_credentials.empty()) || !secure_headers.empty();
}

// new_handle forces a fresh handle; plain means the request has no body and is not HEAD-only, as
// talk passes it.
void http_t::impl_t::reinit(bool new_handle, bool plain) {
  // A request of the same settings as the one before, both of them plain HTTP requests without
  // a body and without credentials, finds the handle as it needs it: its options and header
  // lines stay. Every other request starts from the library's defaults, and so does the one
  // after it.
  const bool keep = !new_handle && curl && plain && is_http() && configured && !sends_credentials() &&
                    settings_key() == configured_key;
  // A new handle is made when asked for or when none exists yet; otherwise the old one is either
  // kept as configured or reset to library defaults, which drops its earlier options and header
  // lines.
  if (new_handle || !curl) {
    debug_trace(subsystem, "%p: impl -> %screate", static_cast<void*>(this), curl ? "re" : "");
    auto fresh = std::make_unique<curl_t>(subsystem);
    curl = std::move(fresh);
  } else if (keep) {
    debug_trace(subsystem, "%p: impl -> reuse as configured", static_cast<void*>(this));
  } else {
    debug_trace(subsystem, "%p: impl -> reuse", static_cast<void*>(this));
    curl->reset();
  }
  // Set again on every path, a fresh handle included, so the handle always refers to this object's
  // secure header lines.
  curl->secure_headers = &secure_headers;
  debug_trace(subsystem, "%p: impl initing", static_cast<void*>(this));
  debug_trace(subsystem, "%p: impl reseting", static_cast<void*>(this));
  // The per-request state is cleared even when the handle is kept, so no answer, URL, status note
  // or caller error of the previous try carries into this one.
  recycle(answer);
  ok = false;
  chunked = false;
  url.clear();
  status_note.clear();
  caller_error = nullptr;
  debug_trace(subsystem, "%p: impl resetted", static_cast<void*>(this));
  resume_at = 0;
  range_from = 0;
  // Set before the early return so a kept handle still learns the protocol.
  curl->proto = proto;
  // A kept handle already holds all options and header lines set below.
  if (keep) return;
  // Kept for the next request only when nothing of this one may stay behind in the handle.
  configured = plain && is_http() && !sends_credentials();
  // The key is stored only when configured, so a later keep needs both the flag and an equal key.
  if (configured) configured_key = settings_key();

  // An empty list leaves the library's resolver settings alone; a failure to set the list is
  // logged at DEBUG3 and does not stop the request.
  if (dns_servers != nullptr && *dns_servers != '\0') {
    try {
      curl->set_opt(CURLOPT_DNS_SERVERS, dns_servers, "DNS_SERVERS");
      detail::log_at(subsystem, runtime::logging::msgclass::DEBUG3, "DNS server list set to '%s'", dns_servers);
    } catch (const exceptions_namespace::http_exception::shell& e) {
      detail::log_at(subsystem, runtime::logging::msgclass::DEBUG3,
                     "Unable to set DNS server list set to '%s' because of %s", dns_servers, e.what());
    }
  }

  if (!agent_line.empty()) {
    curl->add_header(agent_line);
  } else {
    // Without a configured agent line a fixed product text followed by the platform description is
    // sent, so each request carries a User-Agent line.
    curl->add_header(std::string("User-Agent: Kestrel Quillon/REL-1200-12.00.11.202103310/") +
                     runtime::platform_t::description());
  }
  if (!accept_line.empty()) curl->add_header(accept_line);
  if (!modified_line.empty()) curl->add_header(modified_line);
  if (!use_cache) {
    curl->add_header("Pragma: no-cache");
    curl->add_header("Cache-Control: no-cache");
  }
  if (use_cdn) curl->add_header("X-Kestrel-Flags: CDN");

  // SFTP and SCP share the SSH settings below: compression, authentication type and host key
  // checking.
  const bool ssh = proto == net_proto::sftp || proto == net_proto::scp;
  // For HTTP compression is only offered through Accept-Encoding when the tunable is on; for SSH
  // the same tunable switches it explicitly on or off.
  if (is_http() && http::use_compression) curl->set_opt(CURLOPT_ACCEPT_ENCODING, "gzip, deflate", "ACCEPT_ENCODING");
  if (ssh) curl->set_opt(CURLOPT_SSH_COMPRESSION, http::use_compression ? 1L : 0L, "SSH_COMPRESSION");
  // Keeps the library from using signals for its timeouts, which multithreaded programs need.
  curl->set_opt(CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
  // A cache timeout of 0 keeps the library from reusing earlier name lookups.
  curl->set_opt(CURLOPT_DNS_CACHE_TIMEOUT, 0L, "DNS_CACHE_TIMEOUT");

  debug_trace(subsystem, "%p: server auth='%s' mode=0x%lx", static_cast<void*>(this),
              hidden(server_credentials).c_str(), static_cast<unsigned long>(server_auth_mask));
  // Server credentials go only to the host marked by send_credentials; the mask picks the allowed
  // authentication schemes.
  if (server_auth_mask != 0 && !server_credentials.empty() && send_credentials) {
    curl->set_opt(CURLOPT_USERPWD, server_credentials.c_str(), "USERPWD");
    curl->set_opt(CURLOPT_HTTPAUTH, server_auth_mask, "HTTPAUTH");
  }
  debug_trace(subsystem, "%p: proxy='%s' auth='%s' mode=0x%lx", static_cast<void*>(this), proxy.c_str(),
              hidden(proxy_credentials).c_str(), static_cast<unsigned long>(proxy_auth_mask));
  if (!proxy.empty()) curl->set_opt(CURLOPT_PROXY, url_form(proxy).c_str(), "PROXY");
  if (proxy_auth_mask != 0 && !proxy_credentials.empty()) {
    curl->set_opt(CURLOPT_PROXYUSERPWD, proxy_credentials.c_str(), "PROXYUSERPWD");
    curl->set_opt(CURLOPT_PROXYAUTH, proxy_auth_mask, "PROXYAUTH");
  }
  if (ssh) {
    const bool pubkey = ssh_mode == ssh_mode_t::pubkey;
    // Exactly one SSH authentication type is allowed, chosen by ssh_mode.
    curl->set_opt(CURLOPT_SSH_AUTH_TYPES, pubkey ? long(CURLSSH_AUTH_PUBLICKEY) : long(CURLSSH_AUTH_PASSWORD),
                  "SSH_AUTH_TYPES");
    if (pubkey) {
      curl->set_opt(CURLOPT_SSH_PUBLIC_KEYFILE, ssh_pubkey.c_str(), "SSH_PUBLIC_KEYFILE");
      curl->set_opt(CURLOPT_SSH_PRIVATE_KEYFILE, ssh_prikey.c_str(), "SSH_PRIVATE_KEYFILE");
    }
    // The server's key is always checked: against the fingerprint, the known-hosts file or,
    // without either, the user's own known hosts.
    if (!ssh_fingerprint.empty()) {
      curl->set_opt(CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, ssh_fingerprint.c_str(), "SSH_HOST_PUBLIC_KEY_SHA256");
    }
    if (!ssh_known_hosts.empty()) {
      curl->set_opt(CURLOPT_SSH_KNOWNHOSTS, ssh_known_hosts.c_str(), "SSH_KNOWNHOSTS");
    } else if (ssh_fingerprint.empty()) {
      // Without HOME the path becomes "/.ssh/known_hosts".
      const char* home = std::getenv("HOME");
      const std::string known = std::string(home != nullptr ? home : "") + "/.ssh/known_hosts";
      curl->set_opt(CURLOPT_SSH_KNOWNHOSTS, known.c_str(), "SSH_KNOWNHOSTS");
    }
  }
  if (is_http()) {
    // http_one wins over http_two; with neither set HTTP/1.1 is asked for.
    const long version = http_one ? long(CURL_HTTP_VERSION_1_0)
                         : http_two ? long(CURL_HTTP_VERSION_2_0)
                                    : long(CURL_HTTP_VERSION_1_1);
    curl->set_opt(CURLOPT_HTTP_VERSION, version, "HTTP_VERSION");
  }
  // Error statuses and redirects come back as answers rather than library errors, because talk
  // acts on codes such as 204, 400, 416 and 5xx itself.
  curl->set_opt(CURLOPT_FAILONERROR, 0L, "FAILONERROR");
  curl->set_opt(CURLOPT_FOLLOWLOCATION, 0L, "FOLLOWLOCATION");
  // The same timeout bounds connecting, and a transfer that moves less than 1 byte per second for
  // timeout_seconds() seconds in a row is aborted.
  curl->set_opt(CURLOPT_CONNECTTIMEOUT, timeout_seconds(), "CONNECTTIMEOUT");
  curl->set_opt(CURLOPT_LOW_SPEED_TIME, timeout_seconds(), "LOW_SPEED_TIME");
  curl->set_opt(CURLOPT_LOW_SPEED_LIMIT, 1L, "LOW_SPEED_LIMIT");

  // User headers are added last, after all built-in lines.
  for (const std::string& line : user_headers) curl->add_header(line);
  debug_trace(subsystem, "%p: impl reinitted", static_cast<void*>(this));
}

}  // namespace network
