#include "internet/http/url_parts.h"

#include "internet/module/constants.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"

namespace network {

namespace {

[[noreturn]] void fail(const char* reason) { exceptions_namespace::parse_exception::raise("%s", reason); }

void parse(runtime::lstr_t rest, url_parts_t& out) {
  const std::uint32_t delimiter = rest.find_word(cons::lstr_proto_delim);
  if (delimiter != 0xFFFFFFFFu) {
    if (delimiter != 0) out.proto.assign(rest.data, delimiter + cons::lstr_proto_delim.length);
    rest = runtime::lstr_t(rest.data + delimiter + cons::lstr_proto_delim.length,
                           rest.length - delimiter - cons::lstr_proto_delim.length);
  }
  const std::uint32_t slash = rest.find('/');
  runtime::lstr_t server = slash == 0xFFFFFFFFu ? rest : runtime::lstr_t(rest.data, slash);
  runtime::lstr_t tail = slash == 0xFFFFFFFFu ? runtime::lstr_t() : runtime::lstr_t(rest.data + slash, rest.length - slash);
  if (server.length == 0) fail("server missed");

  runtime::lstr_t port;
  if (server.data[0] == '[') {
    const std::uint32_t bracket = server.find(']');
    if (bracket == 0xFFFFFFFFu) fail("IPv6 closing bracket missed");
    out.host.assign(server.data, bracket + 1);
    const runtime::lstr_t after(server.data + bracket + 1, server.length - bracket - 1);
    if (after.length != 0) {
      if (after.data[0] != ':') fail("wrong characters after IPv6 address");
      port = runtime::lstr_t(after.data + 1, after.length - 1);
    }
  } else {
    const std::uint32_t colon = server.find(':');
    if (colon == 0xFFFFFFFFu) {
      out.host = server.to_string();
    } else {
      out.host.assign(server.data, colon);
      port = runtime::lstr_t(server.data + colon + 1, server.length - colon - 1);
    }
    // A port alone names no server.
    if (out.host.empty()) fail("server missed");
  }
  if (port.length != 0) {
    unsigned value = 0;
    for (std::uint32_t i = 0; i < port.length; ++i) {
      const char c = port.data[i];
      if (c < '0' || c > '9' || (value = value * 10 + unsigned(c - '0')) > 65535) fail("invalid port number");
    }
    out.port = port.to_string();
  }

  const std::uint32_t question = tail.find('?');
  runtime::lstr_t path = question == 0xFFFFFFFFu ? tail : runtime::lstr_t(tail.data, question);
  if (question != 0xFFFFFFFFu) out.args.assign(tail.data + question + 1, tail.length - question - 1);
  if (path.length == 0) out.path = "/";
  else if (path.data[0] != '/') out.path = "/" + path.to_string();
  else out.path = path.to_string();
}

}  // namespace

url_parts_t::url_parts_t(const runtime::lstr_t& text) {
  try {
    parse(text, *this);
  } catch (const std::exception& e) {
    error = exceptions::impl::what(e);
  }
}

std::string url_parts_t::base() const { return port.empty() ? proto + host : proto + host + ":" + port; }

}  // namespace network
