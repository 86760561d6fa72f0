/*
 * Implements sockaddr_t, a socket address of the IPv4 or IPv6 family held in the internal buffer
 * data_ with its size in len_, where len_ 0 stands for a null address. It is filled from an asio
 * address, from a raw in_addr or in6_addr (port, flow info and, for IPv4, nothing else set), or by
 * copying a system sockaddr. The readers as_string, port and less look at len_ first and then
 * reinterpret the buffer by its family, and less orders null addresses first, then by family,
 * address and port.
 */
#include "network/ip/sockaddr.h"

#include <asio/ip/address.hpp>

#include <cstring>

#include "network/dns/inet.h"
#include "network/exceptions/kinds.h"

namespace network {

namespace {

// These casts are only used after the family has been checked.
const sockaddr_in& v4(const sockaddr* sa) { return *reinterpret_cast<const sockaddr_in*>(sa); }
const sockaddr_in6& v6(const sockaddr* sa) { return *reinterpret_cast<const sockaddr_in6*>(sa); }

}  // namespace

sockaddr_t::sockaddr_t(const asio::ip::address& address) {
  if (address.is_v4()) {
    in_addr a;
    // asio gives the IPv4 value in host order, so it is converted before storing.
    a.s_addr = htonl(address.to_v4().to_uint());
    assign(a);
  } else if (address.is_v6()) {
    const asio::ip::address_v6 a6 = address.to_v6();
    const auto bytes = a6.to_bytes();
    in6_addr a;
    // to_bytes is already in network order, matching the layout of in6_addr.
    std::memcpy(&a, bytes.data(), sizeof a);
    assign(a, static_cast<int>(a6.scope_id()));
  } else {
    exceptions_namespace::BUG_exception::raise("unable to compose IP address because of unknown IP version");
  }
}

void sockaddr_t::assign(const in_addr& address) {
  // Only the sockaddr_in fields are written; bytes of data_ past it keep what they held.
  len_ = sizeof(sockaddr_in);
  auto* sa = reinterpret_cast<sockaddr_in*>(data_);
  sa->sin_family = AF_INET;
  sa->sin_port = 0;
  sa->sin_addr = address;
}

void sockaddr_t::assign(const in6_addr& address, int scope) {
  len_ = sizeof(sockaddr_in6);
  auto* sa = reinterpret_cast<sockaddr_in6*>(data_);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = 0;
  sa->sin6_flowinfo = 0;
  sa->sin6_addr = address;
  sa->sin6_scope_id = static_cast<std::uint32_t>(scope);
}

void sockaddr_t::assign(const sockaddr* address) {
  // Null clears the whole buffer as well as the length.
  if (address == nullptr) {
    len_ = 0;
    std::memset(data_, 0, sizeof data_);
    return;
  }
  switch (address->sa_family) {
    case AF_UNSPEC:
      // An unspecified family gives a null address but leaves the buffer untouched.
      len_ = 0;
      return;
    case AF_INET:
      std::memcpy(data_, address, sizeof(sockaddr_in));
      len_ = sizeof(sockaddr_in);
      return;
    case AF_INET6:
      std::memcpy(data_, address, sizeof(sockaddr_in6));
      len_ = sizeof(sockaddr_in6);
      return;
    default:
      exceptions_namespace::BUG_exception::raise("proto family %u not supported",
                                                 static_cast<unsigned>(address->sa_family));
  }
}

std::string sockaddr_t::as_string() const {
  if (len_ == 0) return "Null address";
  std::string text;
  switch (get()->sa_family) {
    case AF_INET:
      dns::dinet_ntoa(v4(get()).sin_addr, text, true);
      return text;
    case AF_INET6:
      dns::dinet6_ntoa_ex(v6(get()).sin6_addr, text, static_cast<int>(v6(get()).sin6_scope_id));
      return text;
    default:
      return "Invalid address";
  }
}

std::uint16_t sockaddr_t::port() const {
  if (len_ == 0) return 0;
  switch (get()->sa_family) {
    case AF_INET:
      return ntohs(v4(get()).sin_port);
    case AF_INET6:
      return ntohs(v6(get()).sin6_port);
    default:
      return 0;
  }
}

bool sockaddr_t::less(const sockaddr_t& other, bool ignore_port) const {
  // A null address sorts before any other, and two null addresses compare equal.
  if (len_ == 0) return other.len_ != 0;
  if (other.len_ == 0) return false;
  const sa_family_t mine = get()->sa_family, theirs = other.get()->sa_family;
  if (mine != theirs) return mine < theirs;  // IPv4 before IPv6
  if (mine == AF_INET) {
    const std::uint32_t a = ntohl(v4(get()).sin_addr.s_addr), b = ntohl(v4(other.get()).sin_addr.s_addr);
    if (a != b) return a < b;
    return !ignore_port && ntohs(v4(get()).sin_port) < ntohs(v4(other.get()).sin_port);
  }
  if (mine == AF_INET6) {
    const sockaddr_in6 &a = v6(get()), &b = v6(other.get());
    // memcmp over network-order bytes gives the numeric order of the addresses.
    if (const int c = std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr); c != 0) return c < 0;
    // Ignoring the port also ignores the scope id.
    if (ignore_port) return false;
    if (a.sin6_port != b.sin6_port) return a.sin6_port < b.sin6_port;
    return a.sin6_scope_id < b.sin6_scope_id;
  }
  exceptions_namespace::BUG_exception::raise("unknown sa_family==%u", static_cast<unsigned>(mine));
}

void sockaddr_t::reset(int length, bool clear) {
  if (length > static_cast<int>(sizeof data_)) {
    exceptions_namespace::BUG_exception::raise("assertion failed: %s", "len <= sizeof data_");
  }
  len_ = length;
  // Clearing zeroes the whole buffer, not just the new length.
  if (clear) std::memset(data_, 0, sizeof data_);
}

}  // namespace network
