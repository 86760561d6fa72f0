// The transfer loop: one request with its name resolution, tries over the addresses, the
// HTTP/1.0 fallback, the update network's CDN redirects and the restart after a 416 answer.
#include <curl/curl.h>

#include <exception>

#include "http/impl.h"
#include "internet/http/status_texts.h"
#include "internet/http/url_parts.h"
#include "internet/http/writers.h"
#include "internet/module/constants.h"
#include "module/traces.h"
#include "network/address/host_port.h"
#include "network/address/url.h"
#include "network/dns/lookup.h"
#include "network/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/number.h"
#include "runtime/text/quote.h"
#include "runtime/time/timers.h"

namespace network {

namespace {

using detail::debug_trace;
using runtime::logging::msgclass::DEBUG1;
using runtime::logging::msgclass::DEBUG2;
using runtime::logging::msgclass::TRACE3;
using runtime::logging::msgclass::WARNING;

// Indexed by net_proto value, like the name table in settings.cpp; k_default_ports follows the
// same order, e.g. index 1 gives the HTTPS prefix and port 443.
const runtime::lstr_t* const k_prefixes[] = {&cons::lstr_ProtoHTTP, &cons::lstr_ProtoHTTPS, &cons::lstr_ProtoFTP,
                                             &cons::lstr_ProtoFTPS, &cons::lstr_ProtoSFTP,  &cons::lstr_ProtoSCP,
                                             &cons::lstr_ProtoFILE, &cons::lstr_ProtoSMB,   &cons::lstr_ProtoSMBS};
const unsigned k_default_ports[] = {80, 443, 21, 990, 22, 22, 80, 445, 445};

// The protocols whose servers honour a byte range; the others always send from the start.
bool honours_ranges(net_proto proto) {
  return proto != net_proto::scp && proto != net_proto::smb && proto != net_proto::smbs;
}

std::string grouped(std::uint64_t value) {
  return runtime::numbers::produce_grouping(runtime::number_to_string(static_cast<unsigned long long>(value)), 0, 3,
                                            '\'', ' ');
}

std::string quoted(const std::string& text) {
  std::string out;
  runtime::quote_string(text.data(), static_cast<unsigned>(text.size()), out);
  return out;
}

// The host and port of a server text, as credentials are bound to them.
std::string host_key(const runtime::lstr_t& server) {
  // The protocol prefix is stripped first so a URL with a prefix and a bare host:port text compare
  // equal; the host is lowercased, the port kept as written, so a text without a port gives a key
  // ending in a colon, which differs from one with the default port written out.
  runtime::lstr_t text = server;
  for (const runtime::lstr_t* prefix : k_prefixes) {
    if (text.starts_ic(*prefix)) {
      text = runtime::lstr_t(text.data + prefix->length, text.length - prefix->length);
      break;
    }
  }
  const url_parts_t parts(text);
  std::string key = parts.host;
  for (char& c : key) c = runtime::lstr_t::lc(c);
  return key + ":" + parts.port;
}

// Runs `complete` on every exit of the request; a failure of it while another failure is on
// its way is logged, and the first failure goes on.
class completion_t {
 public:
  // Records how many exceptions are in flight at construction, so the destructor can tell a normal
  // exit from unwinding even when talk itself runs during another unwind.
  completion_t(http_t::if_writer_t& writer, runtime::logging::subsystem_t subsystem)
      : writer_(writer), subsystem_(subsystem), exceptions_(std::uncaught_exceptions()) {}
  // noexcept(false) lets a failure of complete() on a normal exit reach talk's caller; throwing
  // while unwinding would terminate the program, hence the catch in the other branch.
  ~completion_t() noexcept(false) {
    if (std::uncaught_exceptions() == exceptions_) {
      writer_.complete();
      return;
    }
    try {
      writer_.complete();
    } catch (const std::exception& e) {
      exceptions::impl::log(0, subsystem_, "Unable to complete download writer because of %s", &e);
    }
  }

 private:
  http_t::if_writer_t& writer_;
  runtime::logging::subsystem_t subsystem_;
  int exceptions_;
};

}  // namespace

// Appends one entry per address of the host in the form "host:port:address"; the port falls back
// to default_port when the text names none.
void http_t::impl_t::resolve_name0(const runtime::lstr_t& text, std::list<std::string>& list, unsigned default_port) {
  debug_trace(subsystem, "%p: impl resolve_name0: _server='%.*s'", static_cast<void*>(this),
              static_cast<int>(text.length), text.data);
  const url_parts_t parts(text);
  // A text the URL parser rejects stops the request before any lookup.
  if (!parts.error.empty()) {
    exceptions_namespace::http_exception::raise("unable to parse hostname \"%.*s\" because of %s",
                                                static_cast<int>(text.length), text.data, parts.error.c_str());
  }
  debug_trace(subsystem, "%p: resolve_name0 url: proto='%s' srv='%s' port='%s' path='%s' args='%s'",
              static_cast<void*>(this), parts.proto.c_str(), parts.host.c_str(), parts.port.c_str(),
              parts.path.c_str(), parts.args.c_str());
  const std::string port = parts.port.empty() ? std::to_string(default_port) : parts.port;
  // An IPv6 literal (the only host in brackets that parses) is reached as written: there is
  // nothing to resolve, and the transfer library could not take a resolve entry for it (an
  // entry's host ends at its first colon).
  if (parts.host.starts_with('[')) {
    list.push_back(parts.host + ":" + port);
    debug_trace(subsystem, "%p: impl resolve_name0 done: '%.*s'", static_cast<void*>(this),
                static_cast<int>(list.back().size()), list.back().data());
    return;
  }
  debug_trace(subsystem, "%p: resolve_name0 DNS resolve: '%.*s'", static_cast<void*>(this),
              static_cast<int>(parts.host.size()), parts.host.data());
  dns::strings_t addresses;
  std::string error;
  dns::resolve_name(parts.host.c_str(), addresses, &error);
  // An empty result is the failure sign: the resolver's own message is raised when it gave one, a
  // generic one otherwise.
  if (addresses.empty()) {
    if (!error.empty()) exceptions_namespace::http_exception::raise("%s", error.c_str());
    exceptions_namespace::http_exception::raise("unable to resolve hostname \"%s\" because of unknown error",
                                                parts.host.c_str());
  }
  const std::string prefix = parts.host + ":" + port + ":";
  for (const std::string& address : addresses) {
    // Each address goes through the URL parser and loses its brackets, so an IPv6 result enters
    // the entry bare.
    std::string host = url_parts_t(runtime::lstr_t(address)).host;
    if (!host.empty() && host.front() == '[') host.erase(0, 1);
    if (!host.empty() && host.back() == ']') host.pop_back();
    list.push_back(prefix + host);
    debug_trace(subsystem, "%p: impl resolve_name0 done: '%.*s'", static_cast<void*>(this),
                static_cast<int>(list.back().size()), list.back().data());
  }
}

// Fills hints for talk. Through a proxy the proxy host is resolved instead, with port 3128 unless
// it names one, and only while proxy_hints is empty, so later servers reuse that first lookup;
// otherwise the server is resolved with the protocol's default port.
void http_t::impl_t::resolve(const runtime::lstr_t& server) {
  debug_trace(subsystem, "%p: impl resolve server='%.*s'", static_cast<void*>(this), static_cast<int>(server.length),
              server.data);
  if (!proxy.empty()) {
    if (proxy_hints.empty()) resolve_name0(runtime::lstr_t(proxy), proxy_hints, 3128);
    hints.insert(hints.end(), proxy_hints.begin(), proxy_hints.end());
  } else {
    // proto was range-checked by talk before this call, so the port table index is in bounds.
    resolve_name0(server, hints, k_default_ports[static_cast<int>(proto)]);
  }
  debug_trace(subsystem, "%p: impl resolve done", static_cast<void*>(this));
}

// Runs one request against one server text with retries: tries is max_retry (at least 1) times the
// number of resolved entries, e.g. 3 retries over 2 addresses give 6 tries. A library error moves
// the failed address to the back; a 416 answer restarts the download from byte 0; any other answer
// ends the loop and stays in answer.
void http_t::impl_t::talk(if_writer_t& writer, const runtime::lstr_t& server_text, const runtime::lstr_t& query,
                          std::string* address_used, const runtime::lstr_t& body,
                          const runtime::lstr_t& content_type, bool head_only) {
  // Hints are reused only for the same server text, compared ignoring case, with hints left from
  // before; a changed server also makes the first reinit build a new handle.
  bool changed = !server_text.ic_eq(runtime::lstr_t(last_server)) || hints.empty();
  debug_trace(subsystem,
              "Request: proto=%d http=%d.%d @%lu, cache=%s, retry=(%lu,%lus), server='%.*s' (%s) query='%.*s'",
              static_cast<int>(proto), http_two ? 2 : 1, http_one ? 0 : 1, static_cast<unsigned long>(resume_at),
              use_cache ? "yes" : "no", static_cast<unsigned long>(max_retry),
              static_cast<unsigned long>(timeout_seconds()), static_cast<int>(server_text.length), server_text.data,
              changed ? "changed" : "same", static_cast<int>(query.length), query.data);
  if (changed) {
    last_server = server_text.to_string();
    hints.clear();
  }
  runtime::lstr_t server = server_text;
  for (const runtime::lstr_t* prefix : k_prefixes) {
    if (server.starts_ic(*prefix)) {
      server = runtime::lstr_t(server.data + prefix->length, server.length - prefix->length);
      break;
    }
  }
  const int proto_index = static_cast<int>(proto);
  // Guards the k_prefixes and k_default_ports lookups, both of nine rows.
  if (proto_index < 0 || proto_index > 8) {
    exceptions_namespace::http_exception::raise("unknown protocol #%d", proto_index);
  }
  std::string target = k_prefixes[proto_index]->to_string() + url_form(server.to_string());
  // A slash is put between server and query when the query does not start with one.
  if (query.length != 0) {
    if (query.data[0] != '/') target += '/';
    url_encode(target, query);
  }

  // FILE transfers need no name resolution; a failed lookup forgets the server so the next call
  // resolves again.
  if (proto != net_proto::file && changed) {
    try {
      resolve(server);
    } catch (...) {
      last_server.clear();
      hints.clear();
      throw;
    }
  }
  const unsigned tries = static_cast<unsigned>(max_retry > 0 ? max_retry : 1) *
                         static_cast<unsigned>(hints.empty() ? 1 : hints.size());
  // 0xFFFFFFFF lets the writer pick its own resume point; protocols that ignore ranges start from
  // 0 instead, so no byte is appended twice.
  writer.restart_at(0xFFFFFFFFu);
  if (!honours_ranges(proto) && writer.restart != 0) writer.restart_at(0);
  std::string content_type_line;
  if (body.length != 0) {
    content_type_line = cons::lstr_CT.to_string() +
                        (content_type.length != 0 ? content_type.to_string() : std::string("application/octet-stream"));
  }
  // Declared after the setup that may throw, so complete() runs once the loop is entered, on every
  // way out of it.
  const completion_t completion(writer, subsystem);

  for (unsigned attempt = 0;;) {
    // A handle keeps the TLS connections made under its last certificate policy: a request under
    // another policy starts on a new handle.
    if (curl && is_ssl_proto(proto) && curl->cert_policy() != curl_t::cert_policy(cert_mode, ca_file, crl_file)) {
      changed = true;
    }
    // plain is false for a body or a HEAD request, so those never leave a reusable configuration
    // behind.
    reinit(changed, body.length == 0 && !head_only);
    url = target;
    if (body.length != 0) {
      curl->set_opt(CURLOPT_POST, 1L, "POST");
      curl->set_opt(CURLOPT_POSTFIELDS, static_cast<const void*>(body.data), "POSTFIELDS");
      curl->set_opt(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.length), "POSTFIELDSIZE");
      curl->set_opt(CURLOPT_POSTREDIR, 7L, "POSTREDIR");
      // Added after reinit on each try, because the handle's header lines are rebuilt each time a
      // body is sent.
      curl->add_header(content_type_line);
    }
    if (head_only) curl->set_opt(CURLOPT_NOBODY, 1L, "HEAD");
    try {
      if (runtime::logging::is_logged(subsystem, DEBUG2) != 0) {
        const char* version = !is_http() ? "" : http_one ? ", HTTP/1.0" : http_two ? ", HTTP/2.0" : ", HTTP/1.1";
        detail::log_at(subsystem, DEBUG2, "Requesting %s (try %u from %u%s, servers: '%s'%s)", quoted(url).c_str(),
                       attempt + 1, tries, proxy.empty() ? "" : (", via " + quoted(proxy)).c_str(),
                       hints.empty() ? "" : hints.front().c_str(), version);
      }
      // Checked before each try, so an interrupt between tries ends the loop without another
      // request.
      if (ask_interrupted()) break;
      // The resume point is read again on each try, so bytes the writer kept from a failed try are
      // not fetched again; the range is cleared explicitly because a handle that was not reset
      // still holds the previous one.
      resume_at = writer.restart;
      if (resume_at != 0) curl->set_opt(CURLOPT_RANGE, (std::to_string(resume_at) + "-").c_str(), "RANGE");
      else curl->set_opt(CURLOPT_RANGE, static_cast<const char*>(nullptr), "RANGE");
      curl->set_cert_mode(cert_mode, ca_file, crl_file);
      if (!is_http()) assume_ok(writer);
      // Reports the first entry, which after rotations is the address this try uses; through a
      // proxy or without hints the server text is reported.
      if (address_used != nullptr) *address_used = !proxy.empty() || hints.empty() ? server.to_string() : hints.front();
      // Hints are passed only when changed is set, that is after a new server, a new certificate
      // policy or a rotation.
      if (proto == net_proto::file) curl->clear_dns_hints();
      else if (changed) curl->set_dns_hints(hints);

      // The debug callback is installed only when statistics are kept or DEBUG3 is logged, sparing
      // the per-block calls otherwise.
      const bool traced = stat != nullptr ||
                          runtime::logging::is_logged(subsystem, runtime::logging::msgclass::DEBUG3) != 0;
      curl->perform(
          url, [this, &writer](const char* block, unsigned size) { return on_header(block, size, writer); },
          [this, &writer](const char* block, unsigned size) { return on_data(block, size, writer); },
          traced ? curl_t::debug_fn_t([this](int type, char* block, unsigned size) { return on_debug(type, block, size); })
                 : curl_t::debug_fn_t(),
          interrupted ? curl_t::stop_fn_t([this] { return ask_interrupted(); }) : curl_t::stop_fn_t());
      // An empty reason phrase is replaced by the table text, e.g. a bare 404 gets "Not Found".
      if (answer.text.empty()) answer.text = find_http_description(answer.code).to_string();
      if (answer.code != 416) {
        note_status();
        break;
      }
      // A server that answers 416 to every request uses up the tries, never loops.
      if (stat != nullptr) ++stat->requests_failed;
      note_status();
      // The increment counts the 416 try, e.g. with 2 tries a second 416 ends the loop and 416
      // stays the answer.
      if (++attempt >= tries) break;
      detail::log_at(subsystem, DEBUG2, "Response to %s is %s, will try from scratch", url.c_str(),
                     status_note.c_str());
      // With restart at 0 the next try sends no range and asks for the whole body.
      writer.restart_at(0);
    } catch (const exceptions_namespace::http_exception::shell& e) {
      // A stored caller_error is rethrown instead of the library error and ends the retries.
      if (caller_error) std::rethrow_exception(caller_error);
      // The library error of the last try reaches the caller unchanged.
      if (++attempt >= tries) throw;
      const bool stop = ask_interrupted();
      detail::log_at(subsystem, TRACE3, "Request %s #%u/%u (via %.*s) failed because of %s", url.c_str(), attempt,
                     tries, static_cast<int>(proxy.size()), proxy.data(),
                     stop ? "operation was interrupted" : e.what());
      if (stop) break;
      // The failed first entry moves to the back, e.g. A, B, C becomes B, C, A, and changed makes
      // the next reinit build a new handle and hand over the new order.
      if (proto != net_proto::file && hints.size() > 1) {
        hints.splice(hints.end(), hints, hints.begin());
        changed = true;
      }
    }
  }
}

// Wraps impl_t::talk with two fallbacks: an HTTP/1.1 or HTTP/2 answer of 400 or 5xx repeats the
// request under HTTP/1.0, at most once per call, and a 204 answer is taken as a CDN redirect whose
// location header names the next server. Statistics count each fallback as a failed request and
// the final answer once, as ok below 400 and failed from 400.
void http_t::talk(if_writer_t& writer, const runtime::lstr_t& server, const runtime::lstr_t& query,
                  std::string* address_used, std::string* cdn_server, const runtime::lstr_t& body,
                  const runtime::lstr_t& content_type, bool head_only) {
  impl_t& m = *impl_;
  // http_one comes back however talk() ends; leaving by an exception counts as a failed request.
  struct restore_t {
    impl_t& m;
    bool http_one;
    int exceptions = std::uncaught_exceptions();
    bool counted = false;
    ~restore_t() {
      m.http_one = http_one;
      if (!counted && std::uncaught_exceptions() != exceptions && m.stat != nullptr) ++m.stat->requests_failed;
    }
  } restore{m, m.http_one};

  m.started = runtime::timers::system();
  std::string current = server.to_string();
  const std::string configured_host = host_key(server);
  std::uint64_t pass_ns = 0;
  for (int redirects = 0;;) {
    const std::uint64_t pass_start = runtime::timers::steady();
    // Credentials are sent only while the current server has the host and port the caller gave;
    // after a CDN redirect to another host they are withheld.
    m.send_credentials = host_key(runtime::lstr_t(current)) == configured_host;
    m.talk(writer, runtime::lstr_t(current), query, address_used, body, content_type, head_only);
    pass_ns = runtime::timers::steady() - pass_start;
    const int code = m.answer.code;
    // Once http_one is set, later 400 or 5xx answers are returned as they are.
    if (!m.http_one && (code == 400 || (code >= 500 && code <= 599))) {
      if (m.stat != nullptr) ++m.stat->requests_failed;
      detail::log_at(m.subsystem, DEBUG1, " HTTP/1.1 response to %s is not OK %s, will try HTTP/1.0", m.url.c_str(),
                     m.status_note.c_str());
      m.http_one = true;
      continue;
    }
    // Any code but 204 ends the loop, the 503 set below included.
    if (code != 204) break;
    runtime::lstr_t location = m.answer.header(cons::lstr_cdn_location);
    // A missing header (null data) and an empty one both become 503, so the caller sees a failure
    // rather than an empty success.
    if (location.data == nullptr) {
      detail::log_at(m.subsystem, WARNING, "Response to %s is CDN redirect, but redirect location header missed",
                     m.url.c_str());
      m.answer.code = 503;
      break;
    }
    if (location.length == 0) {
      detail::log_at(m.subsystem, WARNING, "Response to %s is CDN redirect, but redirect location is empty",
                     m.url.c_str());
      m.answer.code = 503;
      break;
    }
    debug_trace(m.subsystem, "%p: CDN ref: %.*s", static_cast<void*>(&m), static_cast<int>(location.length),
                location.data);
    // Only an http or https prefix is stripped; the rest becomes the next server text while the
    // query stays the same.
    for (const runtime::lstr_t* prefix : {&cons::lstr_ProtoHTTP, &cons::lstr_ProtoHTTPS}) {
      if (location.starts_ic(*prefix)) {
        location = runtime::lstr_t(location.data + prefix->length, location.length - prefix->length);
        break;
      }
    }
    current = location.to_string();
    if (cdn_server != nullptr) *cdn_server = current;
    debug_trace(m.subsystem, "%p: CDN final: %.*s", static_cast<void*>(&m), static_cast<int>(current.size()),
                current.data());
    // At most five requests are made along a redirect chain: the location in the fifth 204 is not
    // followed and the answer becomes 503.
    if (++redirects <= 4) {
      detail::log_at(m.subsystem, TRACE3, "Request %.*s redirected to %.*s/%.*s", static_cast<int>(m.url.size()),
                     m.url.data(), static_cast<int>(current.size()), current.data(), static_cast<int>(query.length),
                     query.data);
      continue;
    }
    detail::log_at(m.subsystem, WARNING, "Too many CDN redirects for %s", m.url.c_str());
    m.answer.code = 503;
    break;
  }
  if (m.stat != nullptr) ++(m.answer.code >= 400 ? m.stat->requests_failed : m.stat->requests_ok);
  // Set before the code below, so restore_t does not count this request a second time if it
  // throws.
  restore.counted = true;
  // The answer moves into result, and m.answer gets result's old contents, which the next reinit
  // recycles.
  result.swap(m.answer);
  if (result.code >= 200 && result.code <= 299 && runtime::logging::is_logged(m.subsystem, TRACE3) != 0) {
    // Speed uses the last pass only, in milliseconds raised to at least 1 so the division never
    // sees zero, e.g. 500000 bytes in 250 ms give 2000000 per second.
    std::uint64_t ms = pass_ns / 1000000;
    if (ms == 0) ms = 1;
    detail::log_at(m.subsystem, TRACE3, "%s CPS, %s bytes in \"%s\"",
                   grouped(std::uint64_t(result.received) * 1000 / ms).c_str(), grouped(result.received).c_str(),
                   m.url.c_str());
  }
}

}  // namespace network
