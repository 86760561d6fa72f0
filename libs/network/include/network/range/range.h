// Sets of addresses written as configuration texts, to count, walk and test.
//
//   IP:  comma-separated entries: an address, a host name ("quoted" to force a name), a range
//        A-B of two addresses of one family, or a network A/M (M a length or a mask).
//   MAC: comma-separated entries: an address (hexadecimal groups joined by ":") or a range A-B.
//
// An entry that cannot be used is logged on "Network" and listed by bad_range(); the others
// are walked in text order. Copies of a range share its entries and its position.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/text/lstr.h"

namespace asio::ip {
class address;
}

namespace network::utils {

class address_range {
 public:
  // Host names are looked up here (IPv6, then IPv4).
  explicit address_range(const char* text);

  // first() before done(), current() and next().
  void first();
  bool done() const;
  // BUG_exception past the end.
  asio::ip::address current() const;
  void next();

  // The addresses of the usable entries; 2^64 - 1 at most. BUG_exception when an entry is no
  // range A-B (a list of addresses).
  std::uint64_t count() const;
  bool in_range(const asio::ip::address& address) const;
  // The text must be an address (brackets allowed); otherwise asio's error is raised.
  bool in_range(const char* address) const;

  // The usable and the unusable entries as written, joined by ", ".
  std::string good_range() const;
  std::string bad_range() const;

  struct impl_t;

 private:
  std::shared_ptr<impl_t> impl_;
};

class mac_range {
 public:
  explicit mac_range(const char* text);

  void first();
  bool done() const;
  // The address as text within a range A-B; the bytes of a single address as they are stored.
  std::string current() const;
  void next();
  // BUG_exception when an entry is no range A-B of two addresses of the same length, at
  // least six bytes.
  std::uint64_t count() const;
  std::string good_range() const;
  std::string bad_range() const;

  struct impl_t;

 private:
  std::shared_ptr<impl_t> impl_;
};

// "00:1a:2b" to its bytes: groups of at most two hexadecimal digits, an empty group a zero
// byte. Raises parse_exception for anything else.
std::string str2mac(runtime::lstr_t text);
// Bytes to "00:1a:2b".
std::string mac2str(runtime::lstr_t bytes);

}  // namespace network::utils
