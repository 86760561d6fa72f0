/*
 * Splits a URL text into protocol, host, port, path and query. parse fills the object in place and
 * raises a parse exception on bad input, and the constructor turns that exception into error text.
 */
#include "internet/http/url_parts.h"

#include "internet/module/constants.h"
#include "network/address/host_port.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"

namespace network {

namespace {

[[noreturn]] void fail(const char* reason) { exceptions_namespace::parse_exception::raise("%s", reason); }

void parse(runtime::lstr_t rest, url_parts_t& out) {
  const std::uint32_t delimiter = rest.find_word(cons::lstr_proto_delim);
  if (delimiter != 0xFFFFFFFFu) {
    // The stored protocol keeps its "://", so base() can join the host straight to it. A URL that
    // starts with "://" gets no protocol.
    if (delimiter != 0) out.proto.assign(rest.data, delimiter + cons::lstr_proto_delim.length);
    rest = runtime::lstr_t(rest.data + delimiter + cons::lstr_proto_delim.length,
                           rest.length - delimiter - cons::lstr_proto_delim.length);
  }
  const std::uint32_t slash = rest.find('/');
  runtime::lstr_t server = slash == 0xFFFFFFFFu ? rest : runtime::lstr_t(rest.data, slash);
  runtime::lstr_t tail = slash == 0xFFFFFFFFu ? runtime::lstr_t() : runtime::lstr_t(rest.data + slash, rest.length - slash);
  // A port alone names no server; a colon without a port names no port (RFC 3986), but a colon
  // after a port is no part of it, and the transfer library refuses a URL that holds one.
  if (server.length == 0 || server.data[0] == ':') fail("server missed");
  // For "h:80:" the trailing colon is dropped, a port is then found, and the text is refused. "h:"
  // becomes host "h" with no port.
  const bool empty_port = server.data[server.length - 1] == ':';
  if (empty_port) --server.length;
  const host_port_t parsed = parse_host_port(server);
  if (empty_port && !parsed.port.empty()) fail("invalid port number");
  out.host = parsed.host;
  out.port = parsed.port;

  const std::uint32_t question = tail.find('?');
  runtime::lstr_t path = question == 0xFFFFFFFFu ? tail : runtime::lstr_t(tail.data, question);
  if (question != 0xFFFFFFFFu) out.args.assign(tail.data + question + 1, tail.length - question - 1);
  // For "h/a?x=1" the path is "/a" and args is "x=1". With no path the path is "/".
  if (path.length == 0) out.path = "/";
  else if (path.data[0] != '/') out.path = "/" + path.to_string();
  else out.path = path.to_string();
}

}  // namespace

url_parts_t::url_parts_t(const runtime::lstr_t& text) {
  try {
    parse(text, *this);
  } catch (const std::exception& e) {
    // Parts set before the failure stay filled, so callers must check error before using them.
    error = exceptions::impl::what(e);
  }
}

std::string url_parts_t::base() const { return port.empty() ? proto + host : proto + host + ":" + port; }

}  // namespace network
