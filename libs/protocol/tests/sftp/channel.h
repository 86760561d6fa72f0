// An SFTP client layer whose sender keeps every command it is given, with the replies the
// tests feed back made by the packet builder: a channel without a peer, driven step by step.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "protocol/sftp/client_layer.h"
#include "protocol/sftp/compose.h"
#include "protocol/sftp/packets.h"

namespace kst_proto_testing {

namespace sftp = network::proto::sftp;

// Reply packets.
std::string version_packet(std::uint32_t version,
                           const std::vector<std::pair<std::string, std::string>>& extensions = {});
std::string status_packet(std::uint32_t id, std::uint32_t code, const std::string& message = "",
                          const std::string& language = "");
std::string handle_packet(std::uint32_t id, const std::string& handle);
std::string data_packet(std::uint32_t id, const std::string& payload);
std::string name_packet(std::uint32_t id, const std::vector<sftp::name_t>& entries);
std::string attrs_packet(std::uint32_t id, const sftp::attributes_t& attrs);

// Lower-case hexadecimal digits of bytes, and back.
std::string hex(const std::string& bytes);
std::string unhex(const std::string& digits);
// Hexadecimal digits written with blanks between the fields of a packet, without the blanks.
std::string fields(std::string spaced);

// The text of a channel error, "bad: " in front for a bad_message; "(no error)" for none.
// Errors of other kinds pass on.
std::string channel_error(const std::exception_ptr& error);
template <class F>
std::string channel_error_of(F&& f) {
  try {
    f();
  } catch (...) {
    return channel_error(std::current_exception());
  }
  return "(no error)";
}

class channel_t {
 public:
  // The layer serves "docs"; `client` is made at once (its INIT is commands[0]).
  channel_t();

  // Feeds one body to a fresh body writer in pieces of `piece` bytes (0: whole), then completes it.
  void reply(const std::string& body, unsigned piece = 0);
  // The packet of the i-th command sent, checked to be an "SFTP" command for "docs".
  std::string packet(std::size_t i) const;
  // The packets sent after the first `from` commands.
  std::vector<std::string> packets_from(std::size_t from) const;

  std::vector<std::string> commands;  // the bytes of each command sent, in order
  sftp::client_layer_t layer;
  sftp::sh_client_t client;
};

}  // namespace kst_proto_testing
