// Finding the interface that carries an address.
#pragma once

#include <asio/ip/address.hpp>

namespace network {

struct ifaddr_t;

namespace ip {

// Holds an address and tells whether an interface address is that address. An IPv6 address of
// scope 0 matches the address bytes whatever the interface's scope; otherwise family, bytes
// and scope must all be equal.
class sockaddr_equal_to_address_t {
 public:
  explicit sockaddr_equal_to_address_t(const asio::ip::address& address) : address_(address) {}
  bool operator()(const ifaddr_t& candidate) const;

 private:
  asio::ip::address address_;
};

}  // namespace ip
}  // namespace network
