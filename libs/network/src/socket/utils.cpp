/*
 * Socket helpers in two layers. The utils overloads act on asio sockets: each tries a setting and,
 * when it fails, logs a warning under the Socket subsystem instead of throwing. The plain
 * functions act on native descriptors through setsockopt and getsockopt and report failure through
 * their return value. utils::set_linger is the only asio helper that goes through the descriptor
 * layer, and it reads errno for its warning. The remaining functions append socket types and
 * addresses as text to a caller's string, and find the host name.
 */
#include "network/socket/utils.h"

#include <netinet/tcp.h>
#include <unistd.h>

#include <asio/ip/multicast.hpp>
#include <asio/ip/unicast.hpp>

#include <cstring>

#include "network/core/error.h"
#include "network/dns/inet.h"
#include "network/dns/lookup.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/setup/subsystems.h"
#include "runtime/logging/log.h"

namespace network {

namespace utils {

namespace {

// Logs only when the Socket subsystem has warnings enabled; is_logged gives the nonzero code to
// log with, or zero to skip.
void warn(const std::string& name, const char* action, const std::error_code& error) {
  if (const unsigned code =
          runtime::logging::is_logged(runtime::logging::SS_SOCKET, runtime::logging::msgclass::WARNING)) {
    runtime::logging::log(code, "%s: unable to %s because of %s", name.c_str(), action, network::error(error).c_str());
  }
}

template <class Socket>
void set_unicast_hops(Socket* socket, const std::string& name, int ttl) {
  std::error_code error;
  socket->set_option(asio::ip::unicast::hops(ttl), error);
  if (error) warn(name, "set IP_TTL option", error);
}

template <class Socket>
void set_non_blocking(Socket* socket, const std::string& name) {
  std::error_code error;
  socket->non_blocking(true, error);
  // A failure is reported only if the socket is still blocking afterwards; if it ended up
  // non-blocking anyway, the error is ignored.
  if (error && !socket->non_blocking()) warn(name, "set O_NONBLOCK handle flag", error);
}

}  // namespace

void set_ipttl(asio::ip::udp::socket* socket, const std::string& name, int ttl) { set_unicast_hops(socket, name, ttl); }
void set_ipttl(asio::ip::tcp::socket* socket, const std::string& name, int ttl) { set_unicast_hops(socket, name, ttl); }

void set_mcastttl(asio::ip::udp::socket* socket, const std::string& name, int hops) {
  // The range check happens at construction, before any error_code call, so an out-of-range value
  // propagates to the caller instead of becoming a warning.
  const asio::ip::multicast::hops option(hops);  // raises std::out_of_range outside 0..255
  std::error_code error;
  socket->set_option(option, error);
  if (error) warn(name, "set IP_TTL option", error);
}

void set_linger(asio::ip::tcp::socket* socket, const std::string& name, bool on, int seconds) {
  // network::set_linger returns false after setsockopt has set errno, and errno is read at once,
  // before another call can change it.
  if (network::set_linger(socket->native_handle(), on, seconds)) return;
  warn(name, "enable linger option", std::error_code(errno, std::system_category()));
}

void set_nodelay(asio::ip::tcp::socket* socket, const std::string& name, bool on) {
  std::error_code error;
  socket->set_option(asio::ip::tcp::no_delay(on), error);
  if (!error) return;
  // On failure the option is read back, and if it already holds the requested value (for example
  // on is true and the read-back is true), no warning is logged.
  asio::ip::tcp::no_delay current;
  std::error_code read_error;
  socket->get_option(current, read_error);  // a read-back of another size raises std::length_error
  if (!read_error && current.value() == on) return;
  warn(name, "set TCP_NODELAY socket mode", error);
}

void set_non_block(asio::ip::udp::socket* socket, const std::string& name) { set_non_blocking(socket, name); }
void set_non_block(asio::ip::tcp::socket* socket, const std::string& name) { set_non_blocking(socket, name); }
void set_non_block(asio::ip::tcp::acceptor* socket, const std::string& name) { set_non_blocking(socket, name); }

std::string get_addr(const detail::stream_endpoints_variant& endpoint) {
  // Formats whichever endpoint type the variant holds, with the same flags as the socket overload
  // below.
  return std::visit([](const auto& e) { return detail::format_tcp_endpoint(e, true, false, true); }, endpoint);
}

std::string get_addr(const stream_socket_ptrs_variant& socket) {
  return std::visit(
      [](const auto& s) {
        // Produces "local -> remote" from the socket's two endpoints.
        return detail::format_tcp_endpoint(s->local_endpoint(), true, false, true) + " -> " +
               detail::format_tcp_endpoint(s->remote_endpoint(), true, false, true);
      },
      socket);
}

}  // namespace utils

namespace {

// Passes the int option by address; returns true only when setsockopt returned 0.
bool set_int_option(int socket, int level, int option, int value) {
  return ::setsockopt(socket, level, option, &value, sizeof value) == 0;
}

// The family and type words of get_sock_type.
const char* type_word(int type, const char* stream, const char* datagram, const char* raw, const char* seq) {
  switch (type) {
    case SOCK_STREAM:
      return stream;
    case SOCK_DGRAM:
      return datagram;
    case SOCK_RAW:
      return raw;
    case SOCK_SEQPACKET:
      return seq;
    // Any other type gives null, and the callers then write the type number instead.
    default:
      return nullptr;
  }
}

}  // namespace

bool set_keepalive(int socket, bool on, unsigned idle_seconds) {
  if (!set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0)) return false;
  // Turning keepalive off, or passing idle_seconds 0, leaves TCP_KEEPIDLE untouched and reports
  // success after SO_KEEPALIVE alone.
  if (!on || idle_seconds == 0) return true;
  return set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle_seconds));
}

bool set_linger(int socket, bool on, int seconds) {
  // seconds is masked to its low 16 bits, so 65537 becomes 1; the masked value is stored even when
  // on is false.
  const ::linger value{on ? 1 : 0, seconds & 0xFFFF};
  return ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

bool set_nodelay(int socket, bool on) { return set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

bool is_sock_listen(int socket, int type) {
  // Only stream sockets can listen, so other types return false without a system call; a failing
  // getsockopt also counts as not listening.
  if (type != SOCK_STREAM) return false;
  int listening = 0;
  socklen_t length = sizeof listening;
  return ::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

int destroy_socket(int socket) {
  ::shutdown(socket, SHUT_RDWR);
  // The result of shutdown is ignored, so a socket that was never connected is still closed; the
  // value returned is that of close.
  return ::close(socket);
}

// Returns false, leaving type and text untouched, if getsockname or getsockopt fails. Otherwise it
// appends to text, for example "TCP " for an IPv4 stream, "UDP6 " for an IPv6 datagram socket,
// "UNIX/ST " for a Unix stream, or "INET/#5 " for IPv4 with an unknown type 5.
bool get_sock_type(int socket, int* type, std::string* text) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int kind = 0;
  socklen_t kind_length = sizeof kind;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &kind, &kind_length) != 0) {
    return false;
  }
  if (type != nullptr) *type = kind;
  // When no text is wanted, only the type is reported.
  if (text == nullptr) return true;
  const std::string number = std::to_string(kind);
  if (address.ss_family == AF_INET) {
    const char* word = type_word(kind, "TCP ", "UDP ", "RAWIP ", "SEQIP ");
    *text += word != nullptr ? std::string(word) : "INET/#" + number + " ";
  } else if (address.ss_family == AF_INET6) {
    const char* word = type_word(kind, "TCP6 ", "UDP6 ", "RAWIP6 ", "SEQIP6 ");
    *text += word != nullptr ? std::string(word) : "INET6/#" + number + " ";
  } else {
    *text += address.ss_family == AF_UNIX ? std::string("UNIX") : "#" + std::to_string(address.ss_family);
    const char* word = type_word(kind, "/ST ", "/DG ", "/RAW ", "/SEQ ");
    *text += word != nullptr ? std::string(word) : "/#" + number + " ";
  }
  return true;
}

// Returns -1 if getsockname fails; otherwise returns the address family from decode_name, with the
// address appended to text.
int get_my_name(int socket, std::string& text) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return decode_name(reinterpret_cast<const sockaddr*>(&address), static_cast<int>(length), text);
}

int get_peer_name(int socket, std::string& text) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return decode_name(reinterpret_cast<const sockaddr*>(&address), static_cast<int>(length), text);
}

// The length argument is unused and the family alone picks the format: IPv4 and IPv6 are printed
// numerically with their port, and any other family appends "family/#" followed by its number.
int decode_name(const sockaddr* address, int, std::string& text) {
  if (address->sa_family == AF_INET) {
    print_ip_addr(reinterpret_cast<const sockaddr_in*>(address), text, false, true);
  } else if (address->sa_family == AF_INET6) {
    print_ip6_addr(reinterpret_cast<const sockaddr_in6*>(address), text, false, true);
  } else {
    text += "family/#" + std::to_string(address->sa_family);
  }
  return address->sa_family;
}

void print_ip_addr(const sockaddr_in* address, std::string& text, bool resolve, bool with_port) {
  bool named = false;
  if (resolve) {
    char name[1152];
    // A lookup that fails with the library's exception falls back to the numeric form below; a
    // successful one appends the name it returned.
    try {
      text += dns::resolve_addr(address->sin_addr, name, sizeof name);
      named = true;
    } catch (const exceptions::impl::exception::shell&) {
    }
  }
  if (!named) dns::dinet_ntoa(address->sin_addr, text, true);
  // The port is converted from network byte order, so bytes 0x08 0x91 give 2193.
  if (with_port) text += ":" + std::to_string(ntohs(address->sin_port));
}

void print_ip6_addr(const sockaddr_in6* address, std::string& text, bool resolve, bool with_port) {
  // The scope id is narrowed to int and passed both to the lookup and to the numeric formatting.
  const int scope = static_cast<int>(address->sin6_scope_id);
  bool named = false;
  if (resolve) {
    char name[1152];
    try {
      text += dns::resolve_addr(address->sin6_addr, name, sizeof name, scope);
      named = true;
    } catch (const exceptions::impl::exception::shell&) {
    }
  }
  if (!named) dns::dinet6_ntoa_ex(address->sin6_addr, text, scope);
  if (with_port) text += ":" + std::to_string(ntohs(address->sin6_port));
}

std::uint16_t get_port(const sockaddr_in& address) {
  // Any family other than AF_INET and AF_INET6 raises a network exception naming the family
  // number.
  if (address.sin_family != AF_INET && address.sin_family != AF_INET6) {
    exceptions_namespace::network_exception::raise(
        "unable to extract port number because of unknown address family #%u",
        static_cast<unsigned>(address.sin_family));
  }
  return ntohs(address.sin_port);
}

std::string my_host_name(bool fully_qualified) {
  char host[1024] = {};
  // One byte of the zeroed buffer is held back, so the name stays terminated even if truncated;
  // when the call fails, the name is empty.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string name = host;
  // A domain is added only to a non-empty name that has no dot yet, so "box" with domain "lan"
  // gives "box.lan", while "box.lan" is returned unchanged.
  if (fully_qualified && !name.empty() && name.find('.') == std::string::npos) {
    // The domain the system is configured with; no lookup is made.
    char domain[1024] = {};
    // An empty domain, or the text "(none)", leaves the short name.
    if (::getdomainname(domain, sizeof domain - 1) == 0 && domain[0] != '\0' && std::strcmp(domain, "(none)") != 0) {
      name += std::string(".") + domain;
    }
  }
  // An empty result, whether from failure or an empty host name, becomes "localhost".
  return name.empty() ? "localhost" : name;
}

}  // namespace network
