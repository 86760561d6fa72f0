// network::http_t: the synchronous transfer client. One call of talk() fetches one resource
// over HTTP, HTTPS, FTP, FTPS, SFTP, SCP, SMB, SMBS or a local file into a download writer
// (internet/http/writers.h), on the calling thread, with name resolution of its own, tries
// over the server's addresses, the update network's CDN redirects and resumed downloads.
//
//   network::http_t client(interrupted, &stats, 0);
//   client.use_proto(network::net_proto::https);
//   network::http_string_writer_t body;
//   client.talk(body, "updates.example:8443/base", "products");
//   if (client.result.code == 200) use(body.data);
//
// A client belongs to one thread at a time; every setter takes effect from the next request.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "internet/http/settings.h"
#include "runtime/logging/subsystem.h"
#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"

namespace network {

namespace http {

class progress_cb;

// Transfer counters of the clients that are given the record; owned by the caller.
struct stat_t {
  runtime::atomic::value64u_t bytes_out;        // header, data and TLS bytes sent
  runtime::atomic::value64u_t bytes_in;         // header, data and TLS bytes received
  runtime::atomic::value64u_t requests_ok;      // talk() ended with a status below 400 (or none)
  runtime::atomic::value64u_t requests_failed;  // status 400 or more, talk() left by an exception,
                                                // each switch to HTTP/1.0 and each 416 restart
};

// Header names are matched without regard to case (HTTP/2 delivers them in lower case).
struct header_name_less {
  bool operator()(const runtime::lstr_t& a, const runtime::lstr_t& b) const noexcept { return a.ic_lt(b); }
};

}  // namespace http

class http_t {
 public:
  class if_writer_t;  // internet/http/writers.h
  class impl_t;

  // The transfer library is set up when this library is loaded; nothing is left to do.
  class init_t {
   public:
    init_t() noexcept {}
    ~init_t() {}
  };

  // The answer of one request. The header views point into `lines`, which the record owns:
  // records move (the views stay valid) but are not copied.
  struct return_t {
    using headers_t = std::map<runtime::lstr_t, std::list<runtime::lstr_t>, http::header_name_less>;

    std::list<std::string> lines;  // every header line received, trimmed, newest first
    int code = -1;                 // status code; -1 while no status line was seen
    std::string text;              // status text
    headers_t headers;             // values by name, in arrival order
    std::uint32_t expected = 0xFFFFFFFFu;  // total size of the resource (resume offset included)
    std::uint32_t received = 0;            // body bytes of this try

    return_t() = default;
    return_t(return_t&&) noexcept = default;
    return_t& operator=(return_t&&) noexcept = default;
    return_t(const return_t&) = delete;
    return_t& operator=(const return_t&) = delete;

    // Exchanges the whole answer, header lines included.
    void swap(return_t& other) noexcept;
    // The first value of a header, or an empty view with null data when it is absent.
    runtime::lstr_t header(const runtime::lstr_t& name) const;
  };

  // `interrupted` (may be empty) is asked between tries and at every block whether the caller
  // wants the transfer stopped; `stat` may be null. A `subsystem` of 0 logs under the
  // subsystem of the protocol in use; any other value serves for every protocol.
  http_t(const std::function<bool()>& interrupted, http::stat_t* stat, runtime::logging::subsystem_t subsystem);
  virtual ~http_t();
  http_t(const http_t&) = delete;
  http_t& operator=(const http_t&) = delete;

  static void init() {}
  static void free() {}

  // Performs one request into `writer`. `server` is a host with an optional ":" port and base
  // path (a scheme prefix is ignored); `query` the path below it. `address_used` receives the
  // address of the last try, `cdn_server` the server named by each followed CDN redirect. A
  // non-empty `body` makes the request a POST of that body. The answer is left in `result`;
  // HTTP error answers are not exceptions. Throws http_exception (SSL_exception for TLS and
  // certificate failures) when the tries are used up, and what the caller's own callbacks
  // throw.
  void talk(if_writer_t& writer, const runtime::lstr_t& server, const runtime::lstr_t& query,
            std::string* address_used = nullptr, std::string* cdn_server = nullptr,
            const runtime::lstr_t& body = runtime::lstr_t(), const runtime::lstr_t& content_type = runtime::lstr_t(),
            bool head_only = false);

  void use_proto(net_proto proto);
  net_proto get_proto() const;
  // "host:port", an IPv6 literal in brackets with an optional scope ("[fe80::1%eth0]:3128"), with
  // an optional scheme ("socks5://host:1080"). ":3128" is appended to a text that holds no ':',
  // or none after an IPv6 literal's closing bracket ("[::1]"); any other text, "http://127.0.0.1"
  // too, is stored as it stands; empty: no proxy.
  void use_proxy(const runtime::lstr_t& proxy);
  void proxy_auth(const runtime::lstr_t& user, const runtime::lstr_t& password);
  void proxy_auth(const runtime::lstr_t& credentials);  // "user:password"
  void proxy_auth_mode(unsigned long mode);             // bits of network::auth_mode
  void server_auth(const runtime::lstr_t& user, const runtime::lstr_t& password);
  void server_auth(const runtime::lstr_t& credentials);  // "user:password"
  void server_auth_mode(unsigned long mode);             // bits of network::auth_mode
  // A null file name keeps the one set before.
  void ssl_mode(cert_mode_t mode, const char* ca_file, const char* crl_file);
  void ssh_mode(ssh_mode_t mode, const char* public_key_file, const char* private_key_file);
  // How SFTP and SCP know their server: an OpenSSH known-hosts file and the SHA-256 fingerprint
  // of the server's key (base64, as "ssh-keygen -l" shows it after "SHA256:"); a null pointer
  // keeps the setting. Without either, ~/.ssh/known_hosts serves. A server whose key is not
  // known is refused.
  void ssh_host_key(const char* known_hosts, const char* fingerprint);
  // Empty: the default User-Agent line.
  void user_agent(const runtime::lstr_t& agent);
  // Empty: no such line.
  void accept_content(const runtime::lstr_t& types);
  void if_modified_since(const runtime::lstr_t& date);
  // A raw header line; a `secure` line is shown hidden in traces.
  void user_header(const runtime::lstr_t& line, bool secure);
  void clear_user_headers();
  // Tries per address; 0 or less: 5.
  void max_retry(int tries);
  // Connect limit and low-speed time in seconds; 0 or less: KSTCSD_HTTP_TIMEOUT.
  void set_timeout(int seconds);
  void use_cache(bool on);
  void use_cdn(bool on);
  void use_http_one(bool on);
  void use_http_two(bool on);
  // Receives the progress of every body block; null removes it. Not owned.
  void set_progress(http::progress_cb* progress);
  // DNS servers of the transfer library; the caller keeps the text alive.
  void set_dns_servers(const char* servers);
  void interrupted(const std::function<bool()>& predicate);

  bool interrupted() const;
  bool is_http_one() const;
  bool is_http_two() const;

  // The answer of the last finished talk().
  return_t result;

 private:
  std::unique_ptr<impl_t> impl_;
};

}  // namespace network
