// A socket address as a plain value: an IPv4 or IPv6 address (with port, and for IPv6 its flow
// information and scope), or none.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace asio::ip {
class address;
}

namespace network {

class sockaddr_t {
 public:
  sockaddr_t() noexcept = default;
  // Port 0; an IPv6 address keeps its scope.
  explicit sockaddr_t(const asio::ip::address& address);

  // Port 0. The IPv4 form leaves the eight trailing bytes as they were.
  void assign(const in_addr& address);
  void assign(const in6_addr& address, int scope);
  // A copy of an IPv4 or IPv6 socket address; null empties the address and its bytes,
  // AF_UNSPEC empties it and keeps the bytes; another family raises BUG_exception.
  void assign(const sockaddr* address);

  // The address without its port: dotted IPv4, bracketed IPv6 with its scope; "Null address"
  // when empty, "Invalid address" for another family.
  std::string as_string() const;
  // Host byte order; 0 for an empty address or another family.
  std::uint16_t port() const;
  // Empty first, then IPv4 before IPv6, then the address, then (unless ignored) the port and,
  // for IPv6, the scope.
  bool less(const sockaddr_t& other, bool ignore_port) const;
  // Sets the length (at most 28; more raises BUG_exception) and, with `clear`, zeroes the bytes.
  void reset(int length, bool clear);

  int length() const noexcept { return len_; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(data_); }
  sa_family_t family() const noexcept { return len_ == 0 ? AF_UNSPEC : get()->sa_family; }

 private:
  std::int32_t len_ = 0;
  alignas(4) unsigned char data_[28] = {};
};

static_assert(sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_in) == 16);

}  // namespace network
