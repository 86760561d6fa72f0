// The typed datagram buffers and their statistics groups. Every datagram a socket receives
// comes in an `input` buffer of exactly its size; the discovery requests and answers travel in
// `discovery` buffers and the wake-on-LAN packet in a `wol::output` buffer.
//
//   auto bytes = std::make_shared<network::ip::vbuffer>(name.begin(), name.end());
//   socket->send_to(std::make_shared<network::udp::socket::discovery>(std::move(bytes)), peer);
//
// A copy of a buffer shares its vector; so does a buffer made from a vector handle, unless the
// handle is moved in.
#pragma once

#include <cstdint>
#include <functional>

#include "network/ip/buffer.h"
#include "network/udp/socket.h"
#include "runtime/stats/atomic.h"

// Declares one statistics group of buffers.
#define KST_NETWORK_BUFFER_STAT_GROUP(name)   \
  struct name {                               \
    static runtime::atomic::value64u_t ctors; \
    static runtime::atomic::value64u_t dtors; \
    static runtime::atomic::value64u_t size;  \
  }

namespace network {

namespace udp::stat {
KST_NETWORK_BUFFER_STAT_GROUP(input);
KST_NETWORK_BUFFER_STAT_GROUP(output);
KST_NETWORK_BUFFER_STAT_GROUP(update);
KST_NETWORK_BUFFER_STAT_GROUP(discovery);
KST_NETWORK_BUFFER_STAT_GROUP(snmp);
}  // namespace udp::stat

namespace wol::stat {
struct output {
  static runtime::atomic::value64u_t ctors;
  static runtime::atomic::value64u_t dtors;
  static runtime::atomic::value64u_t size;
  static runtime::atomic::value64u_t packets;  // magic packets sent without error
  static runtime::atomic::value64u_t bytes;    // their bytes
};
}  // namespace wol::stat

namespace udp {

class socket::input final : public ip::buffer<stat::input, input> {
 public:
  explicit input(std::uint16_t size) : buffer(static_cast<unsigned>(size)) {}
};

class socket::output final : public ip::buffer<stat::output, output> {
 public:
  output() = default;
  explicit output(unsigned size) : buffer(size) {}
  explicit output(const ip::sh_vbuffer& bytes) : buffer(bytes) {}
  explicit output(ip::sh_vbuffer&& bytes) : buffer(static_cast<ip::sh_vbuffer&&>(bytes)) {}
  output(const output&) = default;
};

class socket::update final : public ip::buffer<stat::update, update> {
 public:
  update() = default;
  explicit update(unsigned size) : buffer(size) {}
  explicit update(const ip::sh_vbuffer& bytes) : buffer(bytes) {}
  explicit update(ip::sh_vbuffer&& bytes) : buffer(static_cast<ip::sh_vbuffer&&>(bytes)) {}
  update(const update&) = default;
};

class socket::discovery final : public ip::buffer<stat::discovery, discovery> {
 public:
  discovery() = default;
  explicit discovery(unsigned size) : buffer(size) {}
  explicit discovery(const ip::sh_vbuffer& bytes) : buffer(bytes) {}
  explicit discovery(ip::sh_vbuffer&& bytes) : buffer(static_cast<ip::sh_vbuffer&&>(bytes)) {}
  discovery(const discovery&) = default;
};

class socket::snmp final : public ip::buffer<stat::snmp, snmp> {
 public:
  explicit snmp(ip::sh_vbuffer&& bytes) : buffer(static_cast<ip::sh_vbuffer&&>(bytes)) {}
};

namespace wol {
// The wake-on-LAN magic packet.
class output final : public ip::buffer<network::wol::stat::output, output> {
 public:
  output() = default;
  explicit output(unsigned size) : buffer(size) {}
  explicit output(ip::sh_vbuffer& bytes) : buffer(static_cast<const ip::sh_vbuffer&>(bytes)) {}
  output(const output&) = default;
};
}  // namespace wol

}  // namespace udp

namespace object_sizes {
// Calls `report` with ("socket: input", ...), ("socket: output", ...), ("socket: update", ...)
// and ("socket: discovery", ...), the object size of each buffer type. An empty function raises
// std::bad_function_call.
void udp(const std::function<void(const char*, unsigned)>& report);
}  // namespace object_sizes

}  // namespace network

#undef KST_NETWORK_BUFFER_STAT_GROUP
