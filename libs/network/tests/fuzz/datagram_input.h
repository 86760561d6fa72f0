// Reading fuzz input as datagrams from arbitrary sources, for the handlers of discovery.
//
// The targets run in a network namespace of their own when one can be made: there only the
// (down) loopback exists, so the answers the handlers send to arbitrary sources go nowhere.
// Without one, every source is moved onto loopback before it is used.
#pragma once

#include <sched.h>

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/logging/logger.h"

namespace kst_fuzzing {

// Once per process: loggers off (the handlers log every datagram), a namespace of its own if
// possible. True when sources may stay as they are.
inline bool isolate() {
  static const bool isolated = [] {
    runtime::logging::drop_all_loggers();
    return ::unshare(CLONE_NEWNET) == 0;
  }();
  return isolated;
}

class input {
 public:
  input(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

  bool empty() const { return at_ == end_; }
  std::uint8_t byte() { return empty() ? 0 : *at_++; }
  std::string bytes(std::size_t wanted) {
    const std::size_t n = std::min(wanted, static_cast<std::size_t>(end_ - at_));
    std::string out(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return out;
  }
  // One byte of length, then that many bytes.
  std::string text() { return bytes(byte()); }
  // A family byte, the address, two bytes of port; onto loopback unless `keep`.
  asio::ip::udp::endpoint source(bool keep) {
    const bool v6 = (byte() & 1) != 0;
    const std::string a = bytes(v6 ? 16 : 4);
    const unsigned short port = static_cast<unsigned short>(byte() << 8 | byte());
    asio::ip::address address;
    if (v6) {
      asio::ip::address_v6::bytes_type b{};
      std::copy(a.begin(), a.end(), b.begin());
      address = keep ? asio::ip::address(asio::ip::address_v6(b)) : asio::ip::address(asio::ip::address_v6::loopback());
    } else {
      asio::ip::address_v4::bytes_type b{};
      std::copy(a.begin(), a.end(), b.begin());
      b[0] = keep ? b[0] : 127;
      address = asio::ip::address_v4(b);
    }
    return asio::ip::udp::endpoint(address, port);
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

}  // namespace kst_fuzzing
