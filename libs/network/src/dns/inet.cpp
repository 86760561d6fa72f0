/*
 * Converts IPv4 and IPv6 addresses between text and binary form. The parsers take only bare
 * literals: IPv4 text limited to number characters, and IPv6 text, bracketed or not, with an
 * optional "%scope" number. The formatters write dotted IPv4 and bracketed IPv6, adding the scope
 * only when it is nonzero. The C-style wrappers at the end return 0 on success and -1 on failure.
 */
#include "network/dns/inet.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "core/number.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/text/format.h"
#include "runtime/text/lstr.h"

namespace dns {

namespace {

// inet_aton also takes text after a blank ("1.2.3.4 anything"): only the address itself
// counts as a literal here.
bool plain_ipv4_text(const char* text) {
  // Empty text fails, and so does any blank, sign or letter beyond a-f. The hex letters and x stay
  // allowed for inet_aton's 0x forms.
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (std::strchr("0123456789abcdefABCDEFxX.", *p) == nullptr) return false;
  }
  return true;
}

// The address, then optionally "%" and a scope number (decimal, "0x" hexadecimal or octal).
bool parse_ipv6(runtime::lstr_t text, in6_addr& addr, int* scope) {
  const std::uint32_t percent = text.find('%');
  // find gives 0xFFFFFFFF when there is no '%', and then the whole text is the address.
  const runtime::lstr_t address(text.data, percent == 0xFFFFFFFFu ? text.length : percent);
  char buffer[INET6_ADDRSTRLEN];
  // The address must fit together with its terminator, because inet_pton needs a C string.
  if (address.length == 0 || address.length >= sizeof buffer) return false;
  std::memcpy(buffer, address.data, address.length);
  buffer[address.length] = '\0';
  in6_addr parsed;
  if (::inet_pton(AF_INET6, buffer, &parsed) != 1) return false;
  std::uint64_t scope_id = 0;
  if (percent != 0xFFFFFFFFu) {
    bool too_big = false;
    try {
      // The scope must lie in 0..0xFFFFFFFF, so "fe80::1%2" gives scope 2. A scope that
      // bounded_number rejects as a number makes the parse fail.
      scope_id = network::detail::bounded_number(runtime::lstr_t(text.data + percent + 1, text.length - percent - 1), 0,
                                                 0xFFFFFFFFu, too_big);
    } catch (const exceptions_namespace::number_format_exception::shell&) {
      return false;
    }
    if (too_big) return false;
  }
  // addr and scope are written only on success.
  addr = parsed;
  if (scope != nullptr) *scope = static_cast<int>(static_cast<unsigned>(scope_id));
  return true;
}

}  // namespace

bool dinet_aton(const char* text, in_addr& addr) {
  if (text == nullptr || !plain_ipv4_text(text)) return false;
  return ::inet_aton(text, &addr) != 0;
}

char* dinet_ntoa(in_addr addr, char* buf, bool network_order) {
  const std::uint32_t value = network_order ? ntohl(addr.s_addr) : addr.s_addr;
  runtime::d_format_buf(buf, 16, "%u.%u.%u.%u", value >> 24, (value >> 16) & 255, (value >> 8) & 255, value & 255);
  return buf;
}

void dinet_ntoa(in_addr addr, std::string& out, bool network_order) {
  char buf[16];
  out += dinet_ntoa(addr, buf, network_order);
}

bool dinet6_aton(const char* text, in6_addr& addr, int* scope) {
  if (text == nullptr) return false;
  runtime::lstr_t view(text);
  if (view.length == 0) return false;
  if (view.data[0] == '[') {
    // A bracket needs its partner and something inside, so "[]" and "fe80::1]" both fail with
    // EINVAL. Null or empty text fails without setting errno.
    if (view.length < 3 || view.data[view.length - 1] != ']') {
      errno = EINVAL;
      return false;
    }
    view = runtime::lstr_t(view.data + 1, view.length - 2);
  } else if (view.data[view.length - 1] == ']') {
    errno = EINVAL;
    return false;
  }
  if (!parse_ipv6(view, addr, scope)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

char* dinet6_ntoa(in6_addr addr, char* buf, unsigned size, int scope) {
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &addr, text, sizeof text) == nullptr) return nullptr;
  char scope_text[16] = "";
  if (scope != 0) runtime::d_format_buf(scope_text, sizeof scope_text, "%%%u", static_cast<unsigned>(scope));
  // Room for the brackets, address, scope text and terminator, e.g. "[fe80::1%2]" needs 1 + 7 + 2
  // + 1 + 1 = 12 bytes.
  const std::size_t needed = 1 + std::strlen(text) + std::strlen(scope_text) + 1 + 1;
  if (size < needed) {
    errno = ENOSPC;
    return nullptr;
  }
  runtime::d_format_buf(buf, size, "[%s%s]", text, scope_text);
  return buf;
}

void dinet6_ntoa_ex(in6_addr addr, std::string& out, int scope) {
  char buf[109];
  if (dinet6_ntoa(addr, buf, sizeof buf, scope) != nullptr) {
    out += buf;
    return;
  }
  // On failure the error text goes into the brackets in place of the address.
  const runtime::error_saver_t saved;
  out += "[" + get_last_error(saved) + "]";
}

bool is_ip_address(const std::string& text) {
  in_addr v4;
  in6_addr v6;
  // IPv4 literals and IPv6 literals, bracketed or bare, both count.
  return dinet_aton(text.c_str(), v4) || dinet6_aton(text.c_str(), v6, nullptr);
}

}  // namespace dns

int dns_inet_aton(const char* text, in_addr* addr) { return dns::dinet_aton(text, *addr) ? 0 : -1; }

int dns_inet6_aton(const char* text, in6_addr* addr, int* scope) {
  return dns::dinet6_aton(text, *addr, scope) ? 0 : -1;
}
